import { expect, test } from "vitest";
import { showFontsWhenLoaded } from "./fonts";

function fontsLink(): HTMLLinkElement {
  const link = document.createElement("link");
  link.rel = "stylesheet";
  link.media = "print";
  return link;
}

test("the fonts style sheet turns to the screen once it has loaded, not before", () => {
  const link = fontsLink();
  showFontsWhenLoaded(link);
  expect(link.media).toBe("print");
  link.dispatchEvent(new Event("error"));
  expect(link.media).toBe("print");
  link.dispatchEvent(new Event("load"));
  expect(link.media).toBe("all");
});

test("a style sheet that arrived before the script ran turns to the screen at once", () => {
  const link = fontsLink();
  Object.defineProperty(link, "sheet", { value: {} as CSSStyleSheet });
  showFontsWhenLoaded(link);
  expect(link.media).toBe("all");
});

test("a page without the link is left as it is", () => {
  expect(() => showFontsWhenLoaded(null)).not.toThrow();
});
