// The answers' small markdown dialect: fenced code, headings, bullet lists, spacers, paragraphs,
// and inline code, bold, italic and links. Answers are untrusted: formatInline escapes first,
// and its output is the only markup built from an answer's text.

export interface Block {
  kind: "text" | "code";
  content: string;
  lang?: string;
}

const FENCE = /```([A-Za-z0-9_]*)\n?([\s\S]*?)```/g;

// An unclosed fence is no block: it stays in its text block until the closing fence arrives.
export function splitBlocks(text: string): Block[] {
  const blocks: Block[] = [];
  let last = 0;
  for (const match of text.matchAll(FENCE)) {
    const start = match.index;
    if (start > last) blocks.push({ kind: "text", content: text.slice(last, start) });
    const content = match[2].endsWith("\n") ? match[2].slice(0, -1) : match[2];
    blocks.push({ kind: "code", lang: match[1], content });
    last = start + match[0].length;
  }
  if (last < text.length) blocks.push({ kind: "text", content: text.slice(last) });
  return blocks;
}

export type TextLine =
  | { kind: "list"; items: string[] }
  | { kind: "heading"; level: 1 | 2 | 3 | 4; text: string }
  | { kind: "spacer" }
  | { kind: "paragraph"; text: string };

const LIST_LINE = /^\s*[-*]\s+(.*)$/;
const HEADING_LINE = /^(#{1,4})\s+(.*)$/;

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
    const item = structural ? LIST_LINE.exec(line) : null;
    if (item) {
      pending.push(item[1]);
      continue;
    }
    closeList();
    const heading = structural ? HEADING_LINE.exec(line) : null;
    if (heading) out.push({ kind: "heading", level: heading[1].length as 1 | 2 | 3 | 4, text: heading[2] });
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

export function formatInline(text: string): string {
  let html = escapeHtml(text);
  html = html.replace(/`([^`]+)`/g, (_, code: string) => `${CODE_OPEN}${code}</code>`);
  html = html.replace(/\*\*([^*]+)\*\*/g, "<strong>$1</strong>");
  html = html.replace(/(^|[^*])\*([^*]+)\*/g, "$1<em>$2</em>");
  // The escaped text holds no raw double quote; only a code element inside the address can
  // bring one in, and the href keeps it escaped.
  html = html.replace(
    /\[([^\]]+)\]\((https?:\/\/[^)]+)\)/g,
    (_, label: string, address: string) =>
      `<a href="${address.replace(/"/g, "&quot;")}" target="_blank" rel="noreferrer" class="${LINK_CLASS}">${label}</a>`,
  );
  return html;
}
