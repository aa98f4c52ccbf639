// Pure rules of the files panel: moving up, and which files get a text preview.

export const previewExtensions = [
  "txt", "md", "json", "ts", "tsx", "js", "jsx", "rs", "py", "toml", "yaml",
  "yml", "ini", "cfg", "html", "css", "sh", "conf", "log", "env", "svg", "xml",
];

// A decimal million, not 1 MiB.
export const PREVIEW_MAX_BYTES = 1_000_000;
// UTF-16 code units.
export const PREVIEW_MAX_CHARS = 50_000;
export const TRUNCATED_MARK = "…[обрезано]";

// The directory above `path`, with both separators understood; "/" at the top.
export function parentPath(path: string): string {
  const p = path.replace(/\\/g, "/").replace(/\/+$/, "");
  const i = p.lastIndexOf("/");
  return i <= 0 ? "/" : p.slice(0, i);
}

export function isPreviewable(name: string, size: number): boolean {
  if (size >= PREVIEW_MAX_BYTES) return false;
  const lower = name.toLowerCase();
  return previewExtensions.some((ext) => lower.endsWith(`.${ext}`));
}

export function previewText(text: string): string {
  return text.length > PREVIEW_MAX_CHARS ? `${text.slice(0, PREVIEW_MAX_CHARS)}\n\n${TRUNCATED_MARK}` : text;
}
