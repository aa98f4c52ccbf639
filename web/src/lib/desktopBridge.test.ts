import { afterEach, describe, expect, test, vi } from "vitest";
import { installBridge } from "../test/standInBridge";
import { fsBridge, hasDesktopBridge, invoke, listen, processBridge, ptyBridge } from "./desktopBridge";

afterEach(() => {
  delete window.__VELMORA__;
});

describe("without the desktop window", () => {
  test("there is no bridge and every invoke and listen rejects", async () => {
    expect(hasDesktopBridge()).toBe(false);
    await expect(invoke("runtime_get_status")).rejects.toBeInstanceOf(TypeError);
    await expect(listen("runtime:status", () => {})).rejects.toBeInstanceOf(TypeError);
    await expect(fsBridge.home()).rejects.toBeInstanceOf(TypeError);
  });
});

describe("with the bridge", () => {
  test("invoke sends the name and arguments and settles with the answer or the error text", async () => {
    const bridge = installBridge({
      fs_exists: (args) => args.path === "/tmp",
      fs_remove: () => {
        throw "remove: permission denied (os error 13)";
      },
    });
    expect(hasDesktopBridge()).toBe(true);
    await expect(invoke("fs_exists", { path: "/tmp" })).resolves.toBe(true);
    await expect(invoke("fs_remove", { path: "/x" })).rejects.toBe("remove: permission denied (os error 13)");
    await expect(invoke("runtime_has_token")).rejects.toBe("unknown command runtime_has_token");
    expect(bridge.calls.at(-1)).toEqual({ cmd: "runtime_has_token", args: {} });
  });

  test("listen registers a callback for any emitter, delivers payloads and unlistens", async () => {
    const bridge = installBridge();
    const seen: unknown[] = [];
    const unlisten = await listen<{ state: string }>("runtime:status", (e) => seen.push(e.payload));
    const call = bridge.calls[0];
    expect(call.cmd).toBe("event.listen");
    expect(call.args).toMatchObject({ event: "runtime:status", target: { kind: "Any" } });
    expect(typeof call.args.handler).toBe("number");

    bridge.emit("runtime:status", { state: "connecting" });
    bridge.emit("pty:data", { id: "a", chunk: "x" });
    bridge.emit("runtime:status", { state: "connected" });
    expect(seen).toEqual([{ state: "connecting" }, { state: "connected" }]);

    unlisten();
    expect(bridge.calls.at(-1)).toEqual({ cmd: "event.unlisten", args: { event: "runtime:status", eventId: 1 } });
    expect(bridge.emit("runtime:status", { state: "idle" })).toBe(false);
    expect(seen).toHaveLength(2);
  });

  test("a refused subscription rejects and leaves no callback behind", async () => {
    installBridge();
    const unregister = vi.spyOn(window.__VELMORA__!, "unregisterCallback");
    const invokeSpy = vi.spyOn(window.__VELMORA__!, "invoke").mockRejectedValueOnce("not allowed");
    await expect(listen("pty:exit", () => {})).rejects.toBe("not allowed");
    expect(unregister).toHaveBeenCalledTimes(1);
    invokeSpy.mockRestore();
  });

  test.each([
    ["fs readText", () => fsBridge.readText("/a"), "fs_read_text", { path: "/a" }],
    ["fs writeText", () => fsBridge.writeText("/a", "t"), "fs_write_text", { path: "/a", content: "t" }],
    ["fs readBytes", () => fsBridge.readBytes("/a"), "fs_read_bytes", { path: "/a" }],
    ["fs writeBytes", () => fsBridge.writeBytes("/a", [1, 2]), "fs_write_bytes", { path: "/a", data: [1, 2] }],
    ["fs list", () => fsBridge.list("/a"), "fs_list", { path: "/a" }],
    ["fs stat", () => fsBridge.stat("/a"), "fs_stat", { path: "/a" }],
    ["fs mkdir", () => fsBridge.mkdir("/a"), "fs_mkdir", { path: "/a", recursive: true }],
    ["fs mkdir flat", () => fsBridge.mkdir("/a", false), "fs_mkdir", { path: "/a", recursive: false }],
    ["fs remove", () => fsBridge.remove("/a"), "fs_remove", { path: "/a", recursive: false }],
    ["fs remove tree", () => fsBridge.remove("/a", true), "fs_remove", { path: "/a", recursive: true }],
    ["fs exists", () => fsBridge.exists("/a"), "fs_exists", { path: "/a" }],
    ["fs home", () => fsBridge.home(), "fs_home", {}],
    [
      "pty spawn",
      () => ptyBridge.spawn("t1", { cols: 80, rows: 24 }),
      "pty_spawn",
      { id: "t1", shell: null, cwd: null, env: null, cols: 80, rows: 24 },
    ],
    [
      "pty spawn with options",
      () => ptyBridge.spawn("t1", { shell: "bash", cwd: "/", env: [["A", "1"]], cols: 100, rows: 30 }),
      "pty_spawn",
      { id: "t1", shell: "bash", cwd: "/", env: [["A", "1"]], cols: 100, rows: 30 },
    ],
    ["pty write", () => ptyBridge.write("t1", "ls\r"), "pty_write", { id: "t1", data: "ls\r" }],
    ["pty resize", () => ptyBridge.resize("t1", 120, 40), "pty_resize", { id: "t1", cols: 120, rows: 40 }],
    ["pty kill", () => ptyBridge.kill("t1"), "pty_kill", { id: "t1" }],
    ["pty list", () => ptyBridge.list(), "pty_list", {}],
    ["process list", () => processBridge.list(), "process_list", {}],
    ["process kill", () => processBridge.kill(42), "process_kill", { pid: 42, force: false }],
    ["process kill forced", () => processBridge.kill(42, true), "process_kill", { pid: 42, force: true }],
    ["process self", () => processBridge.self(), "process_self", {}],
  ])("%s invokes its command with its arguments", async (_name, call, cmd, args) => {
    const bridge = installBridge({ [cmd]: () => "answer" });
    await expect(call()).resolves.toBe("answer");
    expect(bridge.calls).toEqual([{ cmd, args }]);
  });

  test("the terminal events reach their handlers as payloads", async () => {
    const bridge = installBridge();
    const data: unknown[] = [];
    const exits: unknown[] = [];
    await ptyBridge.onData((p) => data.push(p));
    await ptyBridge.onExit((p) => exits.push(p));
    expect(bridge.calls.map((c) => c.args.event)).toEqual(["pty:data", "pty:exit"]);
    bridge.emit("pty:data", { id: "t1", chunk: "hi" });
    bridge.emit("pty:exit", { id: "t1", code: 0 });
    expect(data).toEqual([{ id: "t1", chunk: "hi" }]);
    expect(exits).toEqual([{ id: "t1", code: 0 }]);
  });
});
