import { describe, expect, it } from "vitest";
import { applyStreamEvent, composeMessage, shownMessage } from "./messages";

const note = { fileId: "f1", name: "note.md", markdown: "  # Note  \n" };
const photo = { fileId: "f2", name: "photo.png" };

describe("composeMessage and shownMessage", () => {
  const cases: [string, string, (typeof note | typeof photo)[], string, string][] = [
    ["no attachments", "hello", [], "hello", "hello"],
    ["one attachment with markdown", "read", [note], "read\n\n📎 note.md (file_id: f1)\n\n# Note", "read  📎note.md"],
    ["attachment without markdown", "look", [photo], "look\n\n📎 photo.png (file_id: f2)", "look  📎photo.png"],
    ["blank markdown gives the head alone", "x", [{ ...note, markdown: " \n " }], "x\n\n📎 note.md (file_id: f1)", "x  📎note.md"],
    ["parts joined by a rule", "both", [note, photo],
      "both\n\n📎 note.md (file_id: f1)\n\n# Note\n\n---\n\n📎 photo.png (file_id: f2)", "both  📎note.md 📎photo.png"],
    ["empty input begins with the first head", "", [photo, note],
      "📎 photo.png (file_id: f2)\n\n---\n\n📎 note.md (file_id: f1)\n\n# Note", "📎photo.png 📎note.md"],
  ];
  it.each(cases)("%s", (_, text, attachments, sent, shown) => {
    expect(composeMessage(text, attachments)).toBe(sent);
    expect(shownMessage(text, attachments)).toBe(shown);
  });

  it("sends markdown of 12,000 UTF-16 units whole and cuts one more", () => {
    const head = "📎 a (file_id: f)\n\n";
    // "ж" is one unit, "😀" two: the limit counts units, not characters.
    const exact = "ж".repeat(11_998) + "😀";
    expect(composeMessage("", [{ fileId: "f", name: "a", markdown: exact }])).toBe(head + exact);
    const over = "ж".repeat(12_001);
    expect(composeMessage("", [{ fileId: "f", name: "a", markdown: over }])).toBe(
      `${head}${"ж".repeat(12_000)}\n\n…(truncated)`,
    );
  });
});

describe("applyStreamEvent", () => {
  const cases: [string, string, Record<string, unknown>, string][] = [
    ["token appends", "Hel", { type: "token", text: "lo" }, "Hello"],
    ["assistant_message replaces", "draft", { type: "assistant_message", text: "final" }, "final"],
    ["assistant_message with empty text empties", "draft", { type: "assistant_message", text: "" }, ""],
    ["done replaces", "draft", { type: "done", text: "final" }, "final"],
    ["done with empty text keeps", "draft", { type: "done", text: "" }, "draft"],
    ["error appends a warning", "part", { type: "error", text: "boom" }, "part\n\n⚠️ boom"],
    ["other type", "x", { type: "tool_call", text: "y" }, "x"],
    ["text that is not a text", "x", { type: "token", text: 5 }, "x"],
    ["missing text", "x", { type: "done" }, "x"],
    ["missing type", "x", { text: "y" }, "x"],
  ];
  it.each(cases)("%s", (_, before, event, after) => {
    expect(applyStreamEvent(before, event)).toBe(after);
  });
});
