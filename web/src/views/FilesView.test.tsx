import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { FilesView } from "./FilesView";
import type { FileEntry } from "../lib/desktopBridge";
import { deferred, installBridge, type StandInBridge } from "../test/standInBridge";

function entry(dir: string, name: string, kind: "dir" | "file" | "link", size = 0): FileEntry {
  return {
    name,
    path: `${dir}/${name}`,
    is_dir: kind === "dir",
    is_file: kind === "file",
    is_symlink: kind === "link",
    size,
    modified_ms: 1_700_000_000_000,
  };
}

const home = [entry("/home/u", "docs", "dir"), entry("/home/u", "notes.txt", "file", 2304), entry("/home/u", "to-docs", "link")];

let bridge: StandInBridge;
const callsOf = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
let listings: Record<string, FileEntry[]>;

beforeEach(() => {
  bridge = installBridge();
  listings = { "/home/u": home, "/home/u/docs": [], "/home": [entry("/home", "u", "dir")] };
  bridge.handlers.fs_home = () => "/home/u";
  bridge.handlers.fs_list = ({ path }) => {
    const found = listings[path as string];
    if (!found) throw `${path}: No such file or directory (os error 2)`;
    return found;
  };
  bridge.handlers.fs_stat = ({ path }) => ({
    path,
    is_dir: false,
    is_file: true,
    is_symlink: false,
    size: 2304,
    modified_ms: null,
    readonly: true,
  });
  bridge.handlers.fs_read_text = () => "hello from notes";
});

afterEach(() => {
  cleanup();
  bridge.remove();
});

const pathField = () => screen.getByLabelText("path") as HTMLInputElement;
const names = () => screen.queryAllByRole("button").map((b) => b.textContent).filter((t) => t && !["", null].includes(t));
const spinning = () => screen.getByTitle("Обновить").querySelector("svg")!.classList.contains("animate-spin");

describe("FilesView", () => {
  it("opens at the home directory, shows file sizes only for plain files and goes up a POSIX path", async () => {
    render(<FilesView />);
    await waitFor(() => expect(pathField().value).toBe("/home/u"));
    expect(names()).toEqual(["docs", "notes.txt2.3 KB", "to-docs"]);

    fireEvent.click(screen.getByTitle("Вверх"));
    await waitFor(() => expect(pathField().value).toBe("/home"));
    expect(names()).toEqual(["u"]);

    fireEvent.click(screen.getByTitle("Домой"));
    await waitFor(() => expect(pathField().value).toBe("/home/u"));
  });

  it("applies only the listing asked for last and keeps spinning until that one ends", async () => {
    render(<FilesView />);
    await waitFor(() => expect(pathField().value).toBe("/home/u"));
    const slow = deferred<FileEntry[]>();
    const fast = deferred<FileEntry[]>();
    bridge.handlers.fs_list = ({ path }) => (path === "/slow" ? slow.promise : fast.promise);

    fireEvent.change(pathField(), { target: { value: "/slow" } });
    fireEvent.keyDown(pathField(), { key: "Enter" });
    fireEvent.change(pathField(), { target: { value: "/fast" } });
    fireEvent.keyDown(pathField(), { key: "Enter" });

    await act(async () => slow.resolve([entry("/slow", "old.txt", "file")]));
    expect(spinning()).toBe(true);
    expect(names()).not.toContain("old.txt0 B");

    await act(async () => fast.resolve([entry("/fast", "new.txt", "file")]));
    expect(names()).toEqual(["new.txt0 B"]);
    expect(pathField().value).toBe("/fast");
    expect(spinning()).toBe(false);
  });

  it("keeps the previous listing and path when a listing fails, and shows the failure", async () => {
    render(<FilesView />);
    await waitFor(() => expect(pathField().value).toBe("/home/u"));
    fireEvent.change(pathField(), { target: { value: "/nowhere" } });
    fireEvent.keyDown(pathField(), { key: "Enter" });
    await screen.findByText("/nowhere: No such file or directory (os error 2)");
    expect(names()).toEqual(["docs", "notes.txt2.3 KB", "to-docs"]);

    // The next listing clears the error.
    fireEvent.click(screen.getByText("docs"));
    await screen.findByText("пусто");
    expect(screen.queryByText(/os error 2/)).toBeNull();
    expect(pathField().value).toBe("/home/u/docs");
  });

  it("shows a failed home lookup and an empty listing without the empty note", async () => {
    bridge.handlers.fs_home = () => {
      throw "HOME/USERPROFILE not set";
    };
    render(<FilesView />);
    await screen.findByText("HOME/USERPROFILE not set");
    expect(pathField().value).toBe("");
    expect(screen.queryByText("пусто")).toBeNull();
    fireEvent.click(screen.getByTitle("Вверх"));
    expect(callsOf("fs_list")).toEqual([]);
  });

  it("previews a text file with its status line", async () => {
    render(<FilesView />);
    fireEvent.click(await screen.findByText("notes.txt"));
    await screen.findByText("hello from notes");
    expect(screen.getByText("/home/u/notes.txt")).toBeTruthy();
    expect(screen.getByText("read-only").className).toContain("text-danger");
    expect(screen.getByText("hello from notes").className).toContain("allow-select");
    expect(callsOf("fs_read_text")).toEqual([{ path: "/home/u/notes.txt" }]);
  });

  it("selects a link without entering it and leaves its preview box empty", async () => {
    bridge.handlers.fs_stat = ({ path }) => ({
      path,
      is_dir: true,
      is_file: false,
      is_symlink: true,
      size: 4096,
      modified_ms: null,
      readonly: false,
    });
    render(<FilesView />);
    fireEvent.click(await screen.findByText("to-docs"));
    await screen.findByText("4.0 KB");
    expect(pathField().value).toBe("/home/u");
    expect(callsOf("fs_list")).toHaveLength(1);
    expect(screen.getByText("to-docs").closest("button")!.className).toContain("bg-accent/10");
    expect(screen.getByText("/home/u/to-docs").parentElement!.nextElementSibling!.textContent).toBe("");
    expect(screen.queryByText("[бинарный файл — превью не показано]")).toBeNull();
  });

  it.each([
    ["a file of 1,000,000 bytes", "notes.txt", 1_000_000],
    ["a file without a listed extension", "image.png", 10],
  ])("does not read %s and calls it binary", async (_, name, size) => {
    listings["/home/u"] = [entry("/home/u", name, "file", size)];
    bridge.handlers.fs_stat = ({ path }) => ({ path, is_dir: false, is_file: true, is_symlink: false, size, modified_ms: null, readonly: false });
    render(<FilesView />);
    fireEvent.click(await screen.findByText(name));
    await screen.findByText("[бинарный файл — превью не показано]");
    expect(callsOf("fs_read_text")).toEqual([]);
  });

  it("drops the answers for a file that is no longer selected", async () => {
    listings["/home/u"] = [entry("/home/u", "a.txt", "file", 1), entry("/home/u", "b.txt", "file", 1)];
    const first = deferred<string>();
    bridge.handlers.fs_read_text = ({ path }) => (path === "/home/u/a.txt" ? first.promise : "text of b");
    render(<FilesView />);
    fireEvent.click(await screen.findByText("a.txt"));
    await waitFor(() => expect(callsOf("fs_read_text")).toHaveLength(1));
    fireEvent.click(screen.getByText("b.txt"));
    await screen.findByText("text of b");
    await act(async () => first.resolve("text of a"));
    expect(screen.queryByText("text of a")).toBeNull();
    expect(screen.getByText("text of b")).toBeTruthy();
  });

  it("shows a failed read in the error bar and the file as not previewable", async () => {
    bridge.handlers.fs_read_text = () => {
      throw "/home/u/notes.txt: stream did not contain valid UTF-8";
    };
    render(<FilesView />);
    fireEvent.click(await screen.findByText("notes.txt"));
    await screen.findByText("/home/u/notes.txt: stream did not contain valid UTF-8");
    expect(screen.getByText("[бинарный файл — превью не показано]")).toBeTruthy();
  });

  // A large fixture: under a machine's full load its tests get more than the usual five seconds.
  describe("with a listing of 100,000 entries", { timeout: 30_000 }, () => {
    const many = Array.from({ length: 100_000 }, (_, i) => entry("/big", `file-${i}.txt`, "file", i));
    const rows = () => screen.getAllByTestId("file-row");
    const scrollTo = (top: number) => {
      const list = screen.getByTestId("file-list");
      list.scrollTop = top;
      fireEvent.scroll(list);
    };

    beforeEach(() => {
      bridge.handlers.fs_home = () => "/big";
      listings["/big"] = many;
    });

    it("draws only the rows in view and a margin, and follows the scrolling", async () => {
      render(<FilesView />);
      await screen.findByText("file-0.txt");
      // The test document has no layout: the window's 768 px bound the view, 24 rows of 32 px.
      expect(rows().length).toBeLessThan(40);
      expect(rows()[0].style.top).toBe("4px");
      expect(screen.getByTestId("file-list").firstElementChild!.getAttribute("style")).toContain(
        `height: ${100_000 * 32 + 8}px`,
      );

      scrollTo(32 * 70_000);
      const shown = rows().map((r) => Number(r.dataset.index));
      expect(shown).toContain(70_000);
      expect(shown).toContain(70_023);
      expect(shown.length).toBeLessThan(45);
      expect(screen.queryByText("file-0.txt")).toBeNull();
    });

    it("selects and previews a row far down, keeps it selected and keeps a focused row while scrolled away", async () => {
      render(<FilesView />);
      await screen.findByText("file-0.txt");
      scrollTo(32 * 70_000);
      const far = screen.getByText("file-70001.txt").closest("button")!;
      fireEvent.click(far);
      await screen.findByText("hello from notes");
      expect(callsOf("fs_stat")).toEqual([{ path: "/big/file-70001.txt" }]);
      expect(far.className).toContain("bg-accent/10");

      act(() => far.focus());
      scrollTo(0);
      expect(document.activeElement).toBe(far);
      expect(rows().map((r) => r.dataset.index)).toContain("70001");
      act(() => far.blur());
      expect(screen.queryByText("file-70001.txt")).toBeNull();

      scrollTo(32 * 70_000);
      expect(screen.getByText("file-70001.txt").closest("button")!.className).toContain("bg-accent/10");
    });
  });

  it("lays the error bar over the rows and scrolls them by its height, so no row moves on screen", async () => {
    const height = vi.spyOn(HTMLElement.prototype, "offsetHeight", "get").mockImplementation(function (this: HTMLElement) {
      return this.textContent?.includes("os error 2") ? 32 : 0;
    });
    render(<FilesView />);
    await screen.findByText("docs");
    const list = screen.getByTestId("file-list");
    const onScreen = () => parseFloat(screen.getByText("docs").closest("button")!.style.top) - list.scrollTop;
    expect(onScreen()).toBe(4);

    fireEvent.change(pathField(), { target: { value: "/nowhere" } });
    fireEvent.keyDown(pathField(), { key: "Enter" });
    await screen.findByText("/nowhere: No such file or directory (os error 2)");
    expect(list.scrollTop).toBe(32);
    expect(onScreen()).toBe(4);

    fireEvent.change(pathField(), { target: { value: "/home/u" } });
    fireEvent.keyDown(pathField(), { key: "Enter" });
    await waitFor(() => expect(screen.queryByText(/os error 2/)).toBeNull());
    expect(list.scrollTop).toBe(0);
    expect(onScreen()).toBe(4);
    height.mockRestore();
  });

  it("shows the bidirectional controls of a name as marks, so it cannot pose as another", async () => {
    listings["/home/u"] = [entry("/home/u", "rtl-\u202egnp.exe", "file", 10)];
    render(<FilesView />);
    const row = (await screen.findAllByTestId("file-row"))[0];
    expect(row.textContent).toBe("rtl-\\u202Egnp.exe10 B");
    expect(row.querySelector("[data-bidi-mark]")!.className).toContain("text-muted");
    fireEvent.click(row);
    expect(await screen.findByTitle("/home/u/rtl-\\u202Egnp.exe")).toBeTruthy();
  });
});
