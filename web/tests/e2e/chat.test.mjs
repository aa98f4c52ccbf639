// The chat tab in Chromium against the stand-in service: streamed markdown, stop, copy, pictures
// and answers that try to inject markup.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import hostileAnswers from "../hostile-answers.json" with { type: "json" };
import { hostileFindings } from "../hostile-check.mjs";
import { serveDist, launchBrowser } from "./harness.mjs";
import { startService, buildPage } from "./service.mjs";

// The stand-in service's test account.
const TOKEN = "stand-in-token-1";

let service, built, server, browser;
before(async () => {
  service = await startService();
  built = buildPage(service.base);
  server = await serveDist(built.dir, service.base);
  browser = await launchBrowser({ trust: [service.spki], unreachable: ["fonts.googleapis.com", "fonts.gstatic.com"] });
});
after(async () => {
  await browser?.close();
  await server?.close();
  built?.remove();
  await service?.close();
});

async function openChat() {
  const page = await browser.newPage({ width: 1280, height: 800 });
  await page.addInitScript((token) => localStorage.setItem("velmora.desktop.token", token), TOKEN);
  const dialogs = [];
  page.on("dialog", (dialog) => {
    dialogs.push(dialog.message());
    void dialog.dismiss();
  });
  await page.goto(server.url);
  await page.getByText("velmora-stand-in", { exact: true }).waitFor();
  return { page, dialogs };
}

async function send(page, text) {
  await page.locator("textarea").fill(text);
  await page.locator("textarea").press("Enter");
}

const lastAnswer = (page) => page.locator('[data-role="assistant"]').last();
const answerDone = (page) => page.getByTitle("Отправить").waitFor();

test("a streamed answer renders markdown as it arrives and ends with its code block", async () => {
  const { page } = await openChat();
  await send(page, "Покажи разметку");
  // Bold while the answer still streams, and the code fence shown as text until it closes.
  await page.waitForFunction(() => {
    const answer = [...document.querySelectorAll('[data-role="assistant"]')].pop();
    return answer?.querySelector("strong")?.textContent === "тестовый" && document.querySelector('[title="Остановить"]');
  });
  await page.waitForFunction(() => {
    const answer = [...document.querySelectorAll('[data-role="assistant"]')].pop();
    return [...answer.querySelectorAll("p")].some((p) => p.textContent === "```js") && !answer.querySelector("pre");
  });
  await answerDone(page);
  const answer = lastAnswer(page);
  assert.equal(await answer.locator("pre").textContent(), 'console.log("привет");');
  assert.deepEqual(await answer.locator("li").allTextContents(), ["пункт один", "пункт два"]);
  assert.ok(await answer.getByTitle("Озвучить").isVisible());
  const chat = await service.waitEvent((e) => e.ev === "stream-end" && e.completed === true);
  assert.equal(chat.target, "/api/v1/chat/stream");
  await page.close();
});

test("stopping keeps what arrived and ends the stream", async () => {
  const { page } = await openChat();
  const ended = service.events.length;
  await send(page, "Длинно #long");
  await page.waitForFunction(() => /слово 5 /.test([...document.querySelectorAll('[data-role="assistant"]')].pop()?.textContent ?? ""));
  await page.getByTitle("Остановить").click();
  await answerDone(page);
  const kept = await lastAnswer(page).textContent();
  assert.match(kept, /^слово 1 слово 2 /);
  assert.doesNotMatch(kept, /слово 150|⚠️/);
  await service.waitEvent((e) => e.ev === "stream-end" && e.completed === false && service.events.indexOf(e) >= ended);
  await page.waitForTimeout(300);
  assert.equal(await lastAnswer(page).textContent(), kept);
  await page.close();
});

test("a code block's copy button copies its text and turns back after 1.2 s", async () => {
  await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.url });
  const { page } = await openChat();
  await send(page, "Код");
  await answerDone(page);
  const copy = lastAnswer(page).getByRole("button", { name: "Копировать" });
  await copy.click();
  await lastAnswer(page).getByRole("button", { name: "Скопировано" }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'console.log("привет");');
  await lastAnswer(page).getByRole("button", { name: "Копировать" }).waitFor({ timeout: 2000 });
  await page.close();
});

test("a generated picture shows", async () => {
  const { page } = await openChat();
  await page.locator("textarea").fill("кот в шляпе");
  await page.getByTitle("Сгенерировать картинку (введите описание)").click();
  const picture = page.getByAltText("Сгенерировано");
  await picture.waitFor();
  await page.waitForFunction(() => document.querySelector('img[alt="Сгенерировано"]')?.complete);
  assert.equal(await picture.evaluate((img) => img.naturalWidth), 192);
  assert.match(await picture.getAttribute("src"), /\/static\/stand-in\/picture\.png$/);
  assert.ok(await page.getByText("🎨 кот в шляпе").isVisible());
  await page.close();
});

test("hostile answers render as text, leave no element and run nothing", async () => {
  const { page, dialogs } = await openChat();
  const check = `(${hostileFindings})`;
  for (const { name, answer, shows } of hostileAnswers) {
    await send(page, `#verbatim\n${answer}`);
    await answerDone(page);
    // The rendered markdown, without the speech button under it.
    const markdown = lastAnswer(page).locator(":scope > div > div").first();
    const findings = await markdown.evaluate((el, source) => (0, eval)(source)(el), check);
    assert.deepEqual(findings, [], name);
    const question = page.locator('[data-role="user"]').last();
    assert.deepEqual(await question.evaluate((el, source) => (0, eval)(source)(el), check), [], name);
    // The input turns CR LF into LF, so such an answer arrives as another markdown.
    if (!answer.includes("\r"))
      assert.ok((await lastAnswer(page).textContent()).includes(shows.replace(/\n/g, "")), name);
  }
  // Give any handler that slipped through its chance to run.
  await page.mouse.move(700, 300);
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(dialogs, []);
  assert.equal(await page.locator('[data-role] img, [data-role] script, [data-role] iframe').count(), 0);
  await page.close();
});

test("the page's content security policy refused nothing the page did above", () => {
  assert.deepEqual(browser.refused, []);
});
