// A stand-in for the host's bridge object, for component tests: commands are answered by handlers
// the test sets, events are delivered to the callbacks that listened for them.

type Handler = (args: Record<string, unknown>) => unknown;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export interface StandInBridge {
  calls: Call[];
  // Answers `cmd` with the handler's value (a promise is awaited, a throw rejects with it).
  handle(cmd: string, handler: Handler): void;
  // Holds every later call of `cmd` (the event commands included) until `until` settles.
  delay(cmd: string, until: Promise<unknown>): void;
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  callsOf(cmd: string): Record<string, unknown>[];
}

export function installStandInBridge(): StandInBridge {
  const handlers = new Map<string, Handler>();
  const callbacks = new Map<number, (value: unknown) => void>();
  const listeners = new Map<number, { event: string; handler: number }>();
  let nextId = 1;
  const calls: Call[] = [];
  const delays = new Map<string, Promise<unknown>>();

  const invoke = async (cmd: string, args: object = {}) => {
    const a = args as Record<string, unknown>;
    calls.push({ cmd, args: a });
    await delays.get(cmd);
    const handler = handlers.get(cmd);
    if (handler) return (await handler(a)) ?? null;
    if (cmd === "event.listen") {
      const eventId = nextId++;
      listeners.set(eventId, { event: a.event as string, handler: a.handler as number });
      return eventId;
    }
    if (cmd === "event.unlisten") {
      listeners.delete(a.eventId as number);
      return null;
    }
    throw `Command ${cmd} not found`;
  };

  window.__VELMORA__ = {
    invoke,
    transformCallback(fn) {
      const id = nextId++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
  };

  return {
    calls,
    handle(cmd, handler) {
      handlers.set(cmd, handler);
    },
    delay(cmd, until) {
      delays.set(cmd, until.catch(() => {}));
    },
    emit(event, payload) {
      for (const [id, l] of listeners) {
        if (l.event === event) callbacks.get(l.handler)?.({ event, id, payload });
      }
    },
    listenerCount(event) {
      return [...listeners.values()].filter((l) => l.event === event && callbacks.has(l.handler)).length;
    },
    callsOf(cmd) {
      return calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
  };
}

export function removeStandInBridge() {
  delete window.__VELMORA__;
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
