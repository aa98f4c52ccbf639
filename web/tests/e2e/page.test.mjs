import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { serveDist, launchBrowser } from "./harness.mjs";

let server, browser;
before(async () => {
  server = await serveDist();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

// The machine has no route to the font service: the page must not wait for it.
async function openPage(viewport) {
  const page = await browser.newPage(viewport);
  await page.route("https://fonts.googleapis.com/**", (route) => route.abort());
  await page.goto(server.url, { waitUntil: "load" });
  return page;
}

test("the page at the minimum window size has the dark theme and never scrolls itself", async () => {
  const page = await openPage({ width: 900, height: 600 });
  const style = await page.evaluate(() => {
    const body = getComputedStyle(document.body);
    const root = document.getElementById("root");
    return {
      background: body.backgroundColor,
      color: body.color,
      font: body.fontFamily,
      overflow: body.overflow,
      scheme: getComputedStyle(document.documentElement).colorScheme,
      rootHeight: root.getBoundingClientRect().height,
      scrollHeight: document.scrollingElement.scrollHeight,
      innerHeight: window.innerHeight,
      scrollbar: document.documentElement.scrollWidth > window.innerWidth,
    };
  });
  assert.equal(style.background, "rgb(11, 13, 18)");
  assert.equal(style.color, "rgb(232, 235, 240)");
  assert.match(style.font, /^Inter, system-ui, sans-serif$/);
  assert.equal(style.overflow, "hidden");
  assert.equal(style.scheme, "dark");
  assert.equal(style.rootHeight, 600);
  assert.ok(style.scrollHeight <= style.innerHeight, `page scrolls: ${style.scrollHeight}`);
  assert.equal(style.scrollbar, false);
  await page.close();
});

test("allow-select turns text selection on where it is set", async () => {
  const page = await openPage({ width: 1280, height: 800 });
  const select = await page.evaluate(() => {
    const el = document.createElement("pre");
    el.className = "allow-select";
    document.body.appendChild(el);
    return getComputedStyle(el).userSelect;
  });
  assert.equal(select, "text");
  await page.close();
});

test("the page paints and starts while the fonts service does not answer", async () => {
  const page = await browser.newPage({ width: 1280, height: 800 });
  await page.route("https://fonts.googleapis.com/**", () => {}); // never answered
  await page.goto(server.url, { waitUntil: "commit" });
  await page.getByPlaceholder("Email").waitFor({ timeout: 10_000 });
  await page.waitForFunction(() => performance.getEntriesByName("first-contentful-paint").length === 1, null, {
    timeout: 10_000,
  });
  const fonts = await page.evaluate(() => getComputedStyle(document.body).fontFamily);
  assert.match(fonts, /^Inter, system-ui, sans-serif$/);
  await page.close();
});

test("the fonts style sheet applies to the screen once the fonts service has answered", async () => {
  const page = await browser.newPage({ width: 1280, height: 800 });
  await page.route("https://fonts.googleapis.com/**", (route) =>
    route.fulfill({ status: 200, contentType: "text/css", body: "/* fonts */" }),
  );
  await page.goto(server.url, { waitUntil: "load" });
  await page.waitForFunction(() => document.querySelector("link[data-fonts]")?.media === "all", null, {
    timeout: 10_000,
  });
  await page.close();
});

test("the page's content security policy refused nothing the page did above", () => {
  assert.deepEqual(browser.refused, []);
});
