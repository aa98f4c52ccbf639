import { describe, expect, it } from "vitest";
import { escapeHtml, formatInline, splitBlocks, textLines, type Block } from "./markdown";

const text = (content: string): Block => ({ kind: "text", content });
const code = (lang: string, content: string): Block => ({ kind: "code", lang, content });

describe("splitBlocks", () => {
  const cases: [string, string, Block[]][] = [
    ["empty text", "", []],
    ["no fence", "hello\nworld", [text("hello\nworld")]],
    ["fence with language", "```ts\nconst a = 1;\n```", [code("ts", "const a = 1;")]],
    ["fence without language", "```\nx\n```", [code("", "x")]],
    ["only one final line feed goes", "```\nx\n\n```", [code("", "x\n")]],
    ["text around and between", "a\n```\n1\n```\nb\n```py\n2\n```\nc", [
      text("a\n"), code("", "1"), text("\nb\n"), code("py", "2"), text("\nc"),
    ]],
    ["empty stretch between fences forms no block", "```\n1\n``````\n2\n```", [code("", "1"), code("", "2")]],
    ["label ends at a character outside [A-Za-z0-9_]", "```c++\nint x;\n```", [code("c", "++\nint x;")]],
    ["label with a dash", "```objective-c\nx```", [code("objective", "-c\nx")]],
    ["closes on its opening line", "```bash echo hi```", [code("bash", " echo hi")]],
    ["word then closing fence gives empty content", "```json```", [code("json", "")]],
    ["unclosed fence while streaming stays text", "see:\n```js\nlet a", [text("see:\n```js\nlet a")]],
    ["second fence still open", "```\n1\n```\nmore ```py\n2", [code("", "1"), text("\nmore ```py\n2")]],
    ["CR LF after the label is content", "```js\r\nx\r\n```", [code("js", "\r\nx\r")]],
  ];
  it.each(cases)("%s", (_, input, blocks) => {
    expect(splitBlocks(input)).toEqual(blocks);
  });
});

describe("textLines", () => {
  const cases: [string, string, ReturnType<typeof textLines>][] = [
    ["headings of four levels", "# a\n## b\n### c\n#### d", [
      { kind: "heading", level: 1, text: "a" },
      { kind: "heading", level: 2, text: "b" },
      { kind: "heading", level: 3, text: "c" },
      { kind: "heading", level: 4, text: "d" },
    ]],
    ["five # is a paragraph", "##### x", [{ kind: "paragraph", text: "##### x" }]],
    ["# before a letter is a paragraph", "#tag", [{ kind: "paragraph", text: "#tag" }]],
    ["# and a blank alone is an empty heading", "# ", [{ kind: "heading", level: 1, text: "" }]],
    ["heading text after all the blanks", "##   wide", [{ kind: "heading", level: 2, text: "wide" }]],
    ["indented # is a paragraph", " # x", [{ kind: "paragraph", text: " # x" }]],
    ["list items with - and * and indent", "- a\n* b\n  - c", [{ kind: "list", items: ["a", "b", "c"] }]],
    ["- before a letter is a paragraph", "-a\n*b*", [
      { kind: "paragraph", text: "-a" },
      { kind: "paragraph", text: "*b*" },
    ]],
    ["- and a blank alone is an empty item", "- ", [{ kind: "list", items: [""] }]],
    ["a list line is never a heading", "- # x", [{ kind: "list", items: ["# x"] }]],
    ["empty line splits two lists with a spacer", "- a\n\n- b", [
      { kind: "list", items: ["a"] },
      { kind: "spacer" },
      { kind: "list", items: ["b"] },
    ]],
    ["heading or paragraph ends a list", "- a\n# h\n- b\np\n- c", [
      { kind: "list", items: ["a"] },
      { kind: "heading", level: 1, text: "h" },
      { kind: "list", items: ["b"] },
      { kind: "paragraph", text: "p" },
      { kind: "list", items: ["c"] },
    ]],
    ["blank-only line is a spacer", "a\n \t\nb", [
      { kind: "paragraph", text: "a" },
      { kind: "spacer" },
      { kind: "paragraph", text: "b" },
    ]],
    ["CR LF lines are never headings or items", "# h\r\n- i\r\n-\r\n#\r\n\r\nend", [
      { kind: "paragraph", text: "# h\r" },
      { kind: "paragraph", text: "- i\r" },
      { kind: "paragraph", text: "-\r" },
      { kind: "paragraph", text: "#\r" },
      { kind: "spacer" },
      { kind: "paragraph", text: "end" },
    ]],
  ];
  it.each(cases)("%s", (_, input, lines) => {
    expect(textLines(input)).toEqual(lines);
  });
});

describe("escapeHtml", () => {
  it("replaces the five markup characters, the ampersand first", () => {
    expect(escapeHtml(`<a href="x" title='y'>&amp;</a>`)).toBe(
      "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;",
    );
  });
});

describe("formatInline", () => {
  const CODE = '<code class="rounded bg-surface px-1 py-0.5 text-code text-accent">';
  const link = (href: string, label: string) =>
    `<a href="${href}" target="_blank" rel="noreferrer" class="text-accent underline">${label}</a>`;
  const cases: [string, string, string][] = [
    ["plain text", "hello", "hello"],
    ["inline code", "run `ls -la` now", `run ${CODE}ls -la</code> now`],
    ["code runs from the left, not overlapping", "`a` b `c`", `${CODE}a</code> b ${CODE}c</code>`],
    ["lone backtick stays", "a ` b", "a ` b"],
    ["bold", "**strong** text", "<strong>strong</strong> text"],
    ["italic", "an *em* word", "an <em>em</em> word"],
    ["italic at the start", "*em*", "<em>em</em>"],
    ["italic with blanks inside", "a * b * c", "a <em> b </em> c"],
    ["bold inside inline code still bold", "`**x**`", `${CODE}<strong>x</strong></code>`],
    ["bold around inline code", "**`x`**", `<strong>${CODE}x</code></strong>`],
    ["link", "[site](https://example.com/a)", link("https://example.com/a", "site")],
    ["http link", "[s](http://x)", link("http://x", "s")],
    ["link text with code, bold and italic", "[`c` **b** *i*](https://x.y)",
      link("https://x.y", `${CODE}c</code> <strong>b</strong> <em>i</em>`)],
    ["scheme alone is no link", "[a](https://)", "[a](https://)"],
    ["other scheme stays text", "[a](ftp://x)", "[a](ftp://x)"],
    ["address runs to the first )", "[w](https://en.wiki/A_(b))", `${link("https://en.wiki/A_(b", "w")})`],
    ["& in an address is escaped once", "[q](https://x/?a=1&b=2)", link("https://x/?a=1&amp;b=2", "q")],
    ["markup characters as text", `1 < 2 > 0 & "q" 'x'`, "1 &lt; 2 &gt; 0 &amp; &quot;q&quot; &#39;x&#39;"],
  ];
  it.each(cases)("%s", (_, input, html) => {
    expect(formatInline(input)).toBe(html);
  });

  it("reads an & in an address back as the address as written", () => {
    const box = document.createElement("div");
    box.innerHTML = formatInline("[q](https://x.test/?a=1&b=2)");
    expect(box.querySelector("a")?.getAttribute("href")).toBe("https://x.test/?a=1&b=2");
  });

  it("keeps quotes that inline code brings into an address inside the href", () => {
    const box = document.createElement("div");
    box.innerHTML = formatInline('[x](https://a.test/`" onclick="alert(1)`)');
    const a = box.querySelector("a")!;
    expect(a.getAttributeNames().sort()).toEqual(["class", "href", "rel", "target"]);
    expect(a.getAttribute("href")!.startsWith("https://a.test/")).toBe(true);
  });
});
