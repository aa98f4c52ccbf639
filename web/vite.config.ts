import { readFileSync } from "node:fs";
import { defineConfig } from "vitest/config";

// The service's base address is fixed at build time (VELMORA_SERVICE_BASE, from CMake).
const serviceBase = process.env.VELMORA_SERVICE_BASE ?? "https://velmora.ru";
// So is the version (VELMORA_VERSION, CMake's project version); a plain build or test run takes
// package.json's, which the build's source checks hold equal to it.
const version =
  process.env.VELMORA_VERSION ?? JSON.parse(readFileSync(new URL("package.json", import.meta.url), "utf8")).version;

export default defineConfig({
  define: {
    __SERVICE_BASE__: JSON.stringify(serviceBase),
    __APP_VERSION__: JSON.stringify(version),
  },
  server: { port: 1420, strictPort: true, host: "127.0.0.1" },
  build: {
    // A plain `npm run build` makes the page of the default build tree; CMake names each tree's own.
    outDir: "../build/web-dist",
    emptyOutDir: true,
    // One page, one script, one style sheet.
    assetsInlineLimit: 100_000_000,
    modulePreload: { polyfill: false },
    rolldownOptions: { output: { codeSplitting: false } },
  },
  test: {
    environment: "jsdom",
    // A test's own waits decide; this only ends one that hangs (5 s, the default, is not enough on
    // a loaded two-core machine, and a test ended early leaves its timers to the next one).
    testTimeout: 60_000,
    include: ["src/**/*.test.{ts,tsx}"],
  },
});
