import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { ActivityLog } from "./activityLog";
import { FakeCore, link } from "./fakeCore";
import type { ServiceAuth } from "./types";
import type { QueueItem } from "./uploadQueue";
import { compressForUpload, holds, LEDGER_WAIT_MS, UploadQueue } from "./uploadQueue";
import { gate } from "../test/gate";
import { settle } from "../test/settle";

function items(linkId: string, count: number, dir = ""): QueueItem[] {
  return Array.from({ length: count }, (_, i) => ({
    linkId,
    path: `/shoots/${linkId}/${dir}IMG_${i}.jpg`,
    relPath: `${dir}IMG_${i}.jpg`,
    size: 10 + i,
    mtimeMs: 500 + i,
  }));
}

function setup(links = [link("a"), link("b")]) {
  const core = new FakeCore();
  core.links = links;
  const log = new ActivityLog(() => undefined);
  const queue = new UploadQueue(
    core.env(),
    () => core.links,
    log,
    () => undefined,
  );
  return { core, queue, log };
}

describe("hold codes", () => {
  it.each([
    ["storage_full", true],
    ["storage_full: the event is full", true],
    ["unauthorized: session expired — sign in again in Settings", true],
    ["uploads_off", true],
    ["upload_forbidden.", true],
    ["storage_fullness: x", false],
    ["storage_full_x", false],
    ["storage_full9", false],
    ["network: storage_full", false],
    ["Storage_full", false],
  ])("%s → %s", (note, want) => {
    expect(holds(note)).toBe(want);
  });
});

describe("compressForUpload", () => {
  it("describes a derivative and an original", async () => {
    const core = new FakeCore();
    const long = `${"d/".repeat(80)}IMG_1.CR3`;
    const derived = await compressForUpload(
      (src, tier) => core.compressTier(src, tier),
      "/s/IMG_1.CR3",
      long,
      "standard",
    );
    expect(derived.file).toEqual({
      client_file_id: long.slice(-128),
      path: "/derived/IMG_1.CR3",
      filename: "IMG_1.jpg",
      content_type: "image/jpeg",
      sha256: "ab",
      size: 512_000,
      folder_path: long.slice(0, long.lastIndexOf("/")),
      upload_quality: "standard",
    });
    expect(derived.file.client_file_id).toHaveLength(128);
    const original = await compressForUpload(
      (src, tier) => core.compressTier(src, tier),
      "/s/a.png",
      "a.png",
      "original",
    );
    expect(original.file.filename).toBe("a.png");
    expect(original.file.content_type).toBe("image/png");
    expect(original.file.folder_path).toBeNull();
    expect(core.named("compress_tier").map((c) => c.args)).toEqual([
      ["/s/IMG_1.CR3", "standard"],
      ["/s/a.png", "original"],
    ]);
  });
});

describe("the drain", () => {
  it("sends ledger rows in batches of twenty and the rest at the end", async () => {
    const { core, queue, log } = setup();
    queue.enqueueFiles(items("a", 45));
    await settle();
    const marks = core.named("ledger_mark");
    expect(marks.map((m) => (m.args[1] as unknown[]).length)).toEqual([20, 20, 5]);
    expect((marks[0]?.args[1] as unknown[] | undefined)?.[0]).toEqual([
      "IMG_0.jpg",
      10,
      500,
      "uploaded",
    ]);
    expect(core.named("create_session")).toHaveLength(1);
    expect(core.named("update_link")).toHaveLength(45);
    expect(queue.stats.a).toEqual({ queued: 0, uploaded: 45, duplicate: 0, errors: 0 });
    expect(log.entries[0]).toMatchObject({ status: "uploaded · 2.0 MB → 500 KB", kind: "ok" });
  });

  it("queues a key once while it is in flight, and again after it finished", async () => {
    const { core, queue } = setup();
    const one = items("a", 1)[0] as QueueItem;
    queue.enqueueFiles([one, { ...one }]);
    queue.enqueueFiles([one]);
    await settle();
    expect(core.named("compress_tier")).toHaveLength(1);
    queue.enqueueFiles([one]);
    await settle();
    expect(core.named("compress_tier")).toHaveLength(2);
  });

  it("ignores items of unknown or paused links without a trace", async () => {
    const { core, queue, log } = setup([link("a", { active: false })]);
    queue.enqueueFiles([...items("a", 2), ...items("zz", 2)]);
    await settle();
    expect(core.calls).toEqual([]);
    expect(log.entries).toEqual([]);
    expect(queue.stats).toEqual({});
  });

  it("waits for a sign-in without losing the queue", async () => {
    const { core, queue, log } = setup();
    core.token = null;
    queue.enqueueFiles(items("a", 3));
    await settle();
    expect(log.entries.map((l) => [l.name, l.status])).toEqual([
      ["IMG_0.jpg", "waiting — sign in to upload"],
    ]);
    expect(queue.queuedCount).toBe(3);
    expect(core.named("compress_tier")).toEqual([]);
    core.token = "tok";
    queue.signedIn();
    await settle();
    expect(core.named("compress_tier")).toHaveLength(3);
    expect(queue.stats.a?.queued).toBe(0);
  });

  it("records a failed derivation as an error, files nothing and drops the session", async () => {
    const { core, queue, log } = setup([link("a", { file_originals: true })]);
    const files = items("a", 3);
    core.compressFailures[(files[1] as QueueItem).path] = "Error:  decode /x: not a picture";
    queue.enqueueFiles(files);
    await settle();
    const lines = log.entries.map((l) => l.status).reverse();
    expect(lines).toContain("error · decode /x: not a picture");
    const rows = core.named("ledger_mark").flatMap((m) => m.args[1] as unknown[]);
    expect(rows.map((r) => (r as string[])[3])).toEqual(["uploaded", "error", "uploaded"]);
    expect(core.named("move_ingested").map((c) => c.args[0])).toEqual([
      files[0]?.path,
      files[2]?.path,
    ]);
    expect(core.named("create_session")).toHaveLength(2);
  });

  it("files duplicates without counting them as uploads, and reports empty replies", async () => {
    const { core, queue, log } = setup([link("a", { file_originals: true })]);
    core.uploadReplies["IMG_0.jpg"] = [
      { client_file_id: "IMG_0.jpg", status: "duplicate", media_id: "m1", error: null },
    ];
    core.uploadReplies["IMG_1.jpg"] = [];
    core.uploadReplies["IMG_2.jpg"] = [
      { client_file_id: "IMG_2.jpg", status: "error", media_id: null, error: "" },
    ];
    queue.enqueueFiles(items("a", 3));
    await settle();
    const lines = log.entries.map((l) => [l.status, l.kind]).filter(([, k]) => k !== "work");
    expect(lines.reverse()).toEqual([
      ["duplicate · already in the event", "dup"],
      ["error · upload failed", "err"],
      ["error · ", "err"],
    ]);
    expect(core.named("move_ingested").map((c) => c.args[1])).toEqual(["duplicate"]);
    expect(core.named("update_link")).toEqual([]);
    expect(core.named("create_session")).toHaveLength(1);
    expect(queue.stats.a).toEqual({ queued: 0, uploaded: 0, duplicate: 1, errors: 2 });
  });

  it("holds a refused link's other files and sends its rows at once", async () => {
    const { core, queue, log } = setup();
    core.uploadReplies["IMG_0.jpg"] = "storage_full: the event has no room left";
    queue.enqueueFiles([...items("a", 8), ...items("b", 2, "b/")]);
    await settle();
    const err = log.entries.filter((l) => l.kind === "err").map((l) => [l.name, l.status]);
    expect(err.reverse()).toEqual([
      ["IMG_0.jpg", "error · storage_full: the event has no room left"],
      ["a", "7 file(s) held — storage_full: the event has no room left"],
    ]);
    const marks = core.named("ledger_mark");
    expect(marks[0]?.args).toEqual(["a", [["IMG_0.jpg", 10, 500, "error"]]]);
    expect(core.named("compress_tier")).toHaveLength(3);
    expect(queue.stats.a?.queued).toBe(0);
    expect(queue.stats.b?.uploaded).toBe(2);
  });

  it("keeps rows whose send failed for the next flush", async () => {
    const { core, queue } = setup();
    core.ledgerFails = true;
    queue.enqueueFiles(items("a", 2));
    await settle();
    core.ledgerFails = false;
    queue.enqueueFiles(items("a", 1, "later/"));
    await settle();
    const last = core.named("ledger_mark").at(-1);
    expect((last?.args[1] as string[][]).map((r) => r[0])).toEqual([
      "IMG_0.jpg",
      "IMG_1.jpg",
      "later/IMG_0.jpg",
    ]);
  });

  it("sends no row of a removed link", async () => {
    const { core, queue } = setup();
    queue.enqueueFiles(items("a", 3));
    queue.forgetLink("a");
    core.links = [link("b")];
    await settle();
    expect(core.named("ledger_mark")).toEqual([]);
    expect(queue.stats.a?.queued).toBe(0);
  });

  it("keeps the newest 400 log lines and never shows a negative count", () => {
    const { queue, log } = setup();
    for (let i = 0; i < 401; i++) log.add("a", "n", `line ${i}`, "info");
    expect(log.entries).toHaveLength(400);
    expect(log.entries[0]).toMatchObject({ id: 400, status: "line 400" });
    expect(log.entries.at(-1)?.status).toBe("line 1");
    queue.bumpStats("a", { queued: -3 });
    expect(queue.stats.a?.queued).toBe(0);
  });

  it("drops an item whose link was removed or paused after it was queued", async () => {
    const { core, queue, log } = setup([link("a"), link("b"), link("c")]);
    core.token = null;
    queue.enqueueFiles([...items("a", 2), ...items("b", 2, "b/"), ...items("c", 1, "c/")]);
    await settle();
    core.links = [link("b", { active: false }), link("c")];
    core.token = "tok";
    queue.signedIn();
    await settle();
    expect(core.named("compress_tier").map((c) => c.args[0])).toEqual(["/shoots/c/c/IMG_0.jpg"]);
    expect(core.named("upload_files")).toHaveLength(1);
    expect(queue.stats.a?.queued).toBe(0);
    expect(queue.stats.b?.queued).toBe(0);
    expect(log.entries.filter((l) => l.linkId !== "c").map((l) => l.status)).toEqual([
      "waiting — sign in to upload",
    ]);
    // The keys are free again: the same files are accepted once their links are back.
    core.links = [link("a"), link("b")];
    queue.enqueueFiles([...items("a", 2), ...items("b", 2, "b/")]);
    await settle();
    expect(core.named("compress_tier")).toHaveLength(5);
  });

  it("files an uploaded original with success and counts it on the link", async () => {
    const { core, queue } = setup([link("a", { file_originals: true })]);
    queue.enqueueFiles(items("a", 1));
    await settle();
    expect(core.calls.map((c) => c.name)).toEqual([
      "compress_tier",
      "create_session",
      "upload_files",
      "move_ingested",
      "update_link",
      "ledger_mark",
    ]);
    expect(core.named("move_ingested")[0]?.args).toEqual(["/shoots/a/IMG_0.jpg", "success"]);
    expect(core.named("update_link")[0]?.args).toEqual(["a", { addUploaded: 1, touchSync: true }]);
  });

  it("says when an original could not be filed, and keeps the outcome", async () => {
    const { core, queue, log } = setup([link("a", { file_originals: true })]);
    core.moveIngested = async (path: string, outcome: string) => {
      core.calls.push({ name: "move_ingested", args: [path, outcome] });
      throw "move /shoots/a/IMG_0.jpg: Permission denied";
    };
    queue.enqueueFiles(items("a", 1));
    await settle();
    const lines = log.entries.map((l) => [l.name, l.status, l.kind]).reverse();
    expect(lines).toEqual([
      ["IMG_0.jpg", "compressing…", "work"],
      ["IMG_0.jpg", "uploaded · 2.0 MB → 500 KB", "ok"],
      ["IMG_0.jpg", "move /shoots/a/IMG_0.jpg: Permission denied", "err"],
    ]);
    expect(queue.stats.a).toEqual({ queued: 0, uploaded: 1, duplicate: 0, errors: 0 });
    expect(core.named("ledger_mark")[0]?.args[1]).toEqual([["IMG_0.jpg", 10, 500, "uploaded"]]);
    expect(core.named("update_link")).toHaveLength(1);
  });

  it("finishes the current file when the user signs out, and the next one waits", async () => {
    const { core, queue, log } = setup();
    const upload = core.uploadFiles.bind(core);
    core.uploadFiles = async (...args: Parameters<FakeCore["uploadFiles"]>) => {
      core.token = null; // signed out while this file was on its way
      return upload(...args);
    };
    queue.enqueueFiles(items("a", 3));
    await settle();
    expect(core.named("upload_files")).toHaveLength(1);
    expect(log.entries.map((l) => [l.name, l.status]).slice(0, 2)).toEqual([
      ["IMG_1.jpg", "waiting — sign in to upload"],
      ["IMG_0.jpg", "uploaded · 2.0 MB → 500 KB"],
    ]);
    expect(core.named("ledger_mark").map((m) => m.args[1])).toEqual([
      [["IMG_0.jpg", 10, 500, "uploaded"]],
    ]);
    expect(queue.queuedCount).toBe(2);
    expect(queue.stats.a?.queued).toBe(2);
  });

  it("records nothing for a removed link, and offers its photo to the folder's new link", async () => {
    const { core, queue, log } = setup([link("a", { file_originals: true })]);
    const compressing = gate(core.compressTier, 1);
    core.compressTier = compressing.call;
    queue.enqueueFiles(items("a", 1));
    await settle();
    // Removed and linked again, to another event, while the photo is in work; the new link's
    // rescan finds the photo's key taken.
    queue.forgetLink("a");
    core.links = [link("a", { event_id: "ev-new", file_originals: true })];
    queue.relinked("a");
    queue.enqueueFiles(items("a", 1));
    compressing.release();
    await settle();
    const uploads = core.named("upload_files").map((c) => [c.args[1], c.args[2]]);
    expect(uploads).toEqual([
      ["ev-a", "session-1"],
      ["ev-new", "session-2"],
    ]);
    expect(core.named("create_session").map((c) => c.args[1])).toEqual(["ev-a", "ev-new"]);
    // Only the new link's outcome is recorded, filed and counted.
    expect(core.named("ledger_mark").map((m) => m.args)).toEqual([
      ["a", [["IMG_0.jpg", 10, 500, "uploaded"]]],
    ]);
    expect(core.named("move_ingested")).toHaveLength(1);
    expect(core.named("update_link")).toHaveLength(1);
    expect(log.entries.filter((l) => l.kind === "ok")).toHaveLength(2);
  });

  it("does not hold a folder's new link for a refusal met by its removed link", async () => {
    const { core, queue, log } = setup([link("a")]);
    const uploading = gate(core.uploadFiles, 1);
    core.uploadFiles = uploading.call;
    queue.enqueueFiles(items("a", 1));
    await settle();
    queue.forgetLink("a");
    core.links = [link("a", { event_id: "ev-new" })];
    queue.relinked("a");
    queue.enqueueFiles(items("a", 3));
    uploading.fail(0, "storage_full: the event has no room left");
    await settle();
    expect(log.entries.some((l) => l.status.includes("held"))).toBe(false);
    const sent = core.named("upload_files").slice(1);
    expect(sent.map((c) => c.args[1])).toEqual(["ev-new", "ev-new", "ev-new"]);
    expect(queue.stats.a?.queued).toBe(0);
  });

  describe("a photo announced again with another size or time", () => {
    const half = items("a", 1)[0] as QueueItem;
    const whole: QueueItem = { ...half, size: 4000, mtimeMs: 900 };
    const rowsOf = (core: FakeCore) => core.named("ledger_mark").flatMap((m) => m.args[1]);

    it("is taken up again once its half-written version failed in work", async () => {
      const { core, queue } = setup();
      const compressing = gate(core.compressTier, 1);
      core.compressTier = compressing.call;
      queue.enqueueFiles([half]);
      await settle();
      queue.enqueueFiles([whole]);
      queue.enqueueFiles([{ ...whole }]);
      compressing.fail(0, "decode /shoots/a/IMG_0.jpg: unexpected end of file");
      await settle();
      expect(rowsOf(core)).toEqual([
        ["IMG_0.jpg", 10, 500, "error"],
        ["IMG_0.jpg", 4000, 900, "uploaded"],
      ]);
      expect(core.named("compress_tier")).toHaveLength(2);
      expect(queue.stats.a).toEqual({ queued: 0, uploaded: 1, duplicate: 0, errors: 1 });
    });

    it("is sent once, as last announced, while it waits in the queue", async () => {
      const { core, queue } = setup();
      core.token = null;
      queue.enqueueFiles([half, ...items("b", 1)]);
      await settle();
      queue.enqueueFiles([whole]);
      core.token = "tok";
      queue.signedIn();
      await settle();
      expect(core.named("compress_tier")).toHaveLength(2);
      expect(rowsOf(core)).toContainEqual(["IMG_0.jpg", 4000, 900, "uploaded"]);
      expect(queue.stats.a?.queued).toBe(0);
    });
  });

  it("opens a new upload session after a sign-out", async () => {
    const { core, queue } = setup();
    queue.enqueueFiles(items("a", 1));
    await settle();
    queue.signedOut();
    core.token = "other-account";
    queue.enqueueFiles(items("a", 1, "next/"));
    await settle();
    const sessions = core
      .named("upload_files")
      .map((c) => [(c.args[0] as ServiceAuth).token, c.args[2]]);
    expect(sessions).toEqual([
      ["tok", "session-1"],
      ["other-account", "session-2"],
    ]);
  });
});

describe("the drain's ledger rows and versions", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  /** Holds the calls of one command whose first argument `which` picks. */
  function holdSome(
    core: FakeCore,
    name: "compressTier" | "ledgerMark",
    which: (first: unknown) => boolean,
  ) {
    const real = core[name] as unknown as (...args: unknown[]) => Promise<unknown>;
    const held = gate(real);
    (core[name] as unknown) = (...args: unknown[]) =>
      which(args[0]) ? held.call(...args) : real(...args);
    let next = 0;
    return {
      count: () => held.count - next,
      release: () => held.release(next++),
      fail: (text: string) => held.fail(next++, text),
    };
  }

  const rowsOf = (core: FakeCore) => core.named("ledger_mark").map((m) => m.args[1]);

  it("sends rows that waited the bound, fewer than twenty, while a file is still in work", async () => {
    const { core, queue } = setup();
    const files = items("a", 4);
    const slow = holdSome(core, "compressTier", (src) => src === files[3]?.path);
    queue.enqueueFiles(files);
    await settle();
    expect(slow.count()).toBe(1);
    expect(core.named("ledger_mark")).toEqual([]);
    await vi.advanceTimersByTimeAsync(LEDGER_WAIT_MS);
    expect(rowsOf(core)).toEqual([
      [
        ["IMG_0.jpg", 10, 500, "uploaded"],
        ["IMG_1.jpg", 11, 501, "uploaded"],
        ["IMG_2.jpg", 12, 502, "uploaded"],
      ],
    ]);
    slow.release();
    await settle();
    expect(rowsOf(core).at(-1)).toEqual([["IMG_3.jpg", 13, 503, "uploaded"]]);
  });

  it("does not queue again a file whose row waits or is on its way, unless it failed", async () => {
    const { core, queue } = setup();
    const [done, failed, slowOne] = items("a", 3) as [QueueItem, QueueItem, QueueItem];
    core.compressFailures[failed.path] = "decode: not a picture";
    const slow = holdSome(core, "compressTier", (src) => src === slowOne.path);
    const mark = holdSome(core, "ledgerMark", () => true);
    queue.enqueueFiles([done, failed, slowOne]);
    await settle();
    // Rows of the first two wait; a rescan offers all three.
    queue.enqueueFiles([{ ...done }, { ...failed }, { ...slowOne }]);
    queue.enqueueFiles([{ ...done, size: 99 }]);
    await vi.advanceTimersByTimeAsync(LEDGER_WAIT_MS);
    expect(mark.count()).toBe(1);
    // On its way to the ledger: still done.
    queue.enqueueFiles([{ ...done }]);
    mark.release();
    slow.release();
    await settle();
    while (mark.count() > 0) {
      mark.release();
      await settle();
    }
    const sent = core.named("compress_tier").map((c) => c.args[0]);
    expect(sent).toEqual([done.path, failed.path, slowOne.path, failed.path, done.path]);
  });

  it("never lets a row put back after a failed send overwrite a newer row of the file", async () => {
    const { core, queue } = setup();
    const [one, two] = items("a", 2) as [QueueItem, QueueItem];
    const slow = holdSome(core, "compressTier", (src) => src === two.path);
    const mark = holdSome(core, "ledgerMark", () => true);
    queue.enqueueFiles([one, two]);
    await settle();
    await vi.advanceTimersByTimeAsync(LEDGER_WAIT_MS);
    expect(mark.count()).toBe(1);
    // The first file changed and is sent again while its first row's send is under way.
    queue.enqueueFiles([{ ...one, size: 4000, mtimeMs: 900 }]);
    slow.release();
    await settle();
    mark.fail("commit ledger: disk full");
    await settle();
    while (mark.count() > 0) {
      mark.release();
      await settle();
    }
    expect(core.ledger.a?.get("IMG_0.jpg")).toEqual(["IMG_0.jpg", 4000, 900, "uploaded"]);
    expect(core.ledger.a?.get("IMG_1.jpg")).toEqual(["IMG_1.jpg", 11, 501, "uploaded"]);
  });

  it("sends no row of a removed link for the folder's new link after its send failed", async () => {
    const { core, queue } = setup([link("a")]);
    const mark = holdSome(core, "ledgerMark", () => true);
    queue.enqueueFiles(items("a", 1));
    await settle();
    expect(mark.count()).toBe(1);
    queue.forgetLink("a");
    core.links = [link("a", { event_id: "ev-new" })];
    queue.relinked("a");
    mark.fail("commit ledger: disk full");
    await settle();
    queue.enqueueFiles(items("a", 1, "new/"));
    await settle();
    mark.release();
    await settle();
    // The failed send's row stays behind: only the new link's own row follows it.
    expect(rowsOf(core)).toEqual([
      [["IMG_0.jpg", 10, 500, "uploaded"]],
      [["new/IMG_0.jpg", 10, 500, "uploaded"]],
    ]);
  });

  it("queues nothing for a link marked removed that the list of links still holds", async () => {
    const { core, queue } = setup([link("a")]);
    queue.forgetLink("a");
    queue.enqueueFiles(items("a", 2));
    await settle();
    expect(core.named("compress_tier")).toEqual([]);
    expect(queue.stats.a).toBeUndefined();
  });

  it("files only the newest version of a path announced again while the older one is in work", async () => {
    const { core, queue } = setup([link("a", { file_originals: true })]);
    const older = items("a", 1)[0] as QueueItem;
    const newer: QueueItem = { ...older, size: 4000, mtimeMs: 900 };
    const slow = holdSome(core, "compressTier", () => core.named("compress_tier").length === 0);
    queue.enqueueFiles([older]);
    await settle();
    queue.enqueueFiles([newer]);
    slow.release();
    await settle();
    const steps = core.calls
      .filter((c) => c.name === "upload_files" || c.name === "move_ingested")
      .map((c) => c.name);
    expect(steps).toEqual(["upload_files", "upload_files", "move_ingested"]);
    expect(core.ledger.a?.get("IMG_0.jpg")).toEqual(["IMG_0.jpg", 4000, 900, "uploaded"]);
  });
});
