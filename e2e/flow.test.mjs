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
import { basename, join } from "node:path";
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

/** The photographer signed in on the service directly, with a new event of `title`. */
async function eventOfSignedIn(title) {
  await serviceCall("/auth/otp/request", { identifier: IDENTIFIER });
  const login = await serviceCall("/auth/otp/verify", {
    identifier: IDENTIFIER,
    code: await pendingCode(),
  });
  return serviceCall("/events", { title }, login.session_token);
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

/** Opens the page with the service calls pointed at this run's stand-in. */
async function openPage() {
  const page = await browser.context.newPage();
  const problems = [];
  page.on("pageerror", (error) =>
    problems.push(`page error: ${error.message}`),
  );
  await page.route("**/invoke/**", async (route) => {
    const body = route.request().postData() ?? "";
    await route.continue({ postData: body.split(BUILT_BASE).join(service) });
  });
  await page.goto(baseUrl);
  return { page, problems };
}

/** Signs in through the settings dialog with a fresh one-time code. */
async function signIn(page) {
  await page.getByRole("button", { name: "Sign in · Settings" }).click();
  await page.getByRole("textbox", { name: "phone or email" }).fill(IDENTIFIER);
  await page.getByRole("button", { name: "Send code" }).click();
  await page.getByText("Code sent. Enter it below.").waitFor();
  await page.getByRole("textbox", { name: "OTP" }).fill(await pendingCode());
  await page.getByRole("button", { name: "Verify" }).click();
  await page.getByText(`Signed in as ${IDENTIFIER}.`).waitFor();
  await page.getByRole("button", { name: "Close" }).click();
}

/** The activity lines about a folder (or file) with this name and text. */
function lines(page, name, text) {
  return page
    .getByRole("region", { name: "Activity" })
    .getByRole("listitem")
    .filter({ hasText: name })
    .filter({ has: page.getByText(text, { exact: true }) });
}

async function countReaches(what, locator, n, ms = 20_000) {
  const end = Date.now() + ms;
  while ((await locator.count()) < n) {
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

function linkOf(id, path, event) {
  return {
    id,
    path,
    event_id: event.id,
    event_title: event.title,
    quality: "standard",
    active: true,
    file_originals: false,
    uploaded: 0,
    last_sync_ms: null,
  };
}

let browser;
let shoot;
let shootA;
let shootB;

before(async () => {
  shoot = mkdtempSync(join(tmpdir(), "kestrune-flow-shoot-"));
  shootA = mkdtempSync(join(tmpdir(), "kestrune-flow-a-"));
  shootB = mkdtempSync(join(tmpdir(), "kestrune-flow-b-"));
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  for (const dir of [shoot, shootA, shootB]) {
    if (dir) rmSync(dir, { recursive: true, force: true });
  }
});

describe("a watched folder against the stand-in service", () => {
  it(
    "sends what is there, then what arrives, and records both",
    { timeout: 120_000 },
    async () => {
      // The photographer's account and event, made on the service directly.
      const event = await eventOfSignedIn("Gala 2026");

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

describe("resuming and signing in against the stand-in service", () => {
  it(
    "queues a resumed folder's held photos at once and misses no photo of the sign-in catch-up",
    { timeout: 120_000 },
    async () => {
      // A page left open by an earlier test would keep matching the watches to its own links.
      for (const open of browser.context.pages()) await open.close();
      const event = await eventOfSignedIn("Ball 2026");
      makePhoto(join(shootA, "IMG_0101.jpg"), 11);
      makePhoto(join(shootA, "IMG_0102.jpg"), 12);
      mkdirSync(configDir, { recursive: true });
      writeFileSync(
        join(configDir, "folders.json"),
        JSON.stringify([
          linkOf("a1a1a1a1a1a1", shootA, event),
          linkOf("b2b2b2b2b2b2", shootB, event),
        ]),
      );
      const nameA = basename(shootA);
      const nameB = basename(shootB);

      // Signed out: A's photos wait in the queue; B has none.
      const { page, problems } = await openPage();
      await lines(page, nameB, "up to date").waitFor();
      await lines(page, nameA, "2 file(s) to send").waitFor();
      const cardA = page.getByRole("region", { name: shootA });
      const cardB = page.getByRole("region", { name: shootB });
      await cardA.getByRole("button", { name: "Pause" }).click();
      await lines(page, nameA, "paused — 2 file(s) held").waitFor();

      // Resumed while "Sync now" on B reads the links too; the older answer comes first.
      let held = 0;
      let holding = true;
      await page.route("**/invoke/list_links", async (route) => {
        if (!holding) return route.fallback();
        held += 1;
        const response = await route.fetch();
        await new Promise((resolve) => setTimeout(resolve, 700));
        await route.fulfill({ response });
      });
      await cardA.getByRole("button", { name: "Resume" }).click();
      await eventually("the resume's reading of the links", () => held === 1);
      await cardB.getByRole("button", { name: "Sync now" }).click();
      await countReaches(
        "the resume's rescan",
        lines(page, nameA, "2 file(s) to send"),
        2,
      );
      await cardA.getByText("2 queued").waitFor();
      assert.equal(
        await lines(page, nameA, "paused — resume to sync").count(),
        0,
      );
      holding = false;

      // The sign-in's catch-up: once B's rescan has looked, a photo lands in B.
      await signIn(page);
      await countReaches(
        "the catch-up's rescan of B",
        lines(page, nameB, "up to date"),
        3,
      );
      makePhoto(join(shootB, "IMG_0201.jpg"), 21);
      await cardA.getByText("2 uploaded").waitFor({ timeout: 60_000 });
      await cardB.getByText("1 uploaded").waitFor({ timeout: 30_000 });
      assert.equal(uploadedFiles(event.id).length, 3);
      assert.deepEqual(problems, []);
      await page.close();
    },
  );
});
