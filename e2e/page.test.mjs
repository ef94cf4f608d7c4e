// The built page in a real browser, served by `kestrune-harness serve`, calling the real
// command table over the harness's loopback HTTP.
//
// Environment (set by scripts/tests/e2e.sh):
//   KESTRUNE_E2E_URL          the harness's address, e.g. http://127.0.0.1:41234
//   KESTRUNE_E2E_CONFIG_DIR   the configuration folder the harness reads (folders.json)
//   KESTRUNE_E2E_DIST         the front end's build output that the harness serves
import assert from "node:assert/strict";
import { mkdirSync, readdirSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, beforeEach, describe, it } from "node:test";
import { launchBrowser } from "./browser.mjs";

const baseUrl = process.env.KESTRUNE_E2E_URL;
const configDir = process.env.KESTRUNE_E2E_CONFIG_DIR;
const dist = process.env.KESTRUNE_E2E_DIST;
if (!baseUrl || !configDir || !dist) {
  throw new Error(
    "set KESTRUNE_E2E_URL, KESTRUNE_E2E_CONFIG_DIR and KESTRUNE_E2E_DIST",
  );
}

let browser;
let page;
let problems;

// A link as an earlier session of the program stored it; its folder does not exist here.
const GALA_LINK = {
  id: "0123456789ab",
  path: "/photos/Gala 2026",
  event_id: "ev1",
  event_title: "Gala",
  quality: "standard",
  active: true,
  file_originals: false,
  uploaded: 0,
  last_sync_ms: null,
};

function writeLinks(links) {
  mkdirSync(configDir, { recursive: true });
  writeFileSync(
    join(configDir, "folders.json"),
    JSON.stringify(links, null, 2),
  );
}

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

beforeEach(async () => {
  writeLinks([]);
  await page?.close();
  page = await browser.context.newPage();
  problems = [];
  page.on("pageerror", (error) =>
    problems.push(`page error: ${error.message}`),
  );
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console: ${message.text()}`);
  });
});

describe("the page in a browser against the harness", () => {
  it("is built as exactly four files: the page, one script, one stylesheet, the icon", () => {
    const files = readdirSync(dist, { recursive: true })
      .filter((name) => statSync(join(dist, name)).isFile())
      .sort();
    assert.equal(files.length, 4, files.join(", "));
    assert.equal(
      files.filter((f) => /^assets\/index-[\w-]+\.js$/.test(f)).length,
      1,
    );
    assert.equal(
      files.filter((f) => /^assets\/index-[\w-]+\.css$/.test(f)).length,
      1,
    );
    assert.deepEqual(files.slice(2), ["icon.svg", "index.html"]);
  });

  it("loads the built files with the head in order, the icon and the colours", async () => {
    const answer = page.waitForResponse((r) =>
      r.url().endsWith("/invoke/list_links"),
    );
    await page.goto(baseUrl);
    assert.equal((await answer).status(), 200);
    assert.equal(await page.title(), "Kestrune Uploader");
    await page.getByRole("heading", { name: "Kestrune Uploader" }).waitFor();
    await page.getByText("No folders watched yet.").waitFor();

    const head = await page.evaluate(() =>
      [...document.head.children].map((el) => {
        if (el instanceof HTMLMetaElement)
          return el.getAttribute("charset") ? "charset" : el.name;
        if (el instanceof HTMLLinkElement)
          return `${el.rel} ${el.type || el.crossOrigin}`;
        if (el instanceof HTMLScriptElement)
          return `${el.type} ${el.crossOrigin}`;
        return el.tagName.toLowerCase();
      }),
    );
    assert.deepEqual(head, [
      "charset",
      "icon image/svg+xml",
      "viewport",
      "title",
      "module anonymous",
      "stylesheet anonymous",
    ]);
    const assets = await page.evaluate(() => [
      document.querySelector("script")?.getAttribute("src"),
      document.querySelector("link[rel=stylesheet]")?.getAttribute("href"),
    ]);
    assert.match(assets[0], /^\/assets\/index-[\w-]+\.js$/);
    assert.match(assets[1], /^\/assets\/index-[\w-]+\.css$/);

    const icon = await page.request.get(`${baseUrl}/icon.svg`);
    assert.equal(icon.headers()["content-type"], "image/svg+xml");
    assert.match(await icon.text(), /<title>Kestrune<\/title>/);

    const colours = await page.evaluate(() => {
      const css = (selector, property) =>
        getComputedStyle(document.querySelector(selector)).getPropertyValue(
          property,
        );
      return {
        background: css("body", "background-color"),
        ink: css(".brand", "color"),
        muted: css(".brand-sub", "color"),
        teal: css(".brand-dot", "background-color"),
      };
    });
    assert.deepEqual(colours, {
      background: "rgb(246, 250, 249)",
      ink: "rgb(16, 32, 31)",
      muted: "rgb(107, 128, 126)",
      teal: "rgb(15, 157, 148)",
    });
    assert.deepEqual(problems, []);
  });

  it("shows the frame before its script runs, where the script then draws it", async () => {
    const frameBoxes = () =>
      page.evaluate(() =>
        [".topbar", ".brand", ".brand-dot", ".tabs", ".tab", ".panel"].flatMap(
          (selector) =>
            [...document.querySelectorAll(selector)].map((el) => {
              const { x, y, width, height } = el.getBoundingClientRect();
              return `${selector} ${x},${y} ${width}x${height}`;
            }),
        ),
      );
    const script = /\/assets\/index-[\w-]+\.js$/;
    await page.route(script, (route) => route.abort());
    await page.goto(baseUrl);
    await page.getByRole("heading", { name: "Kestrune Uploader" }).waitFor();
    const tabs = page.getByRole("tab");
    assert.deepEqual(await tabs.allTextContents(), [
      "Watched Folders",
      "Client Favourites",
      "Compress & Upload",
      "Rename",
    ]);
    assert.equal(
      await page.getByRole("tab", { selected: true }).textContent(),
      "Watched Folders",
    );
    // Which account is signed in is not known yet: no account button is offered.
    assert.equal(await page.getByRole("button").count(), 0);
    const before = await frameBoxes();

    await page.unroute(script);
    problems = []; // the blocked script's own complaint
    await page.goto(baseUrl);
    await page.getByText("No folders watched yet.").waitFor();
    await page.getByRole("button", { name: "Sign in · Settings" }).waitFor();
    assert.equal(await page.locator(".frame").count(), 1);
    assert.deepEqual(await frameBoxes(), before);
    assert.deepEqual(problems, []);
  });

  it("lists the linked folders through the harness's command table", async () => {
    writeLinks([GALA_LINK]);
    const request = page.waitForRequest((r) =>
      r.url().endsWith("/invoke/list_links"),
    );
    await page.goto(baseUrl);
    const sent = await request;
    assert.equal(sent.method(), "POST");
    assert.equal(sent.postData(), "{}");
    const card = page.getByRole("region", { name: "/photos/Gala 2026" });
    await card.getByText("→ Gala").waitFor();
    await card.getByText("last sync never").waitFor();
    assert.deepEqual(problems, []);
  });

  it("shows the core's failure for an unknown command unchanged", async () => {
    writeLinks([GALA_LINK]);
    // The engine's rescan at start, sent on to the real table under a name it does not know.
    await page.route("**/invoke/scan_folder", (route) =>
      route.continue({
        url: route
          .request()
          .url()
          .replace(/scan_folder$/, "scan_folderz"),
      }),
    );
    await page.goto(baseUrl);
    const activity = page.getByRole("region", { name: "Activity" });
    await activity.getByText("Command scan_folderz not found").waitFor();
  });

  it("shows a failed Activity row's name and its whole cause at the window's minimum width", async () => {
    // A folder on a drive that is not plugged in, deep enough to give a long failure text.
    const folder = `/photos/${"Wedding of Anna and Tom at the old mill ".repeat(5)}/Gala`;
    writeLinks([{ ...GALA_LINK, path: folder }]);
    await page.setViewportSize({ width: 880, height: 600 });
    await page.goto(baseUrl);
    const activity = page.getByRole("region", { name: "Activity" });
    const note = activity.getByText(/^folder is not reachable: /);
    await note.waitFor();
    const row = await note.evaluate((detail) => {
      const line = detail.closest(".row");
      const name = line.querySelector(".row-name");
      const box = (el) => el.getBoundingClientRect();
      return {
        name: name.textContent,
        nameWidth: box(name).width,
        nameInside:
          box(name).left >= box(line).left &&
          box(name).right <= box(line).right,
        detailInside: box(detail).right <= box(line).right + 0.5,
        below: box(detail).top >= box(name).bottom - 0.5,
        cut:
          detail.scrollWidth > detail.clientWidth ||
          detail.scrollHeight > detail.clientHeight,
        title: detail.title,
        text: detail.textContent,
      };
    });
    assert.equal(row.name, "Gala");
    assert.ok(row.nameWidth >= 100, `the name is ${row.nameWidth}px wide`);
    assert.ok(
      row.nameInside && row.detailInside && row.below,
      JSON.stringify(row),
    );
    // The cause on a line of its own, none of it cut; the core's whole text on hover.
    assert.equal(row.cut, false, JSON.stringify(row));
    assert.match(row.text, /— is the drive plugged in\?$/);
    assert.match(
      row.title,
      /^folder is not reachable: \/photos\/Wedding.*— is the drive plugged in\?$/,
    );
    assert.deepEqual(problems, []);
  });

  it("cuts a card's long path before the folder's own name, with an ellipsis", async () => {
    const name = "Свадьба Анны и Ли — венчание";
    const parent = `/Users/ana/Pictures/${"2026 season/".repeat(6)}home`;
    writeLinks([{ ...GALA_LINK, path: `${parent}/${name}` }]);
    await page.setViewportSize({ width: 880, height: 600 });
    await page.goto(baseUrl);
    const label = page
      .getByRole("region", { name: `${parent}/${name}` })
      .getByTitle(`${parent}/${name}`);
    await label.waitFor();
    const shown = await label.evaluate((el) => {
      const cut = el.querySelector(".path-cut");
      const own = el.querySelector(".path-name");
      // The ellipsis as this font draws it.
      const probe = document.createElement("span");
      probe.textContent = "…";
      cut.parentElement.appendChild(probe);
      const ellipsis = probe.getBoundingClientRect().width;
      probe.remove();
      const look = () => {
        const lead = el.querySelector(".path-lead").getBoundingClientRect();
        const mine = own.getBoundingClientRect();
        return {
          cut: cut.scrollWidth > cut.clientWidth,
          cutWidth: cut.getBoundingClientRect().width,
          apart: lead.right <= mine.left + 0.5 && lead.width > 0,
          nameWhole:
            own.scrollWidth <= own.clientWidth &&
            mine.right <= el.getBoundingClientRect().right + 0.5,
        };
      };
      const first = { ...look(), name: own.textContent };
      // Longer and longer names: the lead-in keeps room for "…" beside the name, and the name
      // is cut only once it cannot be shown whole beside "…/".
      const name = own.textContent;
      const squeezed = [];
      let wholeUpTo = 0;
      for (let n = name.length; n < 120; n++) {
        own.textContent = (name + " и гости".repeat(30)).slice(0, n);
        const now = look();
        if (now.nameWhole) wholeUpTo = n;
        if (now.cutWidth < ellipsis || !now.apart)
          squeezed.push(`${n}: ${JSON.stringify(now)}`);
      }
      own.textContent = name;
      return {
        ...first,
        ellipsis,
        squeezed,
        wholeUpTo,
        overflow: getComputedStyle(cut).textOverflow,
      };
    });
    assert.ok(shown.cut, JSON.stringify(shown));
    assert.equal(shown.overflow, "ellipsis");
    assert.ok(shown.nameWhole, JSON.stringify(shown));
    // Never narrower than the ellipsis, so the cut lead-in never reads "//Name".
    assert.deepEqual(shown.squeezed, [], JSON.stringify(shown));
    assert.ok(shown.wholeUpTo > name.length + 10, JSON.stringify(shown));
    assert.equal(shown.name, name);
    assert.deepEqual(problems, []);
  });

  it("keeps a dialog taller than the window inside it, its head in reach and its body scrolling", async () => {
    await page.setViewportSize({ width: 880, height: 600 });
    await page.goto(baseUrl);
    await page.getByRole("button", { name: "Sign in · Settings" }).click();
    const dialog = page.getByRole("dialog", { name: "Settings" });
    await dialog.waitFor();
    // More lines than any dialog holds today, as a long failure text or a new-event form gives.
    const geometry = await dialog.evaluate((box) => {
      const body = box.querySelector(".modal-body");
      const filler = document.createElement("div");
      filler.style.minHeight = "900px";
      body.appendChild(filler);
      const rect = (el) => el.getBoundingClientRect();
      const close = box.querySelector(".modal-close");
      const hit = (el) => {
        const r = rect(el);
        return (
          document.elementFromPoint(
            r.left + r.width / 2,
            r.top + r.height / 2,
          ) === el
        );
      };
      return {
        top: rect(box).top,
        bottom: rect(box).bottom,
        left: rect(box).left,
        right: rect(box).right,
        height: innerHeight,
        width: innerWidth,
        closeReachable: hit(close),
        titleInView: rect(box.querySelector("h2")).top >= 0,
        scrolls: body.scrollHeight > body.clientHeight,
      };
    });
    assert.ok(
      geometry.top >= 0 && geometry.bottom <= geometry.height,
      JSON.stringify(geometry),
    );
    assert.ok(
      geometry.left >= 0 && geometry.right <= geometry.width,
      JSON.stringify(geometry),
    );
    assert.ok(
      geometry.closeReachable && geometry.titleInView && geometry.scrolls,
      JSON.stringify(geometry),
    );
    // The last control is reached by scrolling the body; ✕ still closes.
    await dialog.evaluate((box) => {
      const body = box.querySelector(".modal-body");
      body.scrollTop = body.scrollHeight;
    });
    await page.getByRole("button", { name: "Close" }).click();
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual(problems, []);
  });
});
