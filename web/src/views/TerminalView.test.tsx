import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { StrictMode } from "react";
import { act, cleanup, render, screen } from "@testing-library/react";
import { deferred, installBridge, type StandInBridge } from "../test/standInBridge";

// Stand-ins for the emulator and its fit add-on: the view's own behaviour is what is tested here;
// the real emulator runs in the program's window tests.
const terminals = vi.hoisted(() => [] as FakeTerminal[]);
const fitted = vi.hoisted(() => ({ size: null as { cols: number; rows: number } | null }));

interface FakeTerminal {
  options: Record<string, unknown>;
  cols: number;
  rows: number;
  output: string;
  container: HTMLElement | null;
  disposed: boolean;
  type(data: string): void;
}

vi.mock("@xterm/xterm", () => {
  class Terminal {
    cols = 80;
    rows = 24;
    output = "";
    container: HTMLElement | null = null;
    disposed = false;
    private dataHandlers: ((data: string) => void)[] = [];
    private resizeHandlers: ((size: { cols: number; rows: number }) => void)[] = [];
    constructor(public options: Record<string, unknown>) {
      terminals.push(this as unknown as FakeTerminal);
    }
    loadAddon(addon: { activate(t: unknown): void }) {
      addon.activate(this);
    }
    open(container: HTMLElement) {
      this.container = container;
    }
    write(text: string, parsed?: () => void) {
      if (this.disposed) throw new Error("write after dispose");
      this.output += text;
      if (parsed) queueMicrotask(parsed);
    }
    onData(handler: (data: string) => void) {
      this.dataHandlers.push(handler);
      return { dispose: () => {} };
    }
    onResize(handler: (size: { cols: number; rows: number }) => void) {
      this.resizeHandlers.push(handler);
      return { dispose: () => {} };
    }
    resize(cols: number, rows: number) {
      if (cols === this.cols && rows === this.rows) return;
      this.cols = cols;
      this.rows = rows;
      for (const h of this.resizeHandlers) h({ cols, rows });
    }
    type(data: string) {
      for (const h of this.dataHandlers) h(data);
    }
    dispose() {
      this.disposed = true;
    }
  }
  return { Terminal };
});

vi.mock("@xterm/addon-fit", () => ({
  FitAddon: class {
    private term: { resize(c: number, r: number): void } | null = null;
    activate(term: { resize(c: number, r: number): void }) {
      this.term = term;
    }
    fit() {
      if (fitted.size) this.term!.resize(fitted.size.cols, fitted.size.rows);
    }
  },
}));

const observers: { callback: () => void; observed: Element[]; connected: boolean }[] = [];
class FakeResizeObserver {
  private entry: (typeof observers)[number];
  constructor(callback: () => void) {
    this.entry = { callback, observed: [], connected: true };
    observers.push(this.entry);
  }
  observe(el: Element) {
    this.entry.observed.push(el);
  }
  disconnect() {
    this.entry.connected = false;
  }
}

const { TerminalView } = await import("./TerminalView");

let bridge: StandInBridge;
const callsOf = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
let sessions: Set<string>;

beforeEach(() => {
  terminals.length = 0;
  observers.length = 0;
  fitted.size = { cols: 120, rows: 30 };
  vi.stubGlobal("ResizeObserver", FakeResizeObserver);
  vi.spyOn(Date, "now").mockReturnValue(1_700_000_000_123);
  bridge = installBridge();
  sessions = new Set();
  bridge.handlers.pty_spawn = ({ id }) => {
    if (sessions.has(id as string)) throw `pty session \`${id}\` already exists`;
    sessions.add(id as string);
  };
  bridge.handlers.pty_kill = ({ id }) => {
    if (!sessions.delete(id as string)) throw `pty session \`${id}\` not found`;
  };
  bridge.handlers.pty_write = () => null;
  bridge.handlers.pty_resize = () => null;
});

afterEach(() => {
  cleanup();
  bridge.remove();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const ID = "pty-1700000000123";
const grey = (text: string) => `\x1b[90m${text}\x1b[0m\r\n`;
const settle = () => act(async () => {});

async function mount() {
  const view = render(<TerminalView />);
  await settle();
  return view;
}

describe("TerminalView", () => {
  it("opens one emulator with the view's options and spawns its session at the fitted size", async () => {
    await mount();
    expect(terminals).toHaveLength(1);
    const term = terminals[0];
    expect(term.options).toMatchObject({
      fontFamily: "JetBrains Mono, ui-monospace, monospace",
      fontSize: 13,
      cursorBlink: true,
      theme: { background: "#0b0d12", foreground: "#e8ebf0", cursor: "#3877f0", yellow: "#e6c84e" },
    });
    expect(callsOf("pty_spawn")).toEqual([{ id: ID, shell: null, cwd: null, env: null, cols: 120, rows: 30 }]);
    expect(term.output).toBe(grey("[velmora] starting local shell…") + grey("[velmora] ready."));
    expect(screen.getByText(/Локальный shell — реальный PTY на твоей машине/)).toBeTruthy();
    expect(observers[0].observed).toEqual([term.container]);
  });

  it("spawns at 80 by 24 when the container has no size, and resizes at the first change", async () => {
    fitted.size = null;
    await mount();
    expect(callsOf("pty_spawn")[0]).toMatchObject({ cols: 80, rows: 24 });
    fitted.size = { cols: 100, rows: 40 };
    act(() => observers[0].callback());
    await settle();
    expect(callsOf("pty_resize")).toEqual([{ id: ID, cols: 100, rows: 40 }]);
  });

  it("shows only its own session's output and end, and prints ? for an unknown exit code", async () => {
    await mount();
    const term = terminals[0];
    const before = term.output;
    act(() => {
      bridge.emit("pty:data", { id: "pty-other", chunk: "not mine" });
      bridge.emit("pty:exit", { id: "pty-other", code: 1 });
      bridge.emit("pty:data", { id: ID, chunk: "$ \x1b[1mecho\x1b[0m hi\r\n" });
      bridge.emit("pty:exit", { id: ID, code: null });
    });
    expect(term.output).toBe(
      before + "$ \x1b[1mecho\x1b[0m hi\r\n" + "\r\n" + grey("[velmora] shell exited (?). Reload tab to restart."),
    );
    act(() => bridge.emit("pty:exit", { id: ID, code: 0 }));
    expect(term.output.endsWith(grey("[velmora] shell exited (0). Reload tab to restart."))).toBe(true);
  });

  it("forwards every input unbuffered and ignores failed writes", async () => {
    bridge.handlers.pty_write = ({ data }) => {
      if (data === "x") throw "write: broken pipe";
    };
    await mount();
    act(() => {
      terminals[0].type("l");
      terminals[0].type("x");
      terminals[0].type("s\r");
    });
    await settle();
    expect(callsOf("pty_write")).toEqual([
      { id: ID, data: "l" },
      { id: ID, data: "x" },
      { id: ID, data: "s\r" },
    ]);
  });

  it("shows a failed spawn in red and keeps the emulator open", async () => {
    bridge.handlers.pty_spawn = () => {
      throw "openpty: out of ptys";
    };
    await mount();
    expect(terminals[0].output).toBe(
      grey("[velmora] starting local shell…") + "\x1b[31m[velmora] failed to spawn pty: openpty: out of ptys\x1b[0m\r\n",
    );
    expect(terminals[0].disposed).toBe(false);
  });

  it("ends its session, its subscriptions, its observer and its emulator when left", async () => {
    const view = await mount();
    expect(sessions).toEqual(new Set([ID]));
    expect(bridge.listeners("pty:data")).toBe(1);
    view.unmount();
    await settle();
    expect(sessions.size).toBe(0);
    expect(bridge.listeners("pty:data")).toBe(0);
    expect(bridge.listeners("pty:exit")).toBe(0);
    expect(observers[0].connected).toBe(false);
    expect(terminals[0].disposed).toBe(true);
  });

  it("leaves no session and no subscription behind when left while the spawn and listening are on their way", async () => {
    const spawn = deferred<void>();
    const listening = deferred<void>();
    const spawnNow = bridge.handlers.pty_spawn;
    bridge.handlers.pty_spawn = (args) => spawn.promise.then(() => spawnNow(args));
    const page = window.__VELMORA__!;
    const invokeNow = page.invoke;
    page.invoke = async (cmd, args) => {
      if (cmd === "event.listen") await listening.promise;
      return invokeNow(cmd, args);
    };
    const view = render(<TerminalView />);
    view.unmount();
    await settle();
    expect(terminals[0].disposed).toBe(true);

    await act(async () => {
      listening.resolve();
      spawn.resolve();
    });
    await settle();
    expect(sessions.size).toBe(0);
    expect(bridge.listeners("pty:data")).toBe(0);
    expect(bridge.listeners("pty:exit")).toBe(0);
    expect(callsOf("pty_kill").length).toBeGreaterThanOrEqual(1);
  });

  it("keeps one emulator and one session through the development double mount", async () => {
    const view = render(
      <StrictMode>
        <TerminalView />
      </StrictMode>,
    );
    await settle();
    // The first mount's session ended with its clean-up; the second has an id of its own.
    const live = "pty-1700000000124";
    expect(terminals.filter((t) => !t.disposed)).toHaveLength(1);
    expect(callsOf("pty_spawn").map((c) => c.id)).toEqual([ID, live]);
    expect(sessions).toEqual(new Set([live]));
    expect(bridge.listeners("pty:data")).toBe(1);
    act(() => {
      bridge.emit("pty:data", { id: ID, chunk: "late" });
      bridge.emit("pty:exit", { id: ID, code: 0 });
      bridge.emit("pty:data", { id: live, chunk: "once" });
    });
    expect(terminals.map((t) => t.output.split("once").length - 1)).toEqual([0, 1]);
    expect(terminals.some((t) => t.output.includes("late") || t.output.includes("exited"))).toBe(false);

    view.unmount();
    await settle();
    expect(sessions.size).toBe(0);
    expect(terminals.every((t) => t.disposed)).toBe(true);
  });

  it("answers each output event once the emulator has parsed its chunk", async () => {
    await mount();
    let parsed = false;
    const [answer] = bridge.deliver("pty:data", { id: ID, chunk: "parsed" });
    expect(answer).toBeInstanceOf(Promise);
    void (answer as Promise<void>).then(() => (parsed = true));
    expect(parsed).toBe(false);
    await settle();
    expect(parsed).toBe(true);
    expect(terminals[0].output.endsWith("parsed")).toBe(true);
  });
});
