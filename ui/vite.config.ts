import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The window embeds exactly what lands in ../dist: index.html, one script and one stylesheet
// under /assets/, and icon.svg. In development the window loads the page from port 1420.
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
    sourcemap: false,
  },
  server: {
    port: 1420,
    strictPort: true,
    host: "127.0.0.1",
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts"],
  },
});
