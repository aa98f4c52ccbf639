// Serves the built page on 127.0.0.1 and drives it in Debian's Chromium.
import { createServer } from "node:http";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, normalize, extname, resolve } from "node:path";
import { chromium } from "playwright-core";

const web = new URL("../../", import.meta.url).pathname;
export const buildDir = resolve(web, "..", process.env.VELMORA_BUILD_DIR ?? "build");
const productDist = join(buildDir, "web-dist/");
const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

// The content security policy that the program serves its page with, for a page built for
// `serviceBase` (by default the product's own service).
function pagePolicy(serviceBase) {
  const program = join(buildDir, "tests/policy/velmora-page-policy");
  if (!existsSync(program)) throw new Error(`${program} is missing: build the tests first`);
  const args = serviceBase ? [new URL(serviceBase).host] : [];
  return execFileSync(program, args, { encoding: "utf8" }).trim();
}

// Serves a page build (by default the build tree's own, built for `serviceBase`) under the
// program's content security policy.
export async function serveDist(dist = productDist, serviceBase) {
  dist = dist.endsWith("/") ? dist : dist + "/";
  if (!existsSync(join(dist, "index.html"))) throw new Error(`${dist} is missing: build the page first`);
  const policy = pagePolicy(serviceBase);
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname));
    const file = join(dist, path === "/" ? "index.html" : path);
    if (!file.startsWith(dist) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {
      "content-type": types[extname(file)] ?? "application/octet-stream",
      "content-security-policy": policy,
    });
    res.end(readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => server.close(r)) };
}

// A fresh profile per run; playwright passes it to Chromium as --user-data-dir. `trust` names
// server keys (SPKI SHA-256, Base64) that the browser accepts without a public CA, as the stand-in
// service's; `unreachable` names hosts that the browser cannot resolve. (A page.route would answer
// CORS preflights in the browser itself, so tests of the service's CORS use these instead.)
export async function launchBrowser({ trust = [], unreachable = [] } = {}) {
  const profile = mkdtempSync(join(tmpdir(), "velmora-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      ...(trust.length ? [`--ignore-certificate-errors-spki-list=${trust.join(",")}`] : []),
      ...(unreachable.length ? [`--host-resolver-rules=${unreachable.map((h) => `MAP ${h} ~NOTFOUND`).join(", ")}`] : []),
    ],
  });
  // What the content security policy refused in any page, as the browser reports it.
  const refused = [];
  return {
    context,
    refused,
    newPage: async (viewport) => {
      const page = await context.newPage();
      page.on("console", (message) => {
        if (message.text().includes("Content Security Policy")) refused.push(message.text());
      });
      if (viewport) await page.setViewportSize(viewport);
      return page;
    },
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
