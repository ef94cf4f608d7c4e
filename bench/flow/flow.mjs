// The road and its floor in one run (bench/flow/run.sh sets the environment).
//
// Road: the built page in headless Chromium, signed in, one linked folder at the standard tier
// with its watch running; N photos are written into the folder and each is timed from its
// announcement ("watcher://file-ready" on the harness's event stream) to its row in the ledger
// file. Floor: the same N photos through compress_tier, then upload_files with that one file,
// called one after another on the same harness without the page.
import { readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { launchBrowser } from "../../e2e/browser.mjs";

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`flow: set ${name}`);
  return value;
};
const harness = env("FLOW_HARNESS");
const harnessPid = env("FLOW_HARNESS_PID");
const service = env("FLOW_SERVICE");
const configDir = env("FLOW_CONFIG_DIR");
const shoot = env("FLOW_SHOOT");
const base = readFileSync(env("FLOW_PHOTO"));
const count = Number(env("FLOW_N"));
const batches = Number(env("FLOW_BATCHES"));
const IDENTIFIER = "bench@example.com";
const MARK = Buffer.from("kestrune-flow-000000000");

const now = () => performance.now();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function post(url, body, token) {
  const response = await fetch(url, {
    method: "POST",
    headers: {
      "Content-Type": "application/json",
      ...(token ? { Authorization: `Bearer ${token}` } : {}),
    },
    body: JSON.stringify(body),
  });
  if (!response.ok) throw new Error(`${url}: ${response.status}`);
  return response.json();
}

async function invoke(name, args) {
  const answer = await post(`${harness}/invoke/${name}`, args);
  if ("err" in answer) throw new Error(`${name}: ${answer.err}`);
  return answer.ok;
}

/** Kilobytes of the harness's VmRSS and VmHWM. */
function memory() {
  const status = readFileSync(`/proc/${harnessPid}/status`, "utf8");
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, "m").exec(status)[1]);
  return { rss: field("VmRSS"), peak: field("VmHWM") };
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor((sorted.length - 1) / 2)];
}
function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

/** One copy of the photo whose Exif mark names it. */
function photoBytes(serial) {
  const bytes = Buffer.from(base);
  const at = bytes.indexOf(MARK);
  if (at < 0) throw new Error("flow: the photo carries no mark");
  bytes.write(`kestrune-flow-${String(serial).padStart(9, "0")}`, at, "latin1");
  return bytes;
}

// The photographer's account and two events: one for the road, one for the floor.
await post(`${service}/auth/otp/request`, { identifier: IDENTIFIER });
const otp = await (
  await fetch(`${service}/__control/otp?identifier=${encodeURIComponent(IDENTIFIER)}`)
).json();
const login = await post(`${service}/auth/otp/verify`, { identifier: IDENTIFIER, code: otp.code });
const token = login.session_token;
const roadEvent = await post(`${service}/events`, { title: "Road" }, token);
const floorEvent = await post(`${service}/events`, { title: "Floor" }, token);

const link = await invoke("add_link", {
  path: shoot,
  eventId: roadEvent.id,
  eventTitle: roadEvent.title,
  quality: "standard",
});
const ledgerFile = join(configDir, "ledger", `${link.id}.json`);

// Announcements, as the page receives them.
const announced = new Map();
const stream = await fetch(`${harness}/events`);
(async () => {
  const decoder = new TextDecoder();
  let text = "";
  for await (const chunk of stream.body) {
    text += decoder.decode(chunk, { stream: true });
    let end;
    while ((end = text.indexOf("\n\n")) >= 0) {
      const frame = text.slice(0, end);
      text = text.slice(end + 2);
      if (!frame.startsWith("data: ")) continue;
      const message = JSON.parse(frame.slice(6));
      if (message.event === "watcher://file-ready" && !announced.has(message.payload.rel_path)) {
        announced.set(message.payload.rel_path, now());
      }
    }
  }
})().catch(() => {});

// The page, signed in: a token left in local storage is taken into the credential store at start.
const browser = await launchBrowser();
const page = await browser.context.newPage();
const problems = [];
page.on("pageerror", (error) => problems.push(error.message));
await page.addInitScript((t) => {
  if (!window.localStorage.getItem("kestrune.settings")) {
    window.localStorage.setItem("kestrune.settings", JSON.stringify({ token: t, userName: null }));
  }
}, token);
// What the engine sends, watched without holding it up.
const uploadDone = new Map();
const compressStart = new Map();
page.on("request", (request) => {
  sent.set(request, now());
  if (request.url().endsWith("/invoke/compress_tier")) {
    const src = JSON.parse(request.postData()).srcPath;
    compressStart.set(src.slice(shoot.length + 1), now());
  }
});
const sent = new Map();
const perCommand = new Map();
page.on("requestfinished", (request) => {
  const name = /\/invoke\/([^/?]+)$/.exec(request.url())?.[1];
  if (name && sent.has(request)) {
    const entry = perCommand.get(name) ?? { calls: 0, ms: 0 };
    entry.calls += 1;
    entry.ms += now() - sent.get(request);
    perCommand.set(name, entry);
  }
  if (request.url().endsWith("/invoke/upload_files")) {
    const file = JSON.parse(request.postData()).files[0];
    uploadDone.set(file.client_file_id, now());
  }
});
await page.goto(harness);
await page.getByText("● 1 watching").waitFor({ timeout: 30_000 });

const before = memory();
perCommand.clear();
const road = [];
let serial = 0;
for (let b = 1; b <= batches; ++b) {
  const names = [];
  for (let i = 1; i <= count; ++i) names.push(`b${b}_IMG_${String(i).padStart(4, "0")}.jpg`);
  const rowAt = new Map();
  const copyStart = now();
  for (const name of names) writeFileSync(join(shoot, name), photoBytes(++serial));
  const copied = now();
  const deadline = copied + 60_000 + count * 5_000;
  while (rowAt.size < names.length) {
    if (now() > deadline) throw new Error(`flow: batch ${b}: ${rowAt.size} of ${count} rows`);
    let ledger = {};
    try {
      ledger = JSON.parse(readFileSync(ledgerFile, "utf8"));
    } catch {
      // Not written yet.
    }
    const t = now();
    for (const name of names) if (!rowAt.has(name) && name in ledger) rowAt.set(name, t);
    await sleep(20);
  }
  const statuses = JSON.parse(readFileSync(ledgerFile, "utf8"));
  const notUploaded = names.filter((n) => statuses[n].status !== "uploaded");
  if (notUploaded.length > 0) {
    throw new Error(`flow: not uploaded: ${notUploaded[0]} (${statuses[notUploaded[0]].status})`);
  }
  await sleep(1_000);
  const firstAnnounced = Math.min(...names.map((n) => announced.get(n)));
  const lastRow = Math.max(...rowAt.values());
  const lastUpload = Math.max(...names.map((n) => uploadDone.get(n)));
  const latency = names.map((n) => rowAt.get(n) - announced.get(n));
  const work = names.map((n) => uploadDone.get(n) - compressStart.get(n));
  const ends = names.map((n) => uploadDone.get(n)).sort((x, y) => x - y);
  const gaps = ends.slice(1).map((t, i) => t - ends[i]);
  road.push({
    batch: b,
    copySeconds: (copied - copyStart) / 1000,
    seconds: (lastRow - firstAnnounced) / 1000,
    uploadSeconds: (lastUpload - firstAnnounced) / 1000,
    latencyMedian: median(latency),
    latencyP90: percentile(latency, 90),
    workMedian: median(work),
    gapMedian: median(gaps),
    memory: memory(),
  });
}

// The floor: the same calls without the page, on the last batch's photos, into another event.
const floorSession = await invoke("create_session", {
  base: service,
  token,
  eventId: floorEvent.id,
  totalFiles: 0,
  totalBytes: 0,
});
const floorNames = readdirSync(shoot)
  .filter((n) => n.startsWith(`b${batches}_`))
  .sort();
const floorTimes = [];
const floorStart = now();
for (const name of floorNames) {
  const t0 = now();
  const result = await invoke("compress_tier", {
    srcPath: join(shoot, name),
    destPath: null,
    tier: "standard",
  });
  const [reply] = await invoke("upload_files", {
    base: service,
    token,
    eventId: floorEvent.id,
    sessionId: floorSession,
    files: [
      {
        client_file_id: name,
        path: result.dest_path,
        filename: name.replace(/\.[^.]*$/, "") + ".jpg",
        content_type: "image/jpeg",
        sha256: result.sha256,
        size: result.compressed_bytes,
        folder_path: null,
        upload_quality: "standard",
      },
    ],
  });
  if (reply?.status !== "uploaded") throw new Error(`flow: floor ${name}: ${JSON.stringify(reply)}`);
  floorTimes.push(now() - t0);
}
const floorSeconds = (now() - floorStart) / 1000;
const after = memory();
await browser.close();
if (problems.length > 0) console.log(`page errors: ${problems.join("; ")}`);

const mb = (kb) => (kb / 1024).toFixed(0);
console.log(`\n== the road: ${count} photos of 24 MP per batch, standard tier, one at a time`);
console.log(
  "batch  copy s  batch s  per photo ms  announce→row ms (median / p90)  work ms  RSS after MB",
);
for (const r of road) {
  console.log(
    `${String(r.batch).padStart(5)}  ${r.copySeconds.toFixed(1).padStart(6)}  ` +
      `${r.seconds.toFixed(2).padStart(7)}  ${((r.seconds * 1000) / count).toFixed(0).padStart(12)}  ` +
      `${(r.latencyMedian.toFixed(0) + " / " + r.latencyP90.toFixed(0)).padStart(30)}  ` +
      `${r.workMedian.toFixed(0).padStart(7)}  ${mb(r.memory.rss).padStart(12)}`,
  );
}
const roadSeconds = median(road.map((r) => r.seconds));
const roadGap = median(road.map((r) => r.gapMedian));
console.log(`  batch s: first announcement to last ledger row; per photo: batch s / N`);
console.log(`  median gap between two photos' uploads: ${roadGap.toFixed(0)} ms`);
console.log(`  the page's commands over all batches (calls, ms in all, as the page waits for them):`);
for (const [name, e] of [...perCommand].sort((x, y) => y[1].ms - x[1].ms)) {
  console.log(`    ${name.padEnd(18)} ${String(e.calls).padStart(6)} ${e.ms.toFixed(0).padStart(9)}`);
}
console.log(`\n== the floor: compress_tier, then upload_files, one photo after another`);
console.log(
  `  ${floorSeconds.toFixed(2)} s for ${floorNames.length} photos; ` +
    `${((floorSeconds * 1000) / floorNames.length).toFixed(0)} ms per photo ` +
    `(median ${median(floorTimes).toFixed(0)} ms)`,
);
console.log(`\n== road / floor`);
console.log(
  `  whole batch (median of ${batches}): ${(roadSeconds / floorSeconds).toFixed(3)}` +
    `   per photo (median gap / floor median): ${(roadGap / median(floorTimes)).toFixed(3)}`,
);
console.log(`\n== the harness's memory`);
console.log(
  `  before the first batch ${mb(before.rss)} MB; after each batch ` +
    `${road.map((r) => mb(r.memory.rss)).join(", ")} MB; after the floor ${mb(after.rss)} MB; ` +
    `peak ${mb(after.peak)} MB`,
);
process.exit(0);
