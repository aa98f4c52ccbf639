import { useEffect, useRef } from "react";
import { Terminal } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import { ptyBridge, type UnlistenFn } from "../lib/desktopBridge";
import { failureText } from "../lib/failureText";
import { terminalFeed } from "../lib/terminalFeed";
import { fonts, terminalTheme } from "../theme";


const grey = (text: string) => `\x1b[90m${text}\x1b[0m\r\n`;
const red = (text: string) => `\x1b[31m${text}\x1b[0m\r\n`;

// Opens a terminal in `container` bound to the session `id`; the returned function ends both.
function openTerminal(container: HTMLElement, id: string): () => void {
  let ended = false;
  const term = new Terminal({
    fontFamily: fonts.mono.join(", "),
    fontSize: 13,
    cursorBlink: true,
    theme: terminalTheme,
  });
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.open(container);
  // Everything reaches the emulator through the feed, in the order it was written.
  const feed = terminalFeed((text, parsed) => term.write(text, parsed));

  // Events of every session reach every subscriber; the id is the filter.
  const subscriptions: UnlistenFn[] = [];
  const keep = (subscription: Promise<UnlistenFn>) =>
    subscription.then(
      (unlisten) => (ended ? unlisten() : subscriptions.push(unlisten)),
      (error) => console.warn("pty listen failed", error),
    );
  keep(
    // The answer settles once the emulator has parsed the chunk.
    ptyBridge.onData((payload) => {
      if (!ended && payload.id === id) return feed.push(payload.chunk);
    }),
  );
  keep(
    ptyBridge.onExit((payload) => {
      if (!ended && payload.id === id)
        void feed.push("\r\n" + grey(`[velmora] shell exited (${payload.code ?? "?"}). Reload tab to restart.`));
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
  void feed.push(grey("[velmora] starting local shell…"));
  ptyBridge.spawn(id, { shell: null, cwd: null, env: null, cols, rows }).then(
    () => {
      // Left while the spawn was on its way: the session must not outlive the view.
      if (ended) ptyBridge.kill(id).catch(() => {});
      else void feed.push(grey("[velmora] ready."));
    },
    (error) => {
      if (!ended) void feed.push(red(`[velmora] failed to spawn pty: ${failureText(error)}`));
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
    feed.end();
    term.dispose();
  };
}

export function TerminalView() {
  const container = useRef<HTMLDivElement>(null);
  const lastStart = useRef(0);

  // Every mount opens its own session under its own id, and its clean-up ends both. The
  // development double mount thus ends the first session before the second starts, and a late
  // event of the first carries an id that the second does not answer to.
  useEffect(() => {
    if (!container.current) return;
    const started = Math.max(Date.now(), lastStart.current + 1);
    lastStart.current = started;
    return openTerminal(container.current, `pty-${started}`);
  }, []);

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
