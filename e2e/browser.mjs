// Headless Debian Chromium for the browser tests, on a fresh profile each run so nothing of an
// earlier run can change what the page sees. The flags keep it off this machine's closed network.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const BROWSER_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/** Starts the browser; `close` ends it and removes its profile. */
export async function launchBrowser() {
  const profile = mkdtempSync(join(tmpdir(), "kestrune-e2e-profile-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.KESTRUNE_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: BROWSER_FLAGS,
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
