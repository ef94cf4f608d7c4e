// The main road end to end: the built page in a real browser, the real command table behind the
// harness, the stand-in event service, a real folder with real photos and a real watch.
//
// Environment (set by scripts/tests/e2e.sh):
//   KESTRUNE_E2E_URL          the harness's address
//   KESTRUNE_E2E_CONFIG_DIR   the configuration folder the harness reads
//   KESTRUNE_E2E_SERVICE      the stand-in service's address
//   KESTRUNE_E2E_SERVICE_DATA the stand-in service's data folder
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import {
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { launchBrowser } from "./browser.mjs";

const baseUrl = process.env.KESTRUNE_E2E_URL;
const configDir = process.env.KESTRUNE_E2E_CONFIG_DIR;
const service = process.env.KESTRUNE_E2E_SERVICE;
const serviceData = process.env.KESTRUNE_E2E_SERVICE_DATA;
if (!baseUrl || !configDir || !service || !serviceData) {
  throw new Error(
    "set KESTRUNE_E2E_URL, KESTRUNE_E2E_CONFIG_DIR, KESTRUNE_E2E_SERVICE and KESTRUNE_E2E_SERVICE_DATA",
  );
}
// The page is built for the stand-in of `make run`; its calls are pointed at this run's copy.
const BUILT_BASE = "http://127.0.0.1:1431";
const IDENTIFIER = "ana@example.com";

async function serviceCall(path, body, token) {
  const response = await fetch(`${service}${path}`, {
    method: "POST",
    headers: {
      "Content-Type": "application/json",
      ...(token ? { Authorization: `Bearer ${token}` } : {}),
    },
    body: JSON.stringify(body),
  });
  assert.ok(response.ok, `${path}: ${response.status}`);
  return response.json();
}

async function pendingCode() {
  const response = await fetch(
    `${service}/__control/otp?identifier=${encodeURIComponent(IDENTIFIER)}`,
  );
  return (await response.json()).code;
}

/** A camera-like JPEG made by ImageMagick. */
function makePhoto(path, seed) {
  const made = spawnSync("convert", [
    "-size",
    "1200x800",
    `plasma:fractal`,
    "-seed",
    String(seed),
    "-quality",
    "92",
    path,
  ]);
  assert.equal(made.status, 0, String(made.stderr));
}

/** Polls until `check` holds; the engine's last steps (ledger, filing) follow the counters. */
async function eventually(what, check, ms = 20_000) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

function uploadedFiles(eventId) {
  const dir = join(serviceData, "uploads", eventId);
  return existsSync(dir) ? readdirSync(dir, { recursive: true }) : [];
}

let browser;
let shoot;

before(async () => {
  shoot = mkdtempSync(join(tmpdir(), "kestrune-flow-shoot-"));
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  if (shoot) rmSync(shoot, { recursive: true, force: true });
});

describe("a watched folder against the stand-in service", () => {
  it(
    "sends what is there, then what arrives, and records both",
    { timeout: 120_000 },
    async () => {
      // The photographer's account and event, made on the service directly.
      await serviceCall("/auth/otp/request", { identifier: IDENTIFIER });
      const login = await serviceCall("/auth/otp/verify", {
        identifier: IDENTIFIER,
        code: await pendingCode(),
      });
      const event = await serviceCall(
        "/events",
        { title: "Gala 2026" },
        login.session_token,
      );

      makePhoto(join(shoot, "IMG_0001.jpg"), 1);
      mkdirSync(join(shoot, "day2"));
      makePhoto(join(shoot, "day2", "IMG_0002.jpg"), 2);
      // A link made by an earlier session of the program.
      mkdirSync(configDir, { recursive: true });
      writeFileSync(
        join(configDir, "folders.json"),
        JSON.stringify([
          {
            id: "f00dfeedbeef",
            path: shoot,
            event_id: event.id,
            event_title: event.title,
            quality: "standard",
            active: true,
            file_originals: true,
            uploaded: 0,
            last_sync_ms: null,
          },
        ]),
      );

      const page = await browser.context.newPage();
      const problems = [];
      page.on("pageerror", (error) =>
        problems.push(`page error: ${error.message}`),
      );
      await page.route("**/invoke/**", async (route) => {
        const body = route.request().postData() ?? "";
        await route.continue({
          postData: body.split(BUILT_BASE).join(service),
        });
      });
      await page.goto(baseUrl);

      // Signed out, the rescan queues both photos and waits.
      const activity = page.getByRole("region", { name: "Activity" });
      await activity.getByText("2 file(s) to send").waitFor();
      await activity.getByText("waiting — sign in to upload").first().waitFor();
      assert.deepEqual(uploadedFiles(event.id), []);

      // Sign in with a one-time code; the queue drains.
      await page.getByRole("button", { name: "Sign in · Settings" }).click();
      await page
        .getByRole("textbox", { name: "phone or email" })
        .fill(IDENTIFIER);
      await page.getByRole("button", { name: "Send code" }).click();
      await page.getByText("Code sent. Enter it below.").waitFor();
      await page
        .getByRole("textbox", { name: "OTP" })
        .fill(await pendingCode());
      await page.getByRole("button", { name: "Verify" }).click();
      await page.getByText(`Signed in as ${IDENTIFIER}.`).waitFor();
      await page.getByText("1 event(s) available").waitFor();
      await page.getByRole("button", { name: "Close" }).click();

      const card = page.getByRole("region", { name: shoot });
      await card.getByText("2 uploaded").waitFor({ timeout: 60_000 });
      assert.equal(uploadedFiles(event.id).length, 2);
      // Filed originals went to the outcome folder beside them, and the ledger knows both.
      await eventually(
        "the filed originals",
        () =>
          existsSync(join(shoot, "Kestrune-success", "IMG_0001.jpg")) &&
          existsSync(join(shoot, "day2", "Kestrune-success", "IMG_0002.jpg")),
      );
      const ledgerFile = join(configDir, "ledger", "f00dfeedbeef.json");
      await eventually("the ledger", () => existsSync(ledgerFile));
      const ledger = readFileSync(ledgerFile, "utf8");
      assert.ok(
        ledger.includes("IMG_0001.jpg") && ledger.includes("day2/IMG_0002.jpg"),
        ledger,
      );

      // Pausing and resuming starts the folder's watch now rather than at the next pass.
      await card.getByRole("button", { name: "Pause" }).click();
      await card.getByRole("button", { name: "Resume" }).click();
      await page.getByText("● 1 watching").waitFor({ timeout: 20_000 });

      // A photo that lands while the watch runs is sent once it settles.
      makePhoto(join(shoot, "IMG_0003.jpg"), 3);
      await card.getByText("3 uploaded").waitFor({ timeout: 60_000 });
      assert.equal(uploadedFiles(event.id).length, 3);
      await eventually("the third filed original", () =>
        existsSync(join(shoot, "Kestrune-success", "IMG_0003.jpg")),
      );
      assert.deepEqual(problems, []);
    },
  );
});
