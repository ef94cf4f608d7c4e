import { describe, expect, it } from "vitest";

import {
  baseName,
  contentTypeFor,
  dirOf,
  formatBytes,
  normalizeTier,
  stemOf,
  tierLimitText,
  timeAgo,
  TIER_IDS,
} from "./format";

describe("tier tables", () => {
  it("shows each limit as the views do", () => {
    expect(TIER_IDS.map(tierLimitText)).toEqual(["≤ 600 KB", "≤ 2.5 MB", "≤ 10 MB", "no limit"]);
  });
  it.each([
    ["high", "high_resolution"],
    ["hi_res", "high_resolution"],
    ["maximum", "maximum"],
    ["original", "original"],
    ["max", "standard"],
    ["originals", "standard"],
    [null, "standard"],
    ["", "standard"],
  ])("normalizeTier(%j) = %s", (input, want) => {
    expect(normalizeTier(input)).toBe(want);
  });
});

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1_048_575, "1024 KB"],
    [1_048_576, "1.0 MB"],
    [1_572_864, "1.5 MB"],
    [1_073_741_823, "1024.0 MB"],
    [1_073_741_824, "1.00 GB"],
  ])("%d → %s", (n, want) => {
    expect(formatBytes(n)).toBe(want);
  });
});

describe("timeAgo", () => {
  const now = 1_800_000_000_000;
  it.each([
    [null, "never"],
    [0, "never"],
    [now - 59_000, "just now"],
    [now + 5_000, "just now"],
    [now - 61 * 60_000, "1 h ago"],
    [now - 5 * 60_000, "5 min ago"],
  ])("%j → %s", (ms, want) => {
    expect(timeAgo(ms, now)).toBe(want);
  });
  it("gives the date alone after a day", () => {
    const then = now - 25 * 3_600_000;
    expect(timeAgo(then, now)).toBe(new Date(then).toLocaleDateString());
  });
});

describe("path helpers", () => {
  it.each([
    ["a.HEIF", "image/heic"],
    ["a.nef", "application/octet-stream"],
    ["jpg", "image/jpeg"],
    ["x.tar.png", "image/png"],
  ])("contentTypeFor(%s) = %s", (name, want) => {
    expect(contentTypeFor(name)).toBe(want);
  });
  it("cuts paths into pieces", () => {
    expect(baseName("/a/b\\c.jpg")).toBe("c.jpg");
    expect(baseName("c:\\x/y")).toBe("y");
    expect(baseName("plain")).toBe("plain");
    expect(stemOf("IMG_1.jpg")).toBe("IMG_1");
    expect(stemOf(".hidden")).toBe(".hidden");
    expect(stemOf("noext")).toBe("noext");
    expect(dirOf("a/b/c.jpg")).toBe("a/b");
    expect(dirOf("c.jpg")).toBeNull();
    expect(dirOf("/c.jpg")).toBeNull();
  });
});
