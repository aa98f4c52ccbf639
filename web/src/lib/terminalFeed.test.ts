import { describe, expect, it } from "vitest";
import { terminalFeed } from "./terminalFeed";

// An emulator that parses when the test says so, as the real one does in later tasks.
function emulator() {
  const queue: { text: string; parsed: () => void }[] = [];
  let shown = "";
  let most = 0;
  return {
    write(text: string, parsed: () => void) {
      queue.push({ text, parsed });
      most = Math.max(most, queue.reduce((n, p) => n + p.text.length, 0));
    },
    // Parses the oldest waiting text.
    parseOne() {
      const next = queue.shift();
      if (!next) return false;
      shown += next.text;
      next.parsed();
      return true;
    },
    get shown() {
      return shown;
    },
    get most() {
      return most;
    },
    get waiting() {
      return queue.length;
    },
  };
}

describe("terminalFeed", () => {
  it("keeps no more than its limit in the emulator under a flood, and loses or reorders nothing", async () => {
    const term = emulator();
    const feed = terminalFeed(term.write, 1000);
    const chunks = Array.from({ length: 500 }, (_, i) => `${i}:${"x".repeat(i % 300)};`);
    const parsed: number[] = [];
    chunks.forEach((chunk, i) => void feed.push(chunk).then(() => parsed.push(i)));
    expect(term.most).toBeLessThanOrEqual(1000);
    while (term.parseOne()) expect(term.most).toBeLessThanOrEqual(1000);
    expect(term.shown).toBe(chunks.join(""));
    await Promise.resolve();
    expect(parsed).toEqual(chunks.map((_, i) => i));
  });

  it("hands a text larger than the limit over alone, and settles its promise once it is parsed", async () => {
    const term = emulator();
    const feed = terminalFeed(term.write, 10);
    let done = false;
    void feed.push("a".repeat(50)).then(() => (done = true));
    void feed.push("b");
    expect(term.waiting).toBe(1);
    await Promise.resolve();
    expect(done).toBe(false);
    term.parseOne();
    await Promise.resolve();
    expect(done).toBe(true);
    expect(term.waiting).toBe(1);
  });

  it("goes on when the emulator answers within its write", () => {
    let shown = "";
    const feed = terminalFeed((text, parsed) => {
      shown += text;
      parsed();
    }, 4);
    for (let i = 0; i < 10_000; i++) void feed.push("ab");
    expect(shown.length).toBe(20_000);
  });

  it("settles every promise when it ends, and writes nothing more", async () => {
    const term = emulator();
    const feed = terminalFeed(term.write, 5);
    const settled = [feed.push("12345"), feed.push("678"), feed.push("9")];
    feed.end();
    await Promise.all(settled);
    await feed.push("later");
    expect(term.waiting).toBe(1);
    term.parseOne();
    expect(term.shown).toBe("12345");
  });
});
