// A stand-in for the desktop side's bridge object in tests: records every call, answers commands
// from handlers, and delivers events to the listeners the page registered.

type Handler = (args: Record<string, unknown>) => unknown;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export interface StandInBridge {
  calls: Call[];
  handlers: Record<string, Handler>;
  // Delivers an event to every listener of it; false when nobody listens.
  emit(event: string, payload: unknown): boolean;
  // Delivers an event as `emit` does and gives back what each listener answered.
  deliver(event: string, payload: unknown): unknown[];
  listeners(event: string): number;
  commands(): string[];
  remove(): void;
}

// A handler answers with its value (or a promise of it); a thrown text is the command's error.
export function installBridge(handlers: Record<string, Handler> = {}): StandInBridge {
  const callbacks = new Map<number, (value: unknown) => unknown>();
  const listening = new Map<number, { event: string; handler: number }>();
  let nextCallback = 1;
  let nextEvent = 1;
  const bridge: StandInBridge = {
    calls: [],
    handlers,
    emit(event, payload) {
      return bridge.deliver(event, payload).length > 0;
    },
    deliver(event, payload) {
      const answers: unknown[] = [];
      for (const [eventId, l] of listening) {
        const fn = l.event === event ? callbacks.get(l.handler) : undefined;
        if (fn) answers.push(fn({ event, id: eventId, payload }));
      }
      return answers;
    },
    listeners: (event) => [...listening.values()].filter((l) => l.event === event && callbacks.has(l.handler)).length,
    commands: () => bridge.calls.map((c) => c.cmd),
    remove() {
      delete window.__VELMORA__;
    },
  };
  window.__VELMORA__ = {
    invoke(cmd: string, args: object = {}) {
      const a = args as Record<string, unknown>;
      bridge.calls.push({ cmd, args: a });
      if (cmd === "event.listen") {
        const id = nextEvent++;
        listening.set(id, { event: String(a.event), handler: Number(a.handler) });
        return Promise.resolve(id);
      }
      if (cmd === "event.unlisten") {
        listening.delete(Number(a.eventId));
        return Promise.resolve(null);
      }
      const handler = bridge.handlers[cmd];
      if (!handler) return Promise.reject(`unknown command ${cmd}`);
      try {
        return Promise.resolve(handler(a) ?? null);
      } catch (error) {
        return Promise.reject(error);
      }
    },
    transformCallback(fn: (value: unknown) => unknown) {
      const id = nextCallback++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id: number) {
      callbacks.delete(id);
    },
  };
  return bridge;
}

// A promise with its settle functions, for answers that arrive when a test says so.
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export const idleStatus = {
  state: "idle",
  url: null,
  owner_key: null,
  email: null,
  message: null,
  last_activity_ms: null,
  reconnect_attempts: 0,
} as const;
