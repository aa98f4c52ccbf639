import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { ProcessesView } from "./ProcessesView";
import type { ProcessInfo } from "../lib/desktopBridge";
import { installBridge, type StandInBridge } from "../test/standInBridge";

function proc(pid: number, name: string, cmd: string[], cpu: number | null, mem_kb: number): ProcessInfo {
  return { pid, parent_pid: 1, name, cmd, status: "Sleep", cpu, mem_kb, user: "1000", started_at: 0 };
}

const SELF = 4242;
let bridge: StandInBridge;
const callsOf = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
let table: ProcessInfo[];
let alerts: string[];
let answer: boolean;
let questions: string[];

beforeEach(() => {
  bridge = installBridge();
  table = [
    proc(SELF, "velmora-desktop", ["/usr/bin/velmora-desktop"], 12.25, 204_800),
    proc(77, "bash", ["bash", "-l"], null, 1536),
    proc(5, "kworker", [], 0, 0),
  ];
  bridge.handlers.process_list = () => table;
  bridge.handlers.process_self = () => SELF;
  bridge.handlers.process_kill = ({ pid }) => {
    table = table.filter((p) => p.pid !== pid);
  };
  alerts = [];
  questions = [];
  answer = true;
  vi.spyOn(window, "alert").mockImplementation((m) => void alerts.push(String(m)));
  vi.spyOn(window, "confirm").mockImplementation((m) => {
    questions.push(String(m));
    return answer;
  });
});

afterEach(() => {
  cleanup();
  bridge.remove();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

const row = (pid: number) => screen.getByText(String(pid), { selector: "td" }).closest("tr")!;
const cells = (pid: number) => [...row(pid).querySelectorAll("td")].map((td) => td.textContent);

async function mount() {
  render(<ProcessesView />);
  await screen.findByText("velmora-desktop");
  await screen.findByText("self");
}

describe("ProcessesView", () => {
  it("lists the processes in their order with the self mark, memory texts and a dash for an unmeasured CPU", async () => {
    await mount();
    expect(cells(SELF)).toEqual([`${SELF}self`, "velmora-desktop/usr/bin/velmora-desktop", "12.3%", "200.0 MB", "Sleep", ""]);
    expect(cells(77)).toEqual(["77", "bashbash -l", "–", "1.5 MB", "Sleep", ""]);
    expect(cells(5)).toEqual(["5", "kworker", "0.0%", "0 KB", "Sleep", ""]);
    const pids = screen.getAllByRole("row").slice(1).map((r) => r.querySelector("td")!.textContent);
    expect(pids).toEqual([`${SELF}self`, "77", "5"]);
    expect(screen.getByText("3 / 3")).toBeTruthy();
  });

  it("filters by name, pid and command line and counts what it shows", async () => {
    await mount();
    const filter = screen.getByPlaceholderText("фильтр (имя, pid, cmd)…");
    fireEvent.change(filter, { target: { value: "BASH" } });
    expect(screen.getByText("1 / 3")).toBeTruthy();
    fireEvent.change(filter, { target: { value: "nothing" } });
    expect(screen.getByText("0 / 3")).toBeTruthy();
    expect(screen.getAllByRole("row")).toHaveLength(1);
  });

  it("refuses to end its own process without asking", async () => {
    await mount();
    fireEvent.click(within(row(SELF)).getByTitle("SIGTERM"));
    expect(alerts).toEqual(["Не убиваем сами себя."]);
    expect(questions).toEqual([]);
    expect(callsOf("process_kill")).toEqual([]);
  });

  it("ends a process only on yes and refreshes after a successful end", async () => {
    await mount();
    answer = false;
    fireEvent.click(within(row(77)).getByTitle("SIGTERM"));
    expect(questions).toEqual(["Убить процесс 77 (SIGTERM)?"]);
    expect(callsOf("process_kill")).toEqual([]);

    answer = true;
    const listsBefore = callsOf("process_list").length;
    fireEvent.click(within(row(77)).getByTitle("SIGTERM"));
    await waitFor(() => expect(screen.queryByText("bash")).toBeNull());
    expect(callsOf("process_kill")).toEqual([{ pid: 77, force: false }]);
    expect(callsOf("process_list").length).toBe(listsBefore + 1);
    expect(screen.getByText("2 / 2")).toBeTruthy();
  });

  it("shows a failed end in a message box and does not refresh for it", async () => {
    bridge.handlers.process_kill = ({ pid }) => {
      throw `pid ${pid} not found`;
    };
    await mount();
    const listsBefore = callsOf("process_list").length;
    fireEvent.click(within(row(5)).getByTitle("SIGTERM"));
    await waitFor(() => expect(alerts).toEqual(["Не получилось: pid 5 not found"]));
    expect(callsOf("process_list").length).toBe(listsBefore);
  });

  it("refreshes every 3 seconds, keeps the last table on a failure and stops when left", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const view = render(<ProcessesView />);
    await screen.findByText("velmora-desktop");
    expect(callsOf("process_list")).toHaveLength(1);

    bridge.handlers.process_list = () => {
      throw "process table unavailable";
    };
    await act(async () => vi.advanceTimersByTime(3000));
    await screen.findByText("process table unavailable");
    expect(screen.getByText("velmora-desktop")).toBeTruthy();

    bridge.handlers.process_list = () => table.slice(1);
    await act(async () => vi.advanceTimersByTime(3000));
    await waitFor(() => expect(screen.queryByText("velmora-desktop")).toBeNull());
    expect(screen.queryByText("process table unavailable")).toBeNull();

    view.unmount();
    await act(async () => vi.advanceTimersByTime(9000));
    expect(callsOf("process_list")).toHaveLength(3);
  });

  it("marks no row and refuses nothing when its own id is unknown", async () => {
    bridge.handlers.process_self = () => {
      throw "unavailable";
    };
    render(<ProcessesView />);
    await screen.findByText("velmora-desktop");
    expect(screen.queryByText("self")).toBeNull();
    answer = false;
    fireEvent.click(within(row(SELF)).getByTitle("SIGTERM"));
    expect(questions).toEqual([`Убить процесс ${SELF} (SIGTERM)?`]);
  });

  it("shows the bidirectional controls of names and command lines as marks", async () => {
    table.push(proc(9, "rtl-\u202egnp.exe", ["/tmp/\u2066x", "--a"], 0, 0));
    await mount();
    expect(cells(9)[1]).toBe("rtl-\\u202Egnp.exe/tmp/\\u2066x --a");
    expect(row(9).querySelectorAll("[data-bidi-mark]")).toHaveLength(2);
  });
});

