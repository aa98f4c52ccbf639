// Serves the built page on 127.0.0.1 and drives it in Debian's Chromium.
import { createServer } from "node:http";
import { mkdtempSync, readFileSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, normalize, extname } from "node:path";
import { chromium } from "playwright-core";

const dist = new URL("../../dist/", import.meta.url).pathname;
const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

export async function serveDist() {
  if (!existsSync(join(dist, "index.html"))) throw new Error("web/dist is missing: build the page first");
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname));
    const file = join(dist, path === "/" ? "index.html" : path);
    if (!file.startsWith(dist) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": types[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => server.close(r)) };
}

// A fresh profile per run; playwright passes it to Chromium as --user-data-dir. With
// `servicePort`, every host but 127.0.0.1 resolves to the stand-in service on that port, whose
// throw-away certificate the browser then accepts.
export async function launchBrowser({ servicePort } = {}) {
  const profile = mkdtempSync(join(tmpdir(), "velmora-chromium-"));
  const service = servicePort
    ? [`--host-resolver-rules=MAP * 127.0.0.1:${servicePort}, EXCLUDE 127.0.0.1`]
    : [];
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    ignoreHTTPSErrors: Boolean(servicePort),
    args: [
      ...service,
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return {
    context,
    newPage: async (viewport) => {
      const page = await context.newPage();
      if (viewport) await page.setViewportSize(viewport);
      return page;
    },
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
