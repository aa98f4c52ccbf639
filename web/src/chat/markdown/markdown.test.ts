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

// The rules as the patterns that first defined them, which backtrack: the linear passes above must
// give exactly what they give.
const reference = {
  splitBlocks(text: string): Block[] {
    const blocks: Block[] = [];
    let last = 0;
    for (const match of text.matchAll(/```([A-Za-z0-9_]*)\n?([\s\S]*?)```/g)) {
      if (match.index > last) blocks.push({ kind: "text", content: text.slice(last, match.index) });
      const content = match[2].endsWith("\n") ? match[2].slice(0, -1) : match[2];
      blocks.push({ kind: "code", lang: match[1], content });
      last = match.index + match[0].length;
    }
    if (last < text.length) blocks.push({ kind: "text", content: text.slice(last) });
    return blocks;
  },
  formatInline(text: string): string {
    const CODE = '<code class="rounded bg-surface px-1 py-0.5 text-code text-accent">';
    let html = escapeHtml(text);
    html = html.replace(/`([^`]+)`/g, (_, c: string) => `${CODE}${c}</code>`);
    html = html.replace(/\*\*([^*]+)\*\*/g, "<strong>$1</strong>");
    html = html.replace(/(^|[^*])\*([^*]+)\*/g, "$1<em>$2</em>");
    return html.replace(
      /\[([^\]]+)\]\((https?:\/\/[^)]+)\)/g,
      (_, label: string, address: string) =>
        `<a href="${address.replace(/"/g, "&quot;")}" target="_blank" rel="noreferrer" class="text-accent underline">${label}</a>`,
    );
  },
  textLines(content: string) {
    const out: ReturnType<typeof textLines> = [];
    let pending: string[] = [];
    const closeList = () => {
      if (pending.length > 0) out.push({ kind: "list", items: pending });
      pending = [];
    };
    for (const line of content.split("\n")) {
      const structural = !line.endsWith("\r");
      const item = structural ? /^\s*[-*]\s+(.*)$/.exec(line) : null;
      if (item) {
        pending.push(item[1]);
        continue;
      }
      closeList();
      const heading = structural ? /^(#{1,4})\s+(.*)$/.exec(line) : null;
      if (heading) out.push({ kind: "heading", level: heading[1].length as 1 | 2 | 3 | 4, text: heading[2] });
      else if (line.trim() === "") out.push({ kind: "spacer" });
      else out.push({ kind: "paragraph", text: line });
    }
    closeList();
    return out;
  },
};

// Every text of up to `length` pieces of `alphabet`.
function* texts(alphabet: string[], length: number): Generator<string> {
  yield "";
  let layer = [""];
  for (let n = 1; n <= length; n++) {
    const next: string[] = [];
    for (const head of layer) for (const piece of alphabet) next.push(head + piece);
    yield* next;
    layer = next;
  }
}

// A seeded stream of texts, longer than the exhaustive ones reach.
function* randomTexts(alphabet: string[], count: number, length: number): Generator<string> {
  let seed = 12345;
  const next = () => (seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31;
  for (let i = 0; i < count; i++) {
    let text = "";
    const n = Math.floor(next() * length);
    for (let j = 0; j < n; j++) text += alphabet[Math.floor(next() * alphabet.length)];
    yield text;
  }
}

// Tens of thousands of comparisons: under a machine's full load they get more than five seconds.
describe("the linear passes against the pattern-based rules", { timeout: 30_000 }, () => {
  const inline = ["[", "]", "(", ")", "*", "`", "a", " ", "https://", "http://", '"', "&"];
  const blocks = ["```", "`", "js", "a", "\n", "+", " "];
  const lines = ["-", "*", "#", " ", "\t", "\r", "\u2028", "\u00a0", "a", "\n"];
  const table: [string, (t: string) => unknown, (t: string) => unknown, string[], number][] = [
    ["formatInline", formatInline, reference.formatInline, inline, 4],
    ["splitBlocks", splitBlocks, reference.splitBlocks, blocks, 5],
    ["textLines", textLines, reference.textLines, lines, 4],
  ];
  it.each(table)("%s gives the same output on every short text and on long random ones", (_, linear, patterns, alphabet, length) => {
    for (const input of texts(alphabet, length)) expect(linear(input), JSON.stringify(input)).toEqual(patterns(input));
    for (const input of randomTexts(alphabet, 3000, 60)) expect(linear(input), JSON.stringify(input)).toEqual(patterns(input));
  });

  const N = 100_000;
  const hostile: [string, string][] = [
    ["[", "[".repeat(N)],
    ["*", "*".repeat(N)],
    ["`", "`".repeat(N)],
    ["nested brackets", "[".repeat(N / 2) + "]".repeat(N / 2)],
    ["a link opened many times", "[a](http://".repeat(N / 10)],
    ["an unclosed fence with a long label", "```" + "a".repeat(N)],
    ["a list marker before blanks and a break", "- " + " ".repeat(N) + "x\r"],
    ["bold openers", "**a".repeat(N / 3)],
  ];
  it.each(hostile)("renders 100,000 characters of %s at once", (_, input) => {
    const started = performance.now();
    const html = formatInline(input);
    const parts = splitBlocks(input);
    textLines(input);
    // Far above what a linear pass needs, even on a loaded machine; far below what a quadratic
    // one takes on 100,000 characters.
    expect(performance.now() - started).toBeLessThan(3000);
    expect(html.length).toBeGreaterThanOrEqual(input.length);
    expect(parts.map((p) => p.content).join("").length).toBeLessThanOrEqual(input.length);
  });

  it("gives the same output as the patterns on a long hostile text they still manage", () => {
    const input = "[".repeat(3000) + "**x*`y`" + "*".repeat(3000) + "[a](https://b)" + "```js" + "`".repeat(1000);
    expect(formatInline(input)).toBe(reference.formatInline(input));
    expect(splitBlocks(input)).toEqual(reference.splitBlocks(input));
  });
});
