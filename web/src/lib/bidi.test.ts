import { describe, expect, it } from "vitest";
import { bidiPieces, showControls } from "./bidi";

describe("bidirectional controls in names from the machine", () => {
  it.each([
    ["a plain name stays whole", "notes.txt", "notes.txt"],
    ["a right-to-left override cannot turn the extension round", "rtl-\u202egnp.exe", "rtl-\\u202Egnp.exe"],
    ["embeddings, isolates and marks", "\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069\u200e\u200f\u061c", "\\u202A\\u202B\\u202C\\u202D\\u2066\\u2067\\u2068\\u2069\\u200E\\u200F\\u061C"],
    ["right-to-left letters are no controls", "קובץ.txt", "קובץ.txt"],
  ])("%s", (_, name, shown) => {
    expect(showControls(name)).toBe(shown);
    expect(bidiPieces(name).map((p) => p.text).join("")).toBe(shown);
  });

  it("splits a name into text and marks in order", () => {
    expect(bidiPieces("a\u202eb\u2066")).toEqual([
      { text: "a", control: false },
      { text: "\\u202E", control: true },
      { text: "b", control: false },
      { text: "\\u2066", control: true },
    ]);
  });
});
