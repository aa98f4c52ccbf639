import { defineConfig } from "vitest/config";

// The service's base address is fixed at build time (VELMORA_SERVICE_BASE, from CMake).
const serviceBase = process.env.VELMORA_SERVICE_BASE ?? "https://velmora.ru";

export default defineConfig({
  define: {
    __SERVICE_BASE__: JSON.stringify(serviceBase),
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
    include: ["src/**/*.test.{ts,tsx}"],
  },
});
