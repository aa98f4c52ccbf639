import { cleanup, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { App } from "../App";
import { deferred, idleStatus, installBridge } from "../test/standInBridge";

// The chat tab's own view talks to the service; these tests keep it off the network.
vi.mock("../chat/ChatView", () => ({ ChatView: () => <div data-testid="chat-view" /> }));

interface Sent {
  url: string;
  body: Record<string, unknown>;
}
let sent: Sent[];
let answer: () => Response | Promise<Response>;

const accepted = () =>
  new Response(
    JSON.stringify({ access_token: "tok-1", user_id: "u-1", username: "ann", email: "ann@example.com", tariff: "pro" }),
    { status: 200 },
  );

beforeEach(() => {
  localStorage.clear();
  sent = [];
  answer = accepted;
  vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
    sent.push({ url, body: JSON.parse(String(init.body)) });
    return answer();
  });
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  delete window.__VELMORA__;
});

const email = () => screen.getByPlaceholderText("Email");
const password = () => screen.getByPlaceholderText("Пароль");
const submit = () => screen.getByRole("button", { name: /Войти|Создать аккаунт/ });

describe("LoginScreen", () => {
  test("shows the sign-in form with the e-mail field focused", () => {
    render(<App />);
    expect(screen.getByText("VELMORA Desktop")).toBeTruthy();
    expect(screen.getByText("Войди в аккаунт, чтобы начать")).toBeTruthy();
    expect(document.activeElement).toBe(email());
    expect(screen.queryByPlaceholderText("Имя пользователя (необязательно)")).toBeNull();
    expect(submit().textContent).toBe("Войти");
  });

  test("the browser's own validation runs before anything is sent", async () => {
    const user = userEvent.setup();
    render(<App />);
    await user.click(submit());
    await user.type(email(), "not-an-address");
    await user.type(password(), "pw");
    await user.click(submit());
    await user.clear(email());
    await user.type(email(), "ann@example.com");
    await user.clear(password());
    await user.keyboard("{Enter}");
    expect(sent).toEqual([]);
  });

  test("busy while the request runs; a failure shows its text and keeps the fields", async () => {
    const user = userEvent.setup();
    const pending = deferred<Response>();
    answer = () => pending.promise;
    render(<App />);
    await user.type(email(), "ann@example.com");
    await user.type(password(), " pw ");
    await user.keyboard("{Enter}");
    expect(submit().hasAttribute("disabled")).toBe(true);
    expect(submit().className).toContain("cursor-wait");
    expect(sent).toEqual([{ url: expect.stringMatching(/\/api\/auth\/login$/), body: { email: "ann@example.com", password: " pw " } }]);

    pending.resolve(new Response("", { status: 503 }));
    expect((await screen.findByRole("alert")).textContent).toBe("Вход не удался (503)");
    expect(submit().hasAttribute("disabled")).toBe(false);
    expect((email() as HTMLInputElement).value).toBe("ann@example.com");
    expect((password() as HTMLInputElement).value).toBe(" pw ");

    answer = () => new Response(JSON.stringify({ detail: "Неверный email или пароль" }), { status: 401 });
    await user.click(submit());
    expect((await screen.findByRole("alert")).textContent).toBe("Неверный email или пароль");
  });

  test("switching the mode clears the error and keeps the fields", async () => {
    const user = userEvent.setup();
    answer = () => new Response("{}", { status: 401 });
    render(<App />);
    await user.type(email(), "ann@example.com");
    await user.type(password(), "pw");
    await user.click(submit());
    await screen.findByRole("alert");

    await user.click(screen.getByRole("button", { name: "Регистрация" }));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByPlaceholderText("Имя пользователя (необязательно)")).toBeTruthy();
    expect(submit().textContent).toBe("Создать аккаунт");
    expect((email() as HTMLInputElement).value).toBe("ann@example.com");
    expect((password() as HTMLInputElement).value).toBe("pw");

    await user.click(screen.getByRole("button", { name: "Вход" }));
    expect(screen.queryByPlaceholderText("Имя пользователя (необязательно)")).toBeNull();
  });

  test.each([
    ["", "ann"],
    ["   ", "ann"],
    ["  Анна  ", "Анна"],
  ])("registration with the user name %j sends %j", async (typed, name) => {
    const user = userEvent.setup();
    answer = () => new Response(JSON.stringify({ detail: "занято" }), { status: 409 });
    render(<App />);
    await user.click(screen.getByRole("button", { name: "Регистрация" }));
    await user.type(email(), "ann@example.com");
    if (typed) await user.type(screen.getByPlaceholderText("Имя пользователя (необязательно)"), typed);
    await user.type(password(), "secret");
    await user.click(submit());
    expect((await screen.findByRole("alert")).textContent).toBe("занято");
    expect(sent).toEqual([
      {
        url: expect.stringMatching(/\/api\/auth\/register$/),
        body: { email: "ann@example.com", username: name, password: "secret" },
      },
    ]);
  });

  test("a sign-in stays busy until the link has the token, then the shell replaces the screen", async () => {
    const user = userEvent.setup();
    const taken = deferred();
    const bridge = installBridge({
      runtime_get_status: () => idleStatus,
      runtime_set_token: () => taken.promise,
    });
    render(<App />);
    await user.type(email(), "ann@example.com");
    await user.type(password(), "pw");
    await user.click(submit());

    await waitFor(() => expect(bridge.calls).toContainEqual({ cmd: "runtime_set_token", args: { token: "tok-1" } }));
    expect(localStorage.getItem("velmora.desktop.token")).toBe("tok-1");
    expect(submit().hasAttribute("disabled")).toBe(true);

    taken.resolve(null);
    expect(await screen.findByRole("button", { name: "Чат" })).toBeTruthy();
    expect(screen.queryByPlaceholderText("Email")).toBeNull();
    expect(JSON.parse(localStorage.getItem("velmora.desktop.profile")!)).toEqual({
      user_id: "u-1",
      username: "ann",
      email: "ann@example.com",
      tariff: "pro",
    });
  });
});
