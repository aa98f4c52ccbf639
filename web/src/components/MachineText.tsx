import { bidiPieces } from "../lib/bidi";

// A name from the machine, its bidirectional controls shown as muted marks.
export function MachineText({ text }: { text: string }) {
  const pieces = bidiPieces(text);
  if (pieces.length === 1 && !pieces[0].control) return text;
  return pieces.map((piece, i) =>
    piece.control ? (
      <span key={i} data-bidi-mark="" className="font-mono text-[0.85em] text-muted">
        {piece.text}
      </span>
    ) : (
      piece.text
    ),
  );
}
