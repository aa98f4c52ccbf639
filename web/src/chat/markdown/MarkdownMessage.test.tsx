import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import hostileAnswers from "../../../tests/hostile-answers.json";
import { hostileFindings } from "../../../tests/hostile-check.mjs";
import { CodeBlock } from "./CodeBlock";
import { MarkdownMessage } from "./MarkdownMessage";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("MarkdownMessage", () => {
  it("renders code blocks, headings, lists, spacers and paragraphs in order", () => {
    const { container } = render(
      <MarkdownMessage text={"# Title\n- one\n- **two**\n\nSee [docs](https://d.test/x).\n```sh\nls <dir>\n```\nafter"} />,
    );
    const root = container.firstElementChild!;
    expect(root.className).toContain("text-[15px]");
    expect(screen.getByText("Title").className).toContain("text-[18px]");
    expect([...root.querySelectorAll("li")].map((li) => li.innerHTML)).toEqual(["one", "<strong>two</strong>"]);
    expect(root.querySelector(".h-2")).not.toBeNull();
    const link = screen.getByRole("link", { name: "docs" });
    expect(link.getAttribute("href")).toBe("https://d.test/x");
    expect(root.querySelector("pre")!.textContent).toBe("ls <dir>");
    expect(screen.getByText("sh")).toBeTruthy();
    expect(root.lastElementChild!.textContent).toBe("after");
  });

  it("shows an unclosed fence as text until it closes", () => {
    const { container, rerender } = render(<MarkdownMessage text={"```py\nprint(1)"} />);
    expect(container.querySelector("pre")).toBeNull();
    expect([...container.querySelectorAll("p")].map((p) => p.textContent)).toEqual(["```py", "print(1)"]);
    rerender(<MarkdownMessage text={"```py\nprint(1)\n```"} />);
    expect(container.querySelector("pre")!.textContent).toBe("print(1)");
  });

  it.each(hostileAnswers)("renders a hostile answer as text: $name", ({ answer, shows }) => {
    const { container } = render(<MarkdownMessage text={answer} />);
    expect(hostileFindings(container)).toEqual([]);
    expect(container.textContent).toContain(shows);
  });
});

describe("CodeBlock copy button", () => {
  it("copies the plain content and shows Скопировано for 1,200 ms from the first click", () => {
    vi.useFakeTimers();
    // The clipboard never answers: the label must not wait for it.
    const writeText = vi.fn(() => new Promise<void>(() => {}));
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    render(<MarkdownMessage text={"```\n<b>&amp;</b>\n```"} />);
    expect(screen.getByText("code")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Копировать" }));
    expect(writeText).toHaveBeenCalledWith("<b>&amp;</b>");
    expect(screen.getByRole("button", { name: "Скопировано" })).toBeTruthy();
    act(() => vi.advanceTimersByTime(600));
    fireEvent.click(screen.getByRole("button", { name: "Скопировано" }));
    act(() => vi.advanceTimersByTime(599));
    expect(screen.getByRole("button", { name: "Скопировано" })).toBeTruthy();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.getByRole("button", { name: "Копировать" })).toBeTruthy();
  });
});

describe("CodeBlock scroll bar", () => {
  it("always scrolls sideways while a line is longer than the box, and only then", () => {
    const width = vi.spyOn(HTMLElement.prototype, "scrollWidth", "get").mockImplementation(function (this: HTMLElement) {
      return this.textContent!.length > 20 ? 900 : 300;
    });
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(600);
    const { container, rerender } = render(<CodeBlock content="short" lang="" />);
    const pre = () => container.querySelector("pre")!;
    expect(pre().className).toContain("overflow-x-auto");
    rerender(<CodeBlock content={"x".repeat(200)} lang="" />);
    expect(pre().className).toContain("overflow-x-scroll");
    rerender(<CodeBlock content="short" lang="" />);
    expect(pre().className).toContain("overflow-x-auto");
    width.mockRestore();
  });
});
