// Starts the stand-in service (built with the program) on 127.0.0.1 for the browser tests, with a
// throw-away certificate, and collects the events it reports.
import { spawn, execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

const buildDir = process.env.VELMORA_BUILD_DIR ?? new URL("../../../build/", import.meta.url).pathname;
const program = join(buildDir, "tests/service/velmora-stand-in-service");

export const STAND_IN_TOKEN = "stand-in-token-1";

export async function startStandIn() {
  if (!existsSync(program)) throw new Error(`${program} is missing: build the program first`);
  const dir = mkdtempSync(join(tmpdir(), "velmora-stand-in-"));
  const cert = join(dir, "cert.pem");
  const key = join(dir, "key.pem");
  execFileSync("openssl", [
    "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=velmora-stand-in",
    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
  ], { stdio: "ignore" });
  const child = spawn(program, ["--cert", cert, "--key", key], { stdio: ["pipe", "pipe", "inherit"] });
  const events = [];
  const waiters = new Set();
  createInterface({ input: child.stdout }).on("line", (line) => {
    const event = JSON.parse(line);
    events.push(event);
    for (const waiter of waiters) waiter();
  });
  // Resolves with the first reported event (from the start) that satisfies `match`.
  const waitFor = (match, timeoutMs = 10_000) =>
    new Promise((resolve, reject) => {
      const check = () => {
        const found = events.find(match);
        if (!found) return;
        waiters.delete(check);
        clearTimeout(timer);
        resolve(found);
      };
      const timer = setTimeout(() => {
        waiters.delete(check);
        reject(new Error("the stand-in service did not report the awaited event"));
      }, timeoutMs);
      waiters.add(check);
      check();
    });
  const { port } = await waitFor((e) => e.ev === "listening");
  return {
    port,
    events,
    waitFor,
    close: async () => {
      const exited = new Promise((resolve) => child.once("exit", resolve));
      child.stdin.end();
      await exited;
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
