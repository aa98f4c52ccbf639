// Hands a terminal's output to the emulator no faster than it parses it: at most `limit`
// characters wait inside the emulator (one larger text alone may exceed it), the rest waits here
// in order. Each push answers a promise that settles once the emulator has parsed its text, so
// that whoever delivers the output can hold back until the terminal has caught up.

export const FEED_LIMIT = 256 * 1024;

export interface TerminalFeed {
  push(text: string): Promise<void>;
  // Drops what still waits and settles every promise: the emulator is going away.
  end(): void;
}

interface Piece {
  text: string;
  parsed: () => void;
}

export function terminalFeed(write: (text: string, parsed: () => void) => void, limit = FEED_LIMIT): TerminalFeed {
  // Pieces before `head` have been handed over; their places are emptied at once, so that the
  // queue never keeps a text the emulator has done with.
  let waiting: (Piece | undefined)[] = [];
  let head = 0;
  const inEmulator = new Set<Piece>();
  let held = 0;
  let ended = false;
  let pumping = false;

  // The emulator may answer within `write`: the loop that is already running goes on instead.
  const pump = () => {
    if (pumping) return;
    pumping = true;
    while (!ended && head < waiting.length && (held === 0 || held + waiting[head]!.text.length <= limit)) {
      const piece = waiting[head]!;
      waiting[head++] = undefined;
      held += piece.text.length;
      inEmulator.add(piece);
      write(piece.text, () => {
        if (!inEmulator.delete(piece)) return;
        held -= piece.text.length;
        piece.parsed();
        pump();
      });
    }
    if (head > 1024 && head * 2 > waiting.length) {
      waiting = waiting.slice(head);
      head = 0;
    }
    pumping = false;
  };

  return {
    push(text) {
      if (ended) return Promise.resolve();
      return new Promise<void>((parsed) => {
        waiting.push({ text, parsed });
        pump();
      });
    },
    end() {
      ended = true;
      for (const piece of inEmulator) piece.parsed();
      inEmulator.clear();
      for (let i = head; i < waiting.length; i++) waiting[i]!.parsed();
      waiting = [];
      head = 0;
    },
  };
}
