import { describe, expect, it } from "vitest";
import { isPreviewable, parentPath, previewExtensions, previewText } from "./files";

describe("parentPath", () => {
  it.each([
    ["C:\\Users\\me", "C:/Users"],
    ["C:/Users", "C:"],
    ["C:", "/"],
    ["/home/user/", "/home"],
    ["/home/user", "/home"],
    ["/home", "/"],
    ["/", "/"],
    ["//", "/"],
    ["/home//user//", "/home/"],
    ["relative", "/"],
    ["a/b", "a"],
  ])("%s goes up to %s", (path, parent) => {
    expect(parentPath(path)).toBe(parent);
  });
});

describe("preview rules", () => {
  it("offers the 22 extensions", () => {
    expect(previewExtensions).toHaveLength(22);
  });

  it.each([
    ["notes.txt", 999_999, true],
    ["notes.txt", 1_000_000, false],
    ["README.MD", 10, true],
    [".env", 10, true],
    ["Makefile", 10, false],
    ["md", 10, false],
    ["image.png", 10, false],
    ["archive.tar.gz", 10, false],
    ["drawing.SVG", 0, true],
    ["config.yml", 0, true],
  ] as const)("%s of %d bytes: %s", (name, size, previewed) => {
    expect(isPreviewable(name, size)).toBe(previewed);
  });

  it("cuts a text after 50,000 UTF-16 units and marks the cut", () => {
    const whole = "a".repeat(50_000);
    expect(previewText(whole)).toBe(whole);
    expect(previewText(whole + "b")).toBe(`${whole}\n\n…[обрезано]`);
    // A character outside the basic plane counts as two units.
    const astral = "😀".repeat(25_000);
    expect(previewText(astral)).toBe(astral);
  });
});
