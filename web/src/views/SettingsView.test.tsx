import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, test, vi } from "vitest";
import { deferred, idleStatus, installBridge, type StandInBridge } from "../test/standInBridge";
import { SettingsView } from "./SettingsView";

function bridgeWith(status: object, hasToken: boolean): StandInBridge {
  return installBridge({
    runtime_get_status: () => ({ ...idleStatus, ...status }),
    runtime_has_token: () => hasToken,
    runtime_reconnect: () => null,
    runtime_clear_token: () => null,
    runtime_login: () => null,
  });
}

const stateLine = () => screen.getByTestId("runtime-state");
const alertText = () => screen.queryByRole("alert")?.textContent ?? null;
const reconnectButton = () => screen.queryByTitle("Переподключиться");

afterEach(() => {
  cleanup();
  delete window.__VELMORA__;
  vi.restoreAllMocks();
});

describe("SettingsView", () => {
  test.each([
    [{ state: "idle" }, "не подключен", "text-muted", ""],
    [{ state: "connecting", message: "connect attempt #3" }, "подключаемся…", "text-accent", "connect attempt #3"],
    [{ state: "connected", email: "ann@example.com", message: "connected" }, "подключен", "text-success", "ann@example.com"],
    [{ state: "disconnected", email: "", message: "connection closed" }, "разрыв связи", "text-danger", "connection closed"],
    [{ state: "failed", message: "auth failed: invalid token" }, "ошибка входа", "text-danger", "auth failed: invalid token"],
  ])("the state card for %j", async (status, label, colour, detail) => {
    bridgeWith(status, true);
    render(<SettingsView />);
    await waitFor(() => expect(stateLine().firstElementChild!.textContent).toBe(label));
    expect(stateLine().firstElementChild!.className).toContain(colour);
    expect(stateLine().children[1]?.textContent ?? "").toBe(detail);
    expect(screen.getByText(`VELMORA Desktop · v${__APP_VERSION__}`)).toBeTruthy();
  });

  test("without a token: the sign-in offer and no reconnect button; with one: the connected account", async () => {
    bridgeWith({ state: "idle" }, false);
    render(<SettingsView />);
    expect(await screen.findByRole("button", { name: "Войти" })).toBeTruthy();
    expect(
      screen.getByText(
        "Нажми «Войти» — откроется браузер со страницей входа VELMORA. После входа приложение подключится автоматически.",
      ),
    ).toBeTruthy();
    expect(reconnectButton()).toBeNull();
    cleanup();

    bridgeWith({ state: "connected" }, true);
    render(<SettingsView />);
    expect(await screen.findByText(" Аккаунт подключён", { normalizer: (s) => s })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Выйти" })).toBeTruthy();
    expect(reconnectButton()).toBeTruthy();
  });

  test("status events replace the status; an answer that comes after one is older and ignored", async () => {
    const status = deferred();
    const bridge = bridgeWith({}, true);
    bridge.handlers.runtime_get_status = () => status.promise;
    render(<SettingsView />);
    await waitFor(() => expect(bridge.listeners("runtime:status")).toBe(1));
    act(() => {
      bridge.emit("runtime:status", { ...idleStatus, state: "connecting", message: "connect attempt #1" });
    });
    await act(async () => status.resolve({ ...idleStatus }));
    expect(stateLine().textContent).toBe("подключаемся…connect attempt #1");
    act(() => {
      bridge.emit("runtime:status", { ...idleStatus, state: "connected", message: "connected" });
    });
    expect(stateLine().textContent).toBe("подключенconnected");
    await waitFor(() => expect(reconnectButton()).toBeTruthy());
  });

  test("the browser sign-in waits, then the account is connected; its failure shows the text", async () => {
    const user = userEvent.setup();
    const login = deferred();
    const bridge = bridgeWith({ state: "idle" }, false);
    bridge.handlers.runtime_login = () => login.promise;
    render(<SettingsView />);
    await user.click(await screen.findByRole("button", { name: "Войти" }));
    const waiting = screen.getByRole("button", { name: "Ожидаем вход в браузере…" });
    expect(waiting.hasAttribute("disabled")).toBe(true);
    expect(waiting.className).toContain("cursor-wait");
    act(() => {
      bridge.emit("runtime:status", { ...idleStatus, state: "connecting" });
    });
    expect(stateLine().textContent).toBe("подключаемся…");
    await act(async () => login.resolve(null));
    expect(screen.getByText(" Аккаунт подключён", { normalizer: (s) => s })).toBeTruthy();
    cleanup();

    bridge.handlers.runtime_login = () => Promise.reject("истёк таймаут входа (5 мин)");
    render(<SettingsView />);
    await user.click(await screen.findByRole("button", { name: "Войти" }));
    await waitFor(() => expect(alertText()).toBe("истёк таймаут входа (5 мин)"));
    expect(screen.getByRole("button", { name: "Войти" }).hasAttribute("disabled")).toBe(false);
    bridge.handlers.runtime_login = () => null;
    await user.click(screen.getByRole("button", { name: "Войти" }));
    expect(alertText()).toBeNull();
  });

  test("reconnect: disabled and spinning while it runs; an earlier error stays", async () => {
    const user = userEvent.setup();
    const bridge = bridgeWith({ state: "connected" }, true);
    bridge.handlers.runtime_reconnect = () => Promise.reject("the link is gone");
    render(<SettingsView />);
    await user.click(await screen.findByTitle("Переподключиться"));
    await waitFor(() => expect(alertText()).toBe("the link is gone"));

    const running = deferred();
    bridge.handlers.runtime_reconnect = () => running.promise;
    await user.click(reconnectButton()!);
    expect(reconnectButton()!.hasAttribute("disabled")).toBe(true);
    expect(reconnectButton()!.querySelector("svg")!.getAttribute("class")).toContain("animate-spin");
    expect(screen.getByRole("button", { name: "Выйти" }).hasAttribute("disabled")).toBe(true);
    await act(async () => running.resolve(null));
    expect(reconnectButton()!.hasAttribute("disabled")).toBe(false);
    expect(alertText()).toBe("the link is gone");
    expect(bridge.commands().filter((c) => c === "runtime_reconnect")).toHaveLength(2);
  });

  test("disconnecting asks first; no changes nothing, yes clears the desktop side's token", async () => {
    const user = userEvent.setup();
    const bridge = bridgeWith({ state: "connected" }, true);
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    render(<SettingsView />);
    await user.click(await screen.findByRole("button", { name: "Выйти" }));
    expect(confirm).toHaveBeenCalledWith("Выйти и отключить приложение от аккаунта?");
    expect(bridge.commands()).not.toContain("runtime_clear_token");

    confirm.mockReturnValue(true);
    await user.click(screen.getByRole("button", { name: "Выйти" }));
    expect(await screen.findByRole("button", { name: "Войти" })).toBeTruthy();
    expect(bridge.commands()).toContain("runtime_clear_token");
    act(() => {
      bridge.emit("runtime:status", { ...idleStatus });
    });
    expect(stateLine().textContent).toBe("не подключен");
  });

  test("in a plain browser the first request fails: not connected, sign-in offered, the failure shown", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    render(<SettingsView />);
    await waitFor(() => expect(alertText()).toMatch(/^TypeError: /));
    expect(stateLine().textContent).toBe("не подключен");
    expect(screen.getByRole("button", { name: "Войти" })).toBeTruthy();
    expect(warn).toHaveBeenCalledWith("runtime:status listen failed", expect.any(TypeError));
  });

  test("a failed status request is shown and the token is not asked", async () => {
    const bridge = bridgeWith({}, true);
    bridge.handlers.runtime_get_status = () => Promise.reject("no runtime");
    render(<SettingsView />);
    await waitFor(() => expect(alertText()).toBe("no runtime"));
    expect(bridge.commands()).not.toContain("runtime_has_token");
  });

  test("leaving the view removes the subscription and ignores answers still on their way", async () => {
    const status = deferred();
    const bridge = bridgeWith({}, true);
    bridge.handlers.runtime_get_status = () => status.promise;
    const error = vi.spyOn(console, "error");
    const view = render(<SettingsView />);
    await waitFor(() => expect(bridge.listeners("runtime:status")).toBe(1));
    view.unmount();
    expect(bridge.listeners("runtime:status")).toBe(0);
    await act(async () => status.resolve({ ...idleStatus, state: "connected" }));
    expect(bridge.commands()).not.toContain("runtime_has_token");
    expect(error).not.toHaveBeenCalled();
  });
});

describe("SettingsView before the desktop side has said whether it holds a token", () => {
  test("the account card is a neutral placeholder, then the answer's form", async () => {
    const hasToken = deferred<boolean>();
    const bridge = bridgeWith({ state: "connected" }, true);
    bridge.handlers.runtime_has_token = () => hasToken.promise;
    render(<SettingsView />);
    await waitFor(() => expect(stateLine().textContent).toBe("подключен"));
    expect(screen.getByTestId("account-pending")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Войти" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Выйти" })).toBeNull();
    expect(reconnectButton()).toBeNull();

    await act(async () => hasToken.resolve(true));
    expect(screen.queryByTestId("account-pending")).toBeNull();
    expect(screen.getByRole("button", { name: "Выйти" }).className).toContain("text-danger");
  });

  test("a failed answer offers the sign-in, as without a desktop side", async () => {
    const bridge = bridgeWith({ state: "idle" }, true);
    bridge.handlers.runtime_has_token = () => Promise.reject("no store");
    render(<SettingsView />);
    await waitFor(() => expect(alertText()).toBe("no store"));
    expect(screen.getByRole("button", { name: "Войти" })).toBeTruthy();
    expect(screen.queryByTestId("account-pending")).toBeNull();
  });

  test("the disconnect button is a new element when the sign-in succeeds, not the sign-in button restyled", async () => {
    const user = userEvent.setup();
    bridgeWith({ state: "idle" }, false);
    render(<SettingsView />);
    const signIn = await screen.findByRole("button", { name: "Войти" });
    await user.click(signIn);
    const signOut = await screen.findByRole("button", { name: "Выйти" });
    expect(signOut).not.toBe(signIn);
    expect(signIn.isConnected).toBe(false);
  });
});
