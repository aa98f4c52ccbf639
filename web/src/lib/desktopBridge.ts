// The page's only door to the desktop side: named commands with JSON arguments, and events.

export type UnlistenFn = () => void;

export interface DesktopEvent<T> {
  event: string;
  id: number;
  payload: T;
}

interface BridgeObject {
  invoke(cmd: string, args?: object): Promise<unknown>;
  transformCallback(fn: (value: unknown) => unknown, once?: boolean): number;
  unregisterCallback(id: number): void;
}

declare global {
  interface Window {
    __VELMORA__?: BridgeObject;
  }
}

function bridge(): BridgeObject {
  // Without the desktop window this throws the script engine's own error about the missing object.
  return (window as unknown as { __VELMORA__: BridgeObject }).__VELMORA__;
}

export function hasDesktopBridge(): boolean {
  return typeof window.__VELMORA__ === "object";
}

export async function invoke<T = unknown>(command: string, args: object = {}): Promise<T> {
  return (await bridge().invoke(command, args)) as T;
}

// A handler may answer a promise that settles once the page has done with the event; the bridge
// hands it back to whoever delivered the event.
export type EventHandler<T> = (event: DesktopEvent<T>) => unknown;

export async function listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  const b = bridge();
  const callback = b.transformCallback((value) => handler(value as DesktopEvent<T>));
  let eventId: number;
  try {
    eventId = await invoke<number>("event.listen", { event, target: { kind: "Any" }, handler: callback });
  } catch (error) {
    b.unregisterCallback(callback);
    throw error;
  }
  return () => {
    b.unregisterCallback(callback);
    invoke("event.unlisten", { event, eventId }).catch(() => {});
  };
}

export interface FileEntry {
  name: string;
  path: string;
  is_dir: boolean;
  is_file: boolean;
  is_symlink: boolean;
  size: number;
  modified_ms: number | null;
}

export interface FileStat {
  path: string;
  is_dir: boolean;
  is_file: boolean;
  is_symlink: boolean;
  size: number;
  modified_ms: number | null;
  readonly: boolean;
}

export interface ProcessInfo {
  pid: number;
  parent_pid: number | null;
  name: string;
  cmd: string[];
  status: string;
  cpu: number | null;
  mem_kb: number;
  user: string | null;
  started_at: number;
}

export type RuntimeState = "idle" | "connecting" | "connected" | "disconnected" | "failed";

export interface RuntimeStatus {
  state: RuntimeState;
  url: string | null;
  owner_key: string | null;
  email: string | null;
  message: string | null;
  last_activity_ms: number | null;
  reconnect_attempts: number;
}

export interface PtySpawnOptions {
  shell?: string | null;
  cwd?: string | null;
  env?: [string, string][] | null;
  cols: number;
  rows: number;
}

export interface PtyData {
  id: string;
  chunk: string;
}

export interface PtyExit {
  id: string;
  code: number | null;
}

export const fsBridge = {
  readText: (path: string) => invoke<string>("fs_read_text", { path }),
  writeText: (path: string, content: string) => invoke<null>("fs_write_text", { path, content }),
  readBytes: (path: string) => invoke<number[]>("fs_read_bytes", { path }),
  writeBytes: (path: string, data: number[]) => invoke<null>("fs_write_bytes", { path, data }),
  list: (path: string) => invoke<FileEntry[]>("fs_list", { path }),
  stat: (path: string) => invoke<FileStat>("fs_stat", { path }),
  mkdir: (path: string, recursive = true) => invoke<null>("fs_mkdir", { path, recursive }),
  remove: (path: string, recursive = false) => invoke<null>("fs_remove", { path, recursive }),
  exists: (path: string) => invoke<boolean>("fs_exists", { path }),
  home: () => invoke<string>("fs_home"),
};

export const ptyBridge = {
  spawn: (id: string, options: PtySpawnOptions) =>
    invoke<null>("pty_spawn", {
      id,
      shell: options.shell ?? null,
      cwd: options.cwd ?? null,
      env: options.env ?? null,
      cols: options.cols,
      rows: options.rows,
    }),
  write: (id: string, data: string) => invoke<null>("pty_write", { id, data }),
  resize: (id: string, cols: number, rows: number) => invoke<null>("pty_resize", { id, cols, rows }),
  kill: (id: string) => invoke<null>("pty_kill", { id }),
  list: () => invoke<string[]>("pty_list"),
  onData: (handler: (payload: PtyData) => unknown) => listen<PtyData>("pty:data", (e) => handler(e.payload)),
  onExit: (handler: (payload: PtyExit) => void) => listen<PtyExit>("pty:exit", (e) => handler(e.payload)),
};

export const processBridge = {
  list: () => invoke<ProcessInfo[]>("process_list"),
  kill: (pid: number, force = false) => invoke<null>("process_kill", { pid, force }),
  self: () => invoke<number>("process_self"),
};
