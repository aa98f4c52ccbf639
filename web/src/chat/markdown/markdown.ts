// The answers' small markdown dialect: fenced code, headings, bullet lists, spacers, paragraphs,
// and inline code, bold, italic and links. Answers are untrusted: formatInline escapes first,
// and its output is the only markup built from an answer's text.

export interface Block {
  kind: "text" | "code";
  content: string;
  lang?: string;
}

const FENCE = "```";

function isLangChar(c: number): boolean {
  return (c >= 48 && c <= 57) || (c >= 65 && c <= 90) || (c >= 97 && c <= 122) || c === 95;
}

// A fence is "```", the longest run of [A-Za-z0-9_], at most one line feed, and the shortest
// content up to the next "```". Found by forward searches only, so the time is linear in the text.
// An unclosed fence is no block: it stays in its text block until the closing fence arrives.
export function splitBlocks(text: string): Block[] {
  const blocks: Block[] = [];
  let last = 0;
  for (;;) {
    const open = text.indexOf(FENCE, last);
    if (open < 0) break;
    let start = open + FENCE.length;
    while (start < text.length && isLangChar(text.charCodeAt(start))) start++;
    const lang = text.slice(open + FENCE.length, start);
    if (text[start] === "\n") start++;
    const close = text.indexOf(FENCE, start);
    // Without a closing fence no later fence can close either: the rest is text.
    if (close < 0) break;
    if (open > last) blocks.push({ kind: "text", content: text.slice(last, open) });
    const body = text.slice(start, close);
    blocks.push({ kind: "code", lang, content: body.endsWith("\n") ? body.slice(0, -1) : body });
    last = close + FENCE.length;
  }
  if (last < text.length) blocks.push({ kind: "text", content: text.slice(last) });
  return blocks;
}

export type TextLine =
  | { kind: "list"; items: string[] }
  | { kind: "heading"; level: 1 | 2 | 3 | 4; text: string }
  | { kind: "spacer" }
  | { kind: "paragraph"; text: string };

const WHITE = /\s/;
// The characters that "." of a pattern does not match besides the line feed.
const LINE_BREAK = /[\r\u2028\u2029]/;

function skipWhite(line: string, from: number): number {
  let i = from;
  while (i < line.length && WHITE.test(line[i])) i++;
  return i;
}

// After a marker that ends at `from`: at least one white-space character, then the rest of the
// line, which holds no line break; null when the line is not of that shape.
function afterMarker(line: string, from: number): string | null {
  const rest = skipWhite(line, from);
  if (rest === from) return null;
  const text = line.slice(rest);
  return LINE_BREAK.test(text) ? null : text;
}

// Optional white space, "-" or "*", white space, the item text.
function listItem(line: string): string | null {
  const marker = skipWhite(line, 0);
  if (line[marker] !== "-" && line[marker] !== "*") return null;
  return afterMarker(line, marker + 1);
}

// One to four "#" from the first character on, white space, the heading text.
function heading(line: string): { level: 1 | 2 | 3 | 4; text: string } | null {
  let level = 0;
  while (line[level] === "#") level++;
  if (level < 1 || level > 4) return null;
  const text = afterMarker(line, level);
  return text === null ? null : { level: level as 1 | 2 | 3 | 4, text };
}

// The lines of one text block, with runs of list lines gathered into lists. A line that still
// ends in a carriage return is never a heading or a list item.
export function textLines(content: string): TextLine[] {
  const out: TextLine[] = [];
  let pending: string[] = [];
  const closeList = () => {
    if (pending.length > 0) out.push({ kind: "list", items: pending });
    pending = [];
  };
  for (const line of content.split("\n")) {
    const structural = !line.endsWith("\r");
    const item = structural ? listItem(line) : null;
    if (item !== null) {
      pending.push(item);
      continue;
    }
    closeList();
    const head = structural ? heading(line) : null;
    if (head) out.push({ kind: "heading", ...head });
    else if (line.trim() === "") out.push({ kind: "spacer" });
    else out.push({ kind: "paragraph", text: line });
  }
  closeList();
  return out;
}

export function escapeHtml(text: string): string {
  return text
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

// The markup that the steps below add holds none of the characters a later step looks for
// ("`", "*", "[", "]", "(", ")"), so no step can cut into a tag another step wrote.
const CODE_OPEN = '<code class="rounded bg-surface px-1 py-0.5 text-code text-accent">';
const LINK_CLASS = "text-accent underline";

// The next index of `char` at or after a position that never decreases between calls, so that
// all the searches of one pass over the text take linear time together.
function forwardFinder(text: string, char: string) {
  let found = -2;
  return (from: number) => {
    if (found !== -1 && found < from) found = text.indexOf(char, from);
    return found;
  };
}

// Each pass below writes what one global replace of its pattern would, left to right without
// overlaps, but looks each character up once instead of backtracking over the rest of the text.

// `([^`]+)`
function inlineCode(text: string): string {
  const out: string[] = [];
  let last = 0;
  let open = text.indexOf("`");
  while (open >= 0) {
    const close = text.indexOf("`", open + 1);
    if (close < 0) break;
    if (close === open + 1) {
      open = close;
      continue;
    }
    out.push(text.slice(last, open), CODE_OPEN, text.slice(open + 1, close), "</code>");
    last = close + 1;
    open = text.indexOf("`", last);
  }
  out.push(text.slice(last));
  return out.join("");
}

// \*\*([^*]+)\*\*
function bold(text: string): string {
  const out: string[] = [];
  let last = 0;
  let star = text.indexOf("*");
  while (star >= 0) {
    if (text[star + 1] === "*") {
      const close = text.indexOf("*", star + 2);
      // Without a star after this pair no later pair can close either.
      if (close < 0) break;
      if (close > star + 2 && text[close + 1] === "*") {
        out.push(text.slice(last, star), "<strong>", text.slice(star + 2, close), "</strong>");
        last = close + 2;
        star = text.indexOf("*", last);
        continue;
      }
    }
    star = text.indexOf("*", star + 1);
  }
  out.push(text.slice(last));
  return out.join("");
}

// (^|[^*])\*([^*]+)\*
function italic(text: string): string {
  const out: string[] = [];
  let last = 0;
  let star = text.indexOf("*");
  while (star >= 0) {
    // The opening star stands at the start of the text or after a character other than "*" that
    // no earlier match took.
    if (star === 0 || (star > last && text[star - 1] !== "*")) {
      const close = text.indexOf("*", star + 1);
      if (close < 0) break;
      if (close > star + 1) {
        out.push(text.slice(last, star), "<em>", text.slice(star + 1, close), "</em>");
        last = close + 1;
        star = text.indexOf("*", last);
        continue;
      }
    }
    star = text.indexOf("*", star + 1);
  }
  out.push(text.slice(last));
  return out.join("");
}

// \[([^\]]+)\]\((https?:\/\/[^)]+)\)
function links(text: string): string {
  const out: string[] = [];
  const nextOpen = forwardFinder(text, "[");
  const nextClose = forwardFinder(text, "]");
  const nextParen = forwardFinder(text, ")");
  let last = 0;
  let from = 0;
  for (let open = nextOpen(0); open >= 0; open = nextOpen(from)) {
    from = open + 1;
    const close = nextClose(open + 1);
    if (close < 0) break;
    if (close === open + 1 || text[close + 1] !== "(") continue;
    const start = close + 2;
    const end = nextParen(start);
    if (end < 0) break;
    const address = text.slice(start, end);
    const scheme = address.startsWith("https://") ? 8 : address.startsWith("http://") ? 7 : 0;
    if (scheme === 0 || address.length <= scheme) continue;
    const label = text.slice(open + 1, close);
    out.push(
      text.slice(last, open),
      `<a href="${address.replace(/"/g, "&quot;")}" target="_blank" rel="noreferrer" class="${LINK_CLASS}">${label}</a>`,
    );
    last = end + 1;
    from = last;
  }
  out.push(text.slice(last));
  return out.join("");
}

export function formatInline(text: string): string {
  // The escaped text holds no raw double quote; only a code element inside a link's address can
  // bring one in, and the href keeps it escaped.
  return links(italic(bold(inlineCode(escapeHtml(text)))));
}
