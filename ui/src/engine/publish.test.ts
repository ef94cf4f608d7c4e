import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { Engine, PUBLISH_EVERY_MS } from "./engine";
import { FakeCore, link } from "./fakeCore";
import { SnapshotStore } from "./store";

async function flush() {
  for (let i = 0; i < 50; i++) await Promise.resolve();
}

class Counter extends SnapshotStore<number> {
  constructor() {
    super(0, 100);
  }
  soon(n: number) {
    this.replaceSoon(n);
  }
  now(n: number) {
    this.replace(n);
  }
}

describe("publishing at a human rate", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("tells a stream of changes at once, then once per window with the latest; at once on demand", () => {
    const store = new Counter();
    const told: number[] = [];
    store.subscribe(() => told.push(store.getSnapshot()));
    for (let n = 1; n <= 50; n++) store.soon(n);
    expect(told).toEqual([1]);
    expect(store.getSnapshot()).toBe(50);
    vi.advanceTimersByTime(100);
    expect(told).toEqual([1, 50]);
    vi.advanceTimersByTime(100);
    expect(told).toEqual([1, 50]);
    store.soon(51);
    store.now(52);
    expect(told).toEqual([1, 50, 51, 52]);
    vi.advanceTimersByTime(1000);
    expect(told).toEqual([1, 50, 51, 52]);
  });

  it("draws a burst of announcements once, not once per photo", async () => {
    const core = new FakeCore();
    core.links = [link("a")];
    // The drain waits on the first derivation while the burst arrives.
    let derive: () => void = () => undefined;
    const compress = core.compressTier;
    core.compressTier = (src, tier) =>
      new Promise((resolve) => (derive = () => resolve(compress(src, tier))));
    const engine = new Engine(core.env());
    await engine.start();
    await flush();
    vi.advanceTimersByTime(PUBLISH_EVERY_MS);
    let told = 0;
    engine.subscribe(() => (told += 1));
    const announce = core.handlers.get("watcher://file-ready");
    for (let i = 0; i < 2000; i++) {
      announce?.({
        link_id: "a",
        path: `/shoots/a/P_${i}.jpg`,
        rel_path: `P_${i}.jpg`,
        size: 1,
        mtime_ms: 2,
      });
    }
    await flush();
    expect(engine.getSnapshot().stats.a?.queued).toBe(2000);
    expect(told).toBeLessThanOrEqual(1);
    vi.advanceTimersByTime(PUBLISH_EVERY_MS);
    expect(told).toBeLessThanOrEqual(2);
    expect(engine.getSnapshot().log[0]?.status).toBe("compressing…");
    derive();
    engine.tearDown();
  });
});
