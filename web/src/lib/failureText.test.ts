import { describe, expect, it } from "vitest";
import { failureText } from "./failureText";

describe("failureText", () => {
  it.each([
    ["the desktop side's plain text", "pty session `a` not found", "pty session `a` not found"],
    ["an error's message", new Error("Вход не удался (503)"), "Вход не удался (503)"],
    ["a network error's message", new TypeError("Failed to fetch"), "Failed to fetch"],
    ["an abort's message", new DOMException("The operation was aborted.", "AbortError"), "The operation was aborted."],
    ["an object with a message", { message: "from a stand-in" }, "from a stand-in"],
    ["a message that is no text", { message: 5, toString: (): string => "five" }, "five"],
    ["null", null, "null"],
    ["undefined", undefined, "undefined"],
  ])("%s", (_, failure, text) => {
    expect(failureText(failure)).toBe(text);
  });
});
