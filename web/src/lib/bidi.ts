// Names from the machine (files, processes, command lines) may hold bidirectional controls that
// reorder what follows them, so that "rtl-\u202Egnp.exe" reads as "rtl-exe.png". They are shown
// as visible marks instead of taking effect.

const CONTROLS = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/;
const CONTROLS_ALL = new RegExp(CONTROLS.source, "g");

export interface Piece {
  text: string;
  // The piece is one control character; `text` is its mark.
  control: boolean;
}

export function controlMark(char: string): string {
  return `\\u${char.charCodeAt(0).toString(16).toUpperCase().padStart(4, "0")}`;
}

export function bidiPieces(text: string): Piece[] {
  if (!CONTROLS.test(text)) return [{ text, control: false }];
  const pieces: Piece[] = [];
  let last = 0;
  for (const match of text.matchAll(CONTROLS_ALL)) {
    if (match.index > last) pieces.push({ text: text.slice(last, match.index), control: false });
    pieces.push({ text: controlMark(match[0]), control: true });
    last = match.index + 1;
  }
  if (last < text.length) pieces.push({ text: text.slice(last), control: false });
  return pieces;
}

// The same as plain text, for tooltips.
export function showControls(text: string): string {
  return CONTROLS.test(text) ? text.replace(CONTROLS_ALL, controlMark) : text;
}
