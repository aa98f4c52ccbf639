import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { serveDist, launchBrowser } from "./harness.mjs";
import { startService, buildPage } from "./service.mjs";

let service, page, server, browser;
before(async () => {
  service = await startService();
  page = buildPage(service.base);
  server = await serveDist(page.dir, service.base);
  browser = await launchBrowser({ trust: [service.spki], unreachable: ["fonts.googleapis.com", "fonts.gstatic.com"] });
});
after(async () => {
  await browser?.close();
  await server?.close();
  page?.remove();
  await service?.close();
});

// A stand-in for the desktop side's bridge object: records the commands, answers the runtime
// ones (and those of `extra`: "pending" never answers; `files` is a listing of that many entries
// under /h), and lets the test emit events (window.__emit).
function standInBridge(extra = {}) {
  const calls = [];
  const callbacks = new Map();
  const listeners = new Map();
  let next = 1;
  const answers = {
    runtime_get_status: { state: "idle", url: null, owner_key: null, email: null, message: null, last_activity_ms: null, reconnect_attempts: 0 },
    runtime_has_token: false,
  };
  for (const [cmd, answer] of Object.entries(extra)) answers[cmd] = answer;
  if (extra.files) {
    answers.fs_home = "/h";
    answers.fs_list = Array.from({ length: extra.files }, (_, i) => ({
      name: `f-${i}.txt`, path: `/h/f-${i}.txt`, is_dir: false, is_file: true, is_symlink: false, size: i, modified_ms: 0,
    }));
  }
  window.__calls = calls;
  window.__emit = (event, payload) => {
    for (const [id, l] of listeners) if (l.event === event) callbacks.get(l.handler)?.({ event, id, payload });
  };
  window.__VELMORA__ = {
    invoke(cmd, args = {}) {
      calls.push({ cmd, args });
      if (cmd === "event.listen") {
        const id = next++;
        listeners.set(id, { event: args.event, handler: args.handler });
        return Promise.resolve(id);
      }
      if (cmd === "event.unlisten") {
        listeners.delete(args.eventId);
        return Promise.resolve(null);
      }
      if (answers[cmd] === "pending") return new Promise(() => {});
      return Promise.resolve(cmd in answers ? answers[cmd] : null);
    },
    transformCallback(fn) {
      const id = next++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
  };
}

async function openPage({ bridge, answers = {}, signedIn = false }) {
  const tab = await browser.newPage({ width: 1280, height: 800 });
  if (bridge) await tab.addInitScript(standInBridge, answers);
  if (signedIn) await tab.addInitScript(() => localStorage.setItem("velmora.desktop.token", "stored"));
  await tab.goto(server.url);
  return tab;
}

async function signIn(tab, email, password) {
  await tab.getByPlaceholder("Email").fill(email);
  await tab.getByPlaceholder("Пароль").fill(password);
  await tab.getByRole("button", { name: "Войти" }).click();
}

const commands = (tab) => tab.evaluate(() => window.__calls.map((c) => c.cmd));
const dotTitle = (tab) => tab.getByTestId("runtime-dot").getAttribute("title");
const footer = (tab) => tab.getByTestId("runtime-footer").textContent();

test("in the desktop window: sign in, hand over the token, follow the link, survive a reload, sign out", async () => {
  const tab = await openPage({ bridge: true });
  await signIn(tab, "demo@velmora.test", "velmora");
  await tab.getByRole("button", { name: "Чат", exact: true }).waitFor();

  const [preflight] = service.http("OPTIONS", "/api/auth/login");
  const [login] = service.http("POST", "/api/auth/login");
  assert.equal(preflight.status, 204);
  assert.equal(login.status, 200);
  assert.equal(login.origin, new URL(server.url).origin);
  assert.deepEqual(
    await tab.evaluate(() => window.__calls.filter((c) => c.cmd === "runtime_set_token").map((c) => c.args)),
    [{ token: "stand-in-token-1" }],
  );

  assert.equal(await dotTitle(tab), "Runtime отключен — агент работает только серверными тулами");
  await tab.evaluate(() => window.__emit("runtime:status", { state: "connected" }));
  assert.equal(await dotTitle(tab), "Runtime connected — агент видит твой ПК");
  assert.equal(await footer(tab), "tool-loop active");
  await tab.evaluate(() => window.__emit("runtime:status", { state: "failed" }));
  assert.equal(await dotTitle(tab), "Auth failed — проверь токен в Настройках");
  assert.equal(await tab.getByTestId("settings-mark").count(), 1);

  // A reload opens on the shell and hands the stored token to the link again.
  await tab.reload();
  await tab.getByRole("button", { name: "Чат", exact: true }).waitFor();
  assert.equal(await tab.getByPlaceholder("Email").count(), 0);
  assert.deepEqual(
    await tab.evaluate(() => window.__calls.filter((c) => c.cmd === "runtime_set_token").map((c) => c.args)),
    [{ token: "stand-in-token-1" }],
  );

  await tab.getByTitle("Выйти").click();
  await tab.getByPlaceholder("Email").waitFor();
  assert.ok((await commands(tab)).includes("runtime_clear_token"));
  assert.deepEqual(await tab.evaluate(() => Object.keys(localStorage)), []);
  await tab.close();
});

test("in a plain browser: a refused sign-in, the browser label and the settings view's error", async () => {
  const tab = await openPage({ bridge: false });
  await signIn(tab, "demo@velmora.test", "wrong");
  assert.equal(await tab.getByRole("alert").textContent(), "Неверный email или пароль");
  await signIn(tab, "someone@down.test", "x");
  await tab.getByText("Вход не удался (503)").waitFor();

  await signIn(tab, "demo@velmora.test", "velmora");
  await tab.getByRole("button", { name: "Чат", exact: true }).waitFor();
  assert.equal(await tab.getByTestId("runtime-dot").count(), 0);
  assert.equal(await footer(tab), " browser (desktop off)");

  await tab.getByRole("button", { name: "Настройки" }).click();
  assert.match(await tab.getByRole("alert").textContent(), /^TypeError: /);
  assert.equal(await tab.getByTestId("runtime-state").textContent(), "не подключен");
  assert.equal(await tab.getByRole("button", { name: "Войти" }).count(), 1);
  await tab.close();
});

test("the settings view holds the account card's place with a placeholder as high as the signed-in card", async () => {
  const height = async (answers) => {
    const tab = await openPage({ bridge: true, signedIn: true, answers });
    await tab.getByRole("button", { name: "Настройки" }).click();
    await tab.getByTestId("runtime-state").waitFor();
    const card = answers.runtime_has_token === "pending" ? tab.getByTestId("account-pending") : tab.getByText("Аккаунт подключён");
    await card.waitFor();
    const box = await tab.evaluate(() => {
      const heading = [...document.querySelectorAll("h1")].find((e) => e.textContent === "Настройки");
      return heading.parentElement.parentElement.children[2].getBoundingClientRect().height;
    });
    assert.equal(await tab.getByRole("button", { name: "Войти" }).count(), 0);
    await tab.close();
    return box;
  };
  assert.equal(await height({ runtime_has_token: "pending" }), await height({ runtime_has_token: true }));
});

test("a listing of 100,000 entries draws the rows in view and scrolls to its last one", async () => {
  const tab = await openPage({ bridge: true, signedIn: true, answers: { files: 100_000 } });
  await tab.getByRole("button", { name: "Файлы" }).click();
  await tab.getByText("f-0.txt", { exact: true }).waitFor();
  assert.ok((await tab.getByTestId("file-row").count()) < 60);
  await tab.getByTestId("file-list").evaluate((list) => (list.scrollTop = list.scrollHeight));
  await tab.getByText("f-99999.txt", { exact: true }).click();
  await tab.getByText("/h/f-99999.txt", { exact: true }).waitFor();
  assert.ok((await tab.getByTestId("file-row").count()) < 60);
  await tab.close();
});

test("the page's content security policy refused nothing the page did above", () => {
  assert.deepEqual(browser.refused, []);
});
