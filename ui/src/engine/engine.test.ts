import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { Engine, WATCH_PERIOD_MS } from "./engine";
import { FakeCore, link, pendingFiles } from "./fakeCore";
import type { Pending, ServiceAuth } from "./types";
import { gate } from "../test/gate";
import { settle } from "../test/settle";

describe("engine", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  async function started(core: FakeCore) {
    const engine = new Engine(core.env());
    await engine.start();
    await settle();
    return engine;
  }

  it("publishes the account, read again when the settings change, kept as it was otherwise", async () => {
    const core = new FakeCore();
    core.token = null;
    let userName: string | null = null;
    const env = core.env();
    const engine = new Engine({ ...env, settings: () => ({ ...env.settings(), userName }) });
    await engine.start();
    await settle();
    const before = engine.getSnapshot().account;
    expect(before).toEqual({ baseUrl: "http://svc", token: null, userName: null });
    engine.clearLog();
    expect(engine.getSnapshot().account).toBe(before);
    core.token = "tok";
    userName = "Ana";
    engine.settingsChanged();
    const after = engine.getSnapshot();
    expect(after.account).toEqual({ baseUrl: "http://svc", token: "tok", userName: "Ana" });
    expect(after.signedIn).toBe(true);
    engine.tearDown();
  });

  it("starts signed out: scans and stamps every active folder, runs no watch", async () => {
    const core = new FakeCore();
    core.token = null;
    core.running = ["stale"];
    core.links = [link("a"), link("b", { active: false }), link("c")];
    core.pending = { a: pendingFiles("a", 2), c: [] };
    const engine = await started(core);
    const snap = engine.getSnapshot();
    expect(snap.signedIn).toBe(false);
    expect(snap.eventsError).toBe("Sign in to load your events.");
    expect(core.running).toEqual([]);
    expect(core.named("scan_folder").map((c) => c.args[0])).toEqual(["a", "c"]);
    expect(core.links.map((l) => l.last_sync_ms)).toEqual([1, null, 1]);
    const lines = snap.log.map((l) => l.status).reverse();
    expect(lines).toEqual(["2 file(s) to send", "waiting — sign in to upload", "up to date"]);
    engine.tearDown();
  });

  it("starts signed in: lists events, starts watches, and rechecks them every period", async () => {
    const core = new FakeCore();
    core.links = [link("a"), link("b")];
    core.events = [{ id: "e1", title: "Wedding", date: null, status: null, role: null }];
    core.startFailures.b = "watch /shoots/b: No space left on device";
    const engine = await started(core);
    expect(engine.getSnapshot().events).toEqual(core.events);
    expect(engine.getSnapshot().live).toEqual(["a"]);
    expect(core.named("start_watch")[0]?.args).toEqual(["a", "/shoots/a", 2000]);
    await vi.advanceTimersByTimeAsync(WATCH_PERIOD_MS);
    const errs = engine.getSnapshot().log.filter((l) => l.kind === "err");
    expect(errs.map((l) => l.status)).toEqual([
      "watch /shoots/b: No space left on device",
      "watch /shoots/b: No space left on device",
    ]);
    engine.tearDown();
    await settle();
    expect(core.named("stop_all_watches")).toHaveLength(1);
  });

  it("queues announced files and drains them", async () => {
    const core = new FakeCore();
    core.links = [link("a")];
    const engine = await started(core);
    core.handlers.get("watcher://file-ready")?.({
      link_id: "a",
      path: "/shoots/a/x.jpg",
      rel_path: "x.jpg",
      size: 5,
      mtime_ms: 9,
    });
    await vi.runOnlyPendingTimersAsync();
    await settle();
    expect(core.named("ledger_mark")[0]?.args).toEqual(["a", [["x.jpg", 5, 9, "uploaded"]]]);
    engine.tearDown();
  });

  it("drops a malformed announcement with a warning and queues the next good one", async () => {
    const core = new FakeCore();
    core.links = [link("a")];
    const engine = await started(core);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const good = { link_id: "a", path: "/shoots/a/x.jpg", rel_path: "x.jpg", size: 5, mtime_ms: 9 };
    const announce = core.handlers.get("watcher://file-ready");
    announce?.({ ...good, rel_path: "y.jpg", size: "6" });
    announce?.(null);
    announce?.(good);
    await vi.runOnlyPendingTimersAsync();
    await settle();
    expect(core.named("compress_tier").map((c) => c.args[0])).toEqual(["/shoots/a/x.jpg"]);
    expect(core.named("ledger_mark").flatMap((c) => c.args[1])).toEqual([
      ["x.jpg", 5, 9, "uploaded"],
    ]);
    expect(warn.mock.calls.map((c): unknown => c[0])).toEqual([
      "watcher://file-ready dropped: size is not a number",
      "watcher://file-ready dropped: not an object",
    ]);
    warn.mockRestore();
    engine.tearDown();
  });

  it("pauses with held files and resumes with a rescan", async () => {
    const core = new FakeCore();
    core.token = null;
    core.links = [link("a")];
    core.pending = { a: pendingFiles("a", 12) };
    const engine = await started(core);
    await engine.patchLink("a", { active: false });
    expect(engine.getSnapshot().log[0]?.status).toBe("paused — 12 file(s) held");
    await engine.syncNow("a");
    expect(engine.getSnapshot().log[0]?.status).toBe("paused — resume to sync");
    await engine.patchLink("a", { active: true });
    expect(engine.getSnapshot().stats.a?.queued).toBe(12);
    await engine.patchLink("a", { active: false });
    await engine.patchLink("a", { active: false });
    expect(engine.getSnapshot().log[0]?.status).toBe("paused");
    engine.tearDown();
  });

  it("counts what a rescan offers but queues only what is new", async () => {
    const core = new FakeCore();
    core.token = null;
    core.links = [link("a")];
    core.pending = { a: pendingFiles("a", 2) };
    const engine = await started(core);
    core.pending = { a: pendingFiles("a", 5) };
    await engine.syncNow("a");
    expect(engine.getSnapshot().log.some((l) => l.status === "5 file(s) to send")).toBe(true);
    expect(engine.getSnapshot().stats.a?.queued).toBe(5);
    engine.tearDown();
  });

  it("creates events once and refuses while signed out", async () => {
    const core = new FakeCore();
    core.events = [{ id: "Gala", title: "Gala", date: null, status: null, role: null }];
    const engine = await started(core);
    await engine.createEvent({ title: "Gala" });
    await engine.createEvent({ title: "Ball" });
    expect(engine.getSnapshot().events.map((e) => e.id)).toEqual(["Ball", "Gala"]);
    core.token = null;
    const before = core.calls.length;
    await expect(engine.createEvent({ title: "X" })).rejects.toThrow(
      "Sign in from Settings first.",
    );
    expect(core.calls.length).toBe(before);
    engine.tearDown();
  });

  it("keeps events made while a list was asked ahead of it, newest first, until a newer list", async () => {
    const core = new FakeCore();
    const old = { id: "Old", title: "Old", date: null, status: null, role: null };
    core.events = [old];
    const engine = await started(core);
    const listing = gate(core.listEvents, 1);
    core.listEvents = listing.call;
    const slow = engine.refreshEvents();
    await engine.createEvent({ title: "Gala" });
    await engine.createEvent({ title: "Ball" });
    listing.release();
    await slow;
    expect(engine.getSnapshot().events.map((e) => e.id)).toEqual(["Ball", "Gala", "Old"]);
    // A list asked after they were made speaks for them (here: they are gone again).
    await engine.refreshEvents();
    expect(engine.getSnapshot().events.map((e) => e.id)).toEqual(["Old"]);
    engine.tearDown();
  });

  it("drops a folder silently and links it again afresh", async () => {
    const core = new FakeCore();
    core.token = null;
    core.links = [link("a", { path: "/shoots/a" })];
    core.pending = { a: pendingFiles("a", 3) };
    const engine = await started(core);
    const lines = engine.getSnapshot().log.length;
    await engine.dropFolder("a");
    expect(engine.getSnapshot().log.length).toBe(lines);
    expect(engine.getSnapshot().links).toEqual([]);
    expect(engine.getSnapshot().stats.a?.queued).toBe(0);
    await engine.addFolder("/shoots/a", { id: "e", title: "Gala" }, "maximum");
    const snap = engine.getSnapshot();
    expect(snap.log.map((l) => l.status)).toContain("linked to Gala");
    expect(snap.stats.a?.queued).toBe(3);
    core.token = "tok";
    engine.settingsChanged();
    await vi.runOnlyPendingTimersAsync();
    await settle();
    expect(core.named("ledger_mark")).toHaveLength(1);
    expect(core.named("compress_tier").every((c) => c.args[1] === "maximum")).toBe(true);
    engine.tearDown();
  });

  it("offers a removed link's in-work photo again once the folder is linked again", async () => {
    const core = new FakeCore();
    core.links = [link("a", { file_originals: true })];
    core.pending = { a: pendingFiles("a", 1) };
    const compressing = gate(core.compressTier, 1);
    core.compressTier = compressing.call;
    const engine = await started(core);
    expect(core.named("compress_tier")).toHaveLength(1);
    await engine.dropFolder("a");
    compressing.release();
    await settle();
    // Sent to the old event, but neither recorded nor filed: the photo stays to be offered.
    expect(core.named("upload_files").map((c) => c.args[1])).toEqual(["ev-a"]);
    expect(core.named("ledger_mark")).toEqual([]);
    expect(core.named("move_ingested")).toEqual([]);
    await engine.addFolder("/shoots/a", { id: "ev-new", title: "Ball" }, "standard");
    await settle();
    expect(core.named("upload_files").map((c) => c.args[1])).toEqual(["ev-a", "ev-new"]);
    expect(core.ledger.a?.get("IMG_0.jpg")?.[3]).toBe("uploaded");
    engine.tearDown();
  });

  it("keeps only the latest answer of overlapping event and link requests", async () => {
    const core = new FakeCore();
    core.links = [link("a")];
    core.events = [{ id: "old", title: "Old account", date: null, status: null, role: null }];
    const engine = await started(core);
    // list_events started signed in, answered after a sign-out.
    const listingEvents = gate(core.listEvents, 1);
    core.listEvents = listingEvents.call;
    const slow = engine.refreshEvents();
    core.token = null;
    engine.settingsChanged();
    await engine.refreshEvents();
    listingEvents.release();
    await slow;
    expect(engine.getSnapshot().events).toEqual([]);
    expect(engine.getSnapshot().eventsError).toBe("Sign in to load your events.");
    expect(engine.getSnapshot().loadingEvents).toBe(false);

    // An older list_links (before the pause) answers after the newer one.
    core.token = "tok";
    engine.settingsChanged();
    await settle();
    const listingLinks = gate(core.listLinks);
    core.listLinks = listingLinks.call;
    const older = engine.reloadLinks();
    core.links = [link("a", { active: false })];
    const newer = engine.reloadLinks();
    listingLinks.release(1);
    await newer;
    listingLinks.release(0);
    await older;
    expect(engine.getSnapshot().links.map((l) => l.active)).toEqual([false]);
    const starts = core.named("start_watch").length;
    await vi.advanceTimersByTimeAsync(WATCH_PERIOD_MS);
    expect(core.named("start_watch")).toHaveLength(starts);
    expect(core.running).toEqual([]);
    engine.tearDown();
  });

  describe.each([
    {
      what: "a resumed folder",
      links: [link("a", { active: false }), link("b")],
      act: (engine: Engine) => engine.patchLink("a", { active: true }),
      target: "a",
    },
    {
      what: "a newly linked folder",
      links: [link("b")],
      act: (engine: Engine) =>
        engine.addFolder("/shoots/a", { id: "ev-a", title: "Gala" }, "standard"),
      target: "a",
    },
  ])("$what, while a rescan of another folder reads the links", ({ links, act, target }) => {
    it.each([
      ["Sync now", (engine: Engine) => engine.syncNow("b")],
      ["Sync all now", (engine: Engine) => engine.syncAll()],
    ])("is watched and rescanned at once beside %s", async (_, other) => {
      const core = new FakeCore();
      core.links = links.map((l) => ({ ...l }));
      core.pending = { [target]: pendingFiles(target, 3) };
      const engine = await started(core);
      // Each answer of list_links is the store as it was when asked.
      const listing = gate(core.listLinks);
      core.listLinks = listing.call;
      const mine = act(engine);
      await settle();
      expect(listing.count).toBe(1);
      const theirs = other(engine);
      await settle();
      expect(listing.count).toBe(2);
      // The older request is answered first; the newer one after.
      listing.open();
      listing.release(0);
      await settle();
      listing.release(1);
      await Promise.all([mine, theirs]);
      await vi.runOnlyPendingTimersAsync();
      await settle();
      const lines = engine.getSnapshot().log.map((l) => l.status);
      expect(lines).not.toContain("paused — resume to sync");
      expect(core.named("start_watch").map((c) => c.args[0])).toContain(target);
      expect(core.named("scan_folder").map((c) => c.args[0])).toContain(target);
      expect(engine.getSnapshot().stats[target]?.uploaded).toBe(3);
      engine.tearDown();
    });
  });

  it("catches up on a sign-in: rescans the active folders one after another", async () => {
    const core = new FakeCore();
    core.token = null;
    core.links = [link("a"), link("b", { active: false }), link("c")];
    const engine = await started(core);
    expect(core.named("scan_folder")).toHaveLength(2);
    // Photos arrived while signed out, unwatched.
    core.pending = { a: pendingFiles("a", 2), c: pendingFiles("c", 1) };
    const scanning = gate(core.scanFolder);
    core.scanFolder = scanning.call;
    core.token = "tok";
    engine.settingsChanged();
    await vi.runOnlyPendingTimersAsync();
    await settle();
    // One at a time: the next folder is asked only once the one before has answered.
    expect(scanning.count).toBe(1);
    scanning.open();
    scanning.release(0);
    await vi.runOnlyPendingTimersAsync();
    await settle();
    expect(core.named("scan_folder").map((c) => c.args[0])).toEqual(["a", "c", "a", "c"]);
    expect(engine.getSnapshot().stats.a?.uploaded).toBe(2);
    expect(engine.getSnapshot().stats.c?.uploaded).toBe(1);
    // Another change of the settings while signed in rescans nothing.
    engine.settingsChanged();
    await settle();
    expect(core.named("scan_folder")).toHaveLength(4);
    engine.tearDown();
  });

  it("watches before it catches up on a sign-in, so no photo lands unseen", async () => {
    const core = new FakeCore();
    core.token = null;
    core.links = [link("a"), link("c")];
    const engine = await started(core);
    // Each folder gets a photo just after its rescan has looked, well before the next pass.
    const scan = core.scanFolder;
    core.scanFolder = async (linkId) => {
      const found = await scan(linkId);
      core.land(linkId, pendingFiles(linkId, 1, 7)[0] as Pending);
      return found;
    };
    core.token = "tok";
    engine.settingsChanged();
    await settle();
    const sent = core.named("compress_tier").map((c) => c.args[0]);
    expect(sent).toEqual(["/shoots/a/IMG_7.jpg", "/shoots/c/IMG_7.jpg"]);
    expect(core.named("start_watch")).toHaveLength(2);
    expect(engine.getSnapshot().stats.c?.uploaded).toBe(1);
    engine.tearDown();
  });

  it("uploads on the new account's session after a change of account", async () => {
    const core = new FakeCore();
    core.links = [link("a")];
    core.pending = { a: pendingFiles("a", 1) };
    const engine = await started(core);
    await vi.runOnlyPendingTimersAsync();
    await settle();
    core.token = null;
    engine.settingsChanged();
    core.token = "tok-2";
    core.pending = { a: pendingFiles("a", 1, 1) };
    engine.settingsChanged();
    await vi.runOnlyPendingTimersAsync();
    await settle();
    const uploads = core
      .named("upload_files")
      .map((c) => [(c.args[0] as ServiceAuth).token, c.args[2]]);
    expect(uploads).toEqual([
      ["tok", "session-1"],
      ["tok-2", "session-2"],
    ]);
    engine.tearDown();
  });
});

describe("engine: what a folder has finished is not sent again", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  /** Holds derivations of the paths that `which` picks until released. */
  function holdCompress(core: FakeCore, which: (src: string) => boolean) {
    const real = core.compressTier;
    const held = gate(real);
    core.compressTier = (src, tier) => (which(src) ? held.call(src, tier) : real(src, tier));
    return { count: () => held.count, release: () => held.release() };
  }

  const sentTwice = (core: FakeCore) => {
    const paths = core.named("compress_tier").map((c) => c.args[0]);
    return paths.filter((p, i) => paths.indexOf(p) !== i);
  };

  it.each([
    [
      "a pause and a resume",
      async (engine: Engine) => {
        await engine.patchLink("a", { active: false });
        await engine.patchLink("a", { active: true });
      },
    ],
    ["Sync now during the drain", (engine: Engine) => engine.syncNow("a")],
  ])("writes the rows before %s rescans", async (_, act) => {
    const core = new FakeCore();
    core.links = [link("a")];
    core.pending = { a: pendingFiles("a", 6) };
    const slow = holdCompress(core, (src) => src.endsWith("IMG_3.jpg"));
    const engine = new Engine(core.env());
    await engine.start();
    await settle();
    expect(slow.count()).toBe(1);
    await act(engine);
    // The three finished files are in the ledger before the rescan reads it.
    expect(core.ledger.a?.size).toBe(3);
    slow.release();
    await settle();
    expect(sentTwice(core)).toEqual([]);
    expect(engine.getSnapshot().stats.a).toMatchObject({ uploaded: 6, duplicate: 0 });
    engine.tearDown();
  });

  it("writes every link's rows when the window closes, and on tear-down", async () => {
    const core = new FakeCore();
    core.links = [link("a"), link("b")];
    core.pending = { a: pendingFiles("a", 2), b: pendingFiles("b", 2) };
    const slow = holdCompress(core, (src) => src.endsWith("b/IMG_1.jpg"));
    let closing: (() => Promise<void>) | null = null;
    const env = core.env();
    const engine = new Engine({
      ...env,
      beforeClose: (flush) => {
        closing = flush;
        return () => (closing = null);
      },
    });
    await engine.start();
    await settle();
    expect(slow.count()).toBe(1);
    expect(core.named("ledger_mark")).toEqual([]);
    await (closing as unknown as () => Promise<void>)();
    expect(core.ledger.a?.size).toBe(2);
    expect(core.ledger.b?.size).toBe(1);
    slow.release();
    await settle();
    engine.tearDown();
    expect(closing).toBeNull();
  });

  it("queues nothing of a removed folder whose rescan answers during the removal", async () => {
    const core = new FakeCore();
    core.links = [link("a")];
    const engine = new Engine(core.env());
    await engine.start();
    await settle();
    core.pending = { a: pendingFiles("a", 2) };
    let answerScan = () => {};
    const scan = core.scanFolder;
    core.scanFolder = (linkId) =>
      new Promise((resolve) => (answerScan = () => resolve(scan(linkId))));
    const syncing = engine.syncNow("a");
    await settle();
    let answerList = () => {};
    const list = core.listLinks;
    core.listLinks = () => new Promise((resolve) => (answerList = () => resolve(list())));
    const dropping = engine.dropFolder("a");
    await settle();
    expect(core.named("remove_link")).toHaveLength(1);
    answerScan();
    await settle();
    answerList();
    await Promise.all([syncing, dropping]);
    await settle();
    expect(core.named("compress_tier")).toEqual([]);
    expect(core.named("upload_files")).toEqual([]);
    engine.tearDown();
  });

  it("keeps an event made by an account that left out of every later list", async () => {
    const core = new FakeCore();
    const engine = new Engine(core.env());
    await engine.start();
    await settle();
    let answer = () => {};
    const create = core.createEvent;
    core.createEvent = (auth, request) =>
      new Promise((resolve) => (answer = () => resolve(create(auth, request))));
    const creating = engine.createEvent({ title: "Gala" });
    await settle();
    core.token = null;
    engine.settingsChanged();
    await engine.refreshEvents();
    answer();
    await creating;
    expect(engine.getSnapshot().events).toEqual([]);
    core.token = "tok-2";
    engine.settingsChanged();
    await engine.refreshEvents();
    expect(engine.getSnapshot().events).toEqual([]);
    engine.tearDown();
  });
});
