import { describe, expect, it } from "vitest";

import { BatchFailure, compressAndUploadBatch } from "./batch";
import type { BatchStep } from "./batch";
import { FakeCore } from "./fakeCore";

function items(n: number) {
  return Array.from({ length: n }, (_, i) => ({
    srcPath: `/p/IMG_${i}.jpg`,
    relPath: `IMG_${i}.jpg`,
  }));
}

describe("compressAndUploadBatch", () => {
  it("opens one session and uploads in slices of 500", async () => {
    const core = new FakeCore();
    const results = await compressAndUploadBatch(core, {
      base: "b",
      token: "t",
      eventId: "e",
      items: items(1200),
      tier: "maximum",
      upload: true,
      onStep: () => undefined,
    });
    expect(core.named("create_session").map((c) => c.args)).toEqual([
      [{ base: "b", token: "t" }, "e", 1200, 1200 * 512_000],
    ]);
    const slices = core.named("upload_files").map((c) => (c.args[3] as unknown[]).length);
    expect(slices).toEqual([500, 500, 200]);
    expect(results).toHaveLength(1200);
    const first = (
      core.named("upload_files")[0]?.args[3] as { folder_path: unknown; upload_quality: string }[]
    )[0];
    expect(first).toMatchObject({ folder_path: null, upload_quality: "maximum" });
  });

  it("never opens a session when nothing compressed or when only compressing", async () => {
    const core = new FakeCore();
    const steps: BatchStep["step"][] = [];
    for (const i of items(2)) core.compressFailures[i.srcPath] = "decode: bad";
    await compressAndUploadBatch(core, {
      base: "b",
      token: "t",
      eventId: "e",
      items: items(2),
      tier: "standard",
      upload: true,
      onStep: (_, s) => steps.push(s.step),
    });
    expect(steps).toEqual(["compressing", "error", "compressing", "error"]);
    const local = new FakeCore();
    await compressAndUploadBatch(local, {
      base: "b",
      token: "",
      eventId: "",
      items: items(2),
      tier: "standard",
      upload: false,
      onStep: () => undefined,
    });
    expect(core.named("create_session")).toEqual([]);
    expect(local.named("create_session")).toEqual([]);
  });

  it("hands back the results gathered before a failing slice", async () => {
    const core = new FakeCore();
    core.uploadReplies["IMG_500.jpg"] = "complete batch: network: Connection refused";
    const run = compressAndUploadBatch(core, {
      base: "b",
      token: "t",
      eventId: "e",
      items: items(600),
      tier: "standard",
      upload: true,
      onStep: () => undefined,
    });
    await expect(run).rejects.toBeInstanceOf(BatchFailure);
    const failure = (await run.catch((e: unknown) => e)) as BatchFailure;
    expect(failure.results).toHaveLength(500);
    expect(failure.text).toBe("complete batch: network: Connection refused");
  });
});
