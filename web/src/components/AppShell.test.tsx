import { act, cleanup, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { renderToString } from "react-dom/server";
import { App } from "../App";
import { deferred, idleStatus, installBridge, type StandInBridge } from "../test/standInBridge";
import { useAuth } from "./AuthProvider";

// The chat tab's own view talks to the service; the shell's tests keep it off the network.
vi.mock("../chat/ChatView", () => ({ ChatView: () => <div data-testid="chat-view" /> }));

function signedIn(profile: object = { user_id: "u-1", username: "ann", email: "ann@example.com", tariff: "pro" }) {
  localStorage.setItem("velmora.desktop.token", "tok-1");
  localStorage.setItem("velmora.desktop.profile", JSON.stringify(profile));
}

function withBridge(state = "idle"): StandInBridge {
  return installBridge({
    runtime_get_status: () => ({ ...idleStatus, state }),
    runtime_set_token: () => null,
    runtime_clear_token: () => null,
    runtime_has_token: () => false,
  });
}

const dot = () => screen.queryByTestId("runtime-dot");
const footer = () => screen.getByTestId("runtime-footer").textContent;
const mark = () => screen.queryByTestId("settings-mark");
const tab = (label: string) => screen.getByRole("button", { name: label });

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  delete window.__VELMORA__;
  vi.restoreAllMocks();
});

describe("AppShell", () => {
  test("in a plain browser: five tabs, no status dot, the browser label and the settings mark", () => {
    signedIn();
    render(<App />);
    expect(screen.getAllByRole("button").map((b) => b.textContent).slice(0, 5)).toEqual([
      "Чат",
      "Файлы",
      "Терминал",
      "Процессы",
      "Настройки",
    ]);
    expect(tab("Чат").className).toContain("text-accent");
    expect(dot()).toBeNull();
    expect(footer()).toBe(" browser (desktop off)");
    expect(footer()).not.toBe("native");
    expect(mark()).toBeTruthy();
    expect(screen.getByText(`v${__APP_VERSION__} native`)).toBeTruthy();
  });

  test.each([
    ["connected", "bg-success", "Runtime connected — агент видит твой ПК", "tool-loop active", false],
    ["connecting", "animate-pulse", "Подключаемся…", "native", false],
    ["failed", "bg-danger", "Auth failed — проверь токен в Настройках", "native", true],
    ["disconnected", "bg-muted/40", "Runtime отключен — агент работает только серверными тулами", "native", false],
    ["idle", "bg-muted/40", "Runtime отключен — агент работает только серверными тулами", "native", true],
    ["something new", "bg-muted/40", "Runtime отключен — агент работает только серверными тулами", "native", false],
  ])("the state %j: dot, tooltip, footer and settings mark", async (state, dotClass, tooltip, text, marked) => {
    signedIn();
    const bridge = withBridge("connecting");
    render(<App />);
    await waitFor(() => expect(dot()!.getAttribute("title")).toBe("Подключаемся…"));
    act(() => {
      bridge.emit("runtime:status", { ...idleStatus, state });
    });
    expect(dot()!.className).toContain(dotClass);
    expect(dot()!.getAttribute("title")).toBe(tooltip);
    expect(footer()).toBe(text);
    expect(Boolean(mark())).toBe(marked);
  });

  test("the status request and the subscription go out before the stored token; a late answer is ignored", async () => {
    signedIn();
    const status = deferred();
    const bridge = withBridge();
    bridge.handlers.runtime_get_status = () => status.promise;
    render(<App />);
    await waitFor(() => expect(bridge.commands()).toContain("runtime_set_token"));
    const order = bridge.commands();
    expect(order.indexOf("event.listen")).toBeLessThan(order.indexOf("runtime_set_token"));
    expect(order.indexOf("runtime_get_status")).toBeLessThan(order.indexOf("runtime_set_token"));
    expect(bridge.calls.find((c) => c.cmd === "runtime_set_token")!.args).toEqual({ token: "tok-1" });

    await waitFor(() => expect(bridge.listeners("runtime:status")).toBe(1));
    act(() => {
      bridge.emit("runtime:status", { ...idleStatus, state: "connected" });
    });
    await act(async () => status.resolve({ ...idleStatus, state: "idle" }));
    expect(footer()).toBe("tool-loop active");
  });

  test("failures of the status follow-up and of the token copy are only warnings", async () => {
    signedIn();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    installBridge({
      runtime_get_status: () => Promise.reject("the link is busy"),
      runtime_set_token: () => Promise.reject("write /x: disk full"),
    });
    vi.spyOn(window.__VELMORA__!, "invoke").mockImplementationOnce(() => Promise.reject("no events"));
    render(<App />);
    await waitFor(() => expect(warn).toHaveBeenCalledTimes(3));
    expect(warn.mock.calls).toEqual(
      expect.arrayContaining([
        ["runtime:status listen failed", "no events"],
        ["runtime_get_status failed", "the link is busy"],
        ["runtime token sync failed", "write /x: disk full"],
      ]),
    );
    expect(tab("Чат")).toBeTruthy();
  });

  test.each([
    [{ username: "ann", email: "ann@example.com" }, "ann", "AN"],
    [{ username: "", email: "bob@example.com" }, "bob@example.com", "BO"],
    [{}, "User", "US"],
  ])("the user row for %j", (profile, name, initials) => {
    signedIn(profile);
    render(<App />);
    const row = screen.getByTitle(name);
    expect(row.textContent).toBe(name);
    expect(within(row.parentElement!).getByText(initials)).toBeTruthy();
  });

  test("only the active tab's view is mounted; sign-out clears the sign-in and the link, and a new sign-in returns to the tab", async () => {
    const user = userEvent.setup();
    signedIn();
    const bridge = withBridge("connected");
    vi.stubGlobal("fetch", async () =>
      new Response(JSON.stringify({ access_token: "tok-2", username: "ann" }), { status: 200 }),
    );
    render(<App />);
    await user.click(tab("Настройки"));
    expect(screen.getByRole("heading", { name: "Настройки" })).toBeTruthy();
    expect(tab("Настройки").className).toContain("text-accent");
    await user.click(tab("Файлы"));
    expect(screen.queryByRole("heading", { name: "Настройки" })).toBeNull();
    await waitFor(() => expect(footer()).toBe("tool-loop active"));

    await user.click(screen.getByTitle("Выйти"));
    expect(screen.getByPlaceholderText("Email")).toBeTruthy();
    expect(localStorage.length).toBe(0);
    await waitFor(() => expect(bridge.commands()).toContain("runtime_clear_token"));
    expect(bridge.listeners("runtime:status")).toBe(0);

    await user.type(screen.getByPlaceholderText("Email"), "ann@example.com");
    await user.type(screen.getByPlaceholderText("Пароль"), "pw");
    await user.keyboard("{Enter}");
    await waitFor(() => expect(tab("Файлы").className).toContain("text-accent"));
    expect(bridge.calls.filter((c) => c.cmd === "runtime_set_token").map((c) => c.args.token)).toEqual([
      "tok-1",
      "tok-2",
    ]);
    vi.unstubAllGlobals();
  });

  test("useAuth outside its provider", () => {
    function Orphan() {
      useAuth();
      return null;
    }
    expect(() => renderToString(<Orphan />)).toThrow("useAuth must be used within AuthProvider");
  });
});
