import { describe, expect, it } from "vitest";

import { decodeFileReady } from "./fileReady";

const good = { link_id: "a", path: "/shoots/a/x.jpg", rel_path: "x.jpg", size: 5, mtime_ms: 9 };

describe("decodeFileReady", () => {
  it("keeps the five fields and leaves any others behind", () => {
    expect(decodeFileReady({ ...good, extra: true })).toEqual({ ok: true, value: good });
  });

  it.each([
    [null, "not an object"],
    ["x.jpg", "not an object"],
    [[good], "not an object"],
    [{ ...good, link_id: undefined }, "link_id is not a text"],
    [{ ...good, path: 7 }, "path is not a text"],
    [{ ...good, rel_path: null }, "rel_path is not a text"],
    [{ ...good, size: "5" }, "size is not a number"],
    [{ ...good, mtime_ms: undefined }, "mtime_ms is not a number"],
    [{ ...good, size: Number.NaN }, "size is not a number"],
  ])("refuses %j: %s", (payload, error) => {
    expect(decodeFileReady(payload)).toEqual({ ok: false, error });
  });
});
