// The stand-in service for end-to-end tests: a test PKI, the service process with its events, and
// the page built for the service's address.
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { buildDir } from "./harness.mjs";

const web = new URL("../../", import.meta.url).pathname;
const program = join(buildDir, "tests/service/velmora-stand-in-service");

// A CA and a server certificate for 127.0.0.1 signed by it; `spki` is the SHA-256 of the server's
// public key, the form in which the browser is told to trust it.
export function makePki(dir) {
  const run = (...args) => execFileSync("openssl", args, { cwd: dir, stdio: ["ignore", "pipe", "pipe"] });
  writeFileSync(
    join(dir, "ext.cnf"),
    "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n",
  );
  run("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "ca.key");
  run("req", "-x509", "-new", "-key", "ca.key", "-subj", "/CN=velmora-test-ca", "-days", "2", "-out", "ca.pem",
    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign");
  run("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "server.key");
  run("req", "-new", "-key", "server.key", "-subj", "/CN=velmora-test-server", "-out", "server.csr");
  run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
    "-extfile", "ext.cnf", "-out", "server.pem");
  const publicKey = run("x509", "-in", "server.pem", "-pubkey", "-noout");
  const der = execFileSync("openssl", ["pkey", "-pubin", "-outform", "der"], { input: publicKey });
  const spki = execFileSync("openssl", ["dgst", "-sha256", "-binary"], { input: der }).toString("base64");
  return { ca: join(dir, "ca.pem"), cert: join(dir, "server.pem"), key: join(dir, "server.key"), spki };
}

// Starts the stand-in service on a free port of 127.0.0.1.
export async function startService() {
  if (!existsSync(program)) throw new Error(`${program} is missing: build the tests first`);
  const dir = mkdtempSync(join(tmpdir(), "velmora-service-"));
  const pki = makePki(dir);
  const child = spawn(program, ["--cert", pki.cert, "--key", pki.key], { stdio: ["pipe", "pipe", "inherit"] });
  const events = [];
  const waiters = new Set();
  createInterface({ input: child.stdout }).on("line", (line) => {
    let event;
    try {
      event = JSON.parse(line);
    } catch {
      return;
    }
    events.push(event);
    for (const w of waiters) w();
  });
  const exited = new Promise((r) => child.on("exit", r));

  // The first event that satisfies `match`, waiting up to `ms` for it.
  const waitEvent = (match, ms = 20_000) =>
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
        reject(new Error("no such service event; saw " + JSON.stringify(events.slice(-5))));
      }, ms);
      waiters.add(check);
      check();
    });

  let seq = 0;
  const command = async (cmd) => {
    const n = ++seq;
    child.stdin.write(JSON.stringify({ ...cmd, seq: n }) + "\n");
    await waitEvent((e) => e.ev === "ack" && e.seq === n);
  };

  const { port } = await waitEvent((e) => e.ev === "listening");
  return {
    port,
    base: `https://127.0.0.1:${port}`,
    spki: pki.spki,
    events,
    waitEvent,
    command,
    http: (method, target) => events.filter((e) => e.ev === "http" && e.method === method && e.target === target),
    close: async () => {
      child.stdin.end();
      await exited;
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The page built for the given service address into a fresh folder (the build tree's own page
// stays as it is).
export function buildPage(serviceBase) {
  const out = mkdtempSync(join(tmpdir(), "velmora-page-"));
  execFileSync(join(web, "node_modules/.bin/vite"), ["build", "--outDir", out, "--emptyOutDir", "--logLevel", "error"], {
    cwd: web,
    env: { ...process.env, VELMORA_SERVICE_BASE: serviceBase },
    stdio: ["ignore", "inherit", "inherit"],
  });
  return { dir: out, remove: () => rmSync(out, { recursive: true, force: true }) };
}
