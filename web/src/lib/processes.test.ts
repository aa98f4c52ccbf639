import { describe, expect, it } from "vitest";
import type { ProcessInfo } from "./desktopBridge";
import { filterProcesses } from "./processes";

function proc(pid: number, name: string, cmd: string[] = []): ProcessInfo {
  return { pid, parent_pid: null, name, cmd, status: "Run", cpu: 0, mem_kb: 0, user: null, started_at: 0 };
}

const table = [
  proc(1, "systemd", ["/sbin/init"]),
  proc(4242, "bash", ["bash"]),
  proc(77, "worker42", []),
  proc(900, "Xvfb", ["Xvfb", ":99", "-screen", "0"]),
];

describe("filterProcesses", () => {
  it.each([
    ["", [1, 4242, 77, 900]],
    ["42", [4242, 77]],
    ["XVFB", [900]],
    [" ", [900]],
    ["init", [1]],
    ["-screen 0", [900]],
    [" bash", []],
    ["nothing", []],
  ])("%j shows %j", (filter, pids) => {
    expect(filterProcesses(table, filter).map((p) => p.pid)).toEqual(pids);
  });
});
