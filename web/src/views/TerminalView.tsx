import { useEffect, useRef, useState } from "react";
import { Terminal, type ITheme } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import { ptyBridge, type UnlistenFn } from "../lib/desktopBridge";
import { failureText } from "../lib/failureText";

const theme: ITheme = {
  background: "#0b0d12",
  foreground: "#e8ebf0",
  cursor: "#3877f0",
  black: "#0b0d12",
  red: "#f05a5a",
  green: "#3cc882",
  yellow: "#e6c84e",
  blue: "#5b8fd6",
  magenta: "#b97cd6",
  cyan: "#5bc6c0",
  white: "#e8ebf0",
};

const grey = (text: string) => `\x1b[90m${text}\x1b[0m\r\n`;
const red = (text: string) => `\x1b[31m${text}\x1b[0m\r\n`;

// Opens a terminal in `container` bound to the session `id`; the returned function ends both.
function openTerminal(container: HTMLElement, id: string): () => void {
  let ended = false;
  const term = new Terminal({
    fontFamily: "JetBrains Mono, ui-monospace, monospace",
    fontSize: 13,
    cursorBlink: true,
    theme,
  });
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.open(container);

  // Events of every session reach every subscriber; the id is the filter.
  const subscriptions: UnlistenFn[] = [];
  const keep = (subscription: Promise<UnlistenFn>) =>
    subscription.then(
      (unlisten) => (ended ? unlisten() : subscriptions.push(unlisten)),
      (error) => console.warn("pty listen failed", error),
    );
  keep(
    ptyBridge.onData((payload) => {
      // Taken once the emulator has parsed it: until then the desktop side holds back more.
      if (!ended && payload.id === id) return new Promise<void>((resolve) => term.write(payload.chunk, resolve));
    }),
  );
  keep(
    ptyBridge.onExit((payload) => {
      if (!ended && payload.id === id)
        term.write("\r\n" + grey(`[velmora] shell exited (${payload.code ?? "?"}). Reload tab to restart.`));
    }),
  );
  term.onData((data) => {
    ptyBridge.write(id, data).catch(() => {});
  });
  term.onResize(({ cols, rows }) => {
    ptyBridge.resize(id, cols, rows).catch(() => {});
  });

  fit.fit();
  const cols = term.cols || 80;
  const rows = term.rows || 24;
  term.write(grey("[velmora] starting local shell…"));
  ptyBridge.spawn(id, { shell: null, cwd: null, env: null, cols, rows }).then(
    () => {
      // Left while the spawn was on its way: the session must not outlive the view.
      if (ended) ptyBridge.kill(id).catch(() => {});
      else term.write(grey("[velmora] ready."));
    },
    (error) => {
      if (!ended) term.write(red(`[velmora] failed to spawn pty: ${failureText(error)}`));
    },
  );

  const observer = new ResizeObserver(() => {
    try {
      fit.fit();
    } catch {
      // A container that is going away cannot be measured; the next change fits again.
    }
  });
  observer.observe(container);

  return () => {
    ended = true;
    observer.disconnect();
    for (const unlisten of subscriptions.splice(0)) unlisten();
    ptyBridge.kill(id).catch(() => {});
    term.dispose();
  };
}

interface Held {
  end: (() => void) | null; // set while this view has a terminal
  ending: boolean;
}

export function TerminalView() {
  const [sessionId] = useState(() => `pty-${Date.now()}`);
  const container = useRef<HTMLDivElement>(null);
  const held = useRef<Held>({ end: null, ending: false });

  useEffect(() => {
    const h = held.current;
    // The development double mount runs the clean-up and the set-up back to back. The end waits
    // one microtask so that the second set-up keeps the session: killing it and spawning again
    // under the same id would let the old session's late exit event land in the new terminal.
    const scheduleEnd = () => {
      h.ending = true;
      queueMicrotask(() => {
        if (!h.ending) return;
        h.ending = false;
        const end = h.end;
        h.end = null;
        end?.();
      });
    };
    if (h.ending) {
      h.ending = false;
      return scheduleEnd;
    }
    if (!container.current || h.end) return;
    h.end = openTerminal(container.current, sessionId);
    return scheduleEnd;
  }, [sessionId]);

  return (
    <div className="flex h-full min-h-0 flex-1 flex-col">
      <div className="border-b border-border/60 px-4 py-2 text-xs text-muted">
        Локальный shell — реальный PTY на твоей машине, не на сервере. Любые команды выполняются под твоим
        пользователем.
      </div>
      <div className="min-h-0 flex-1 bg-bg p-2">
        <div ref={container} className="h-full w-full" />
      </div>
    </div>
  );
}
