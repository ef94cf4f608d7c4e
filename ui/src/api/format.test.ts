import { describe, expect, it } from "vitest";
import {
  baseName,
  contentTypeFor,
  dirOf,
  formatBytes,
  shortPathsIn,
  stemOf,
  timeAgo,
} from "./format";
import { normalizeTier, TIER_IDS, tierLimitText } from "./tiers";

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "2 KB"],
    [1_048_575, "1024 KB"],
    [1_048_576, "1.0 MB"],
    [1_310_720, "1.3 MB"],
    [1_073_741_823, "1024.0 MB"],
    [1_073_741_824, "1.00 GB"],
  ])("%d bytes read %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});

describe("timeAgo", () => {
  const now = Date.UTC(2026, 5, 15, 12, 0, 0);
  it.each([
    [null, "never"],
    [0, "never"],
    [now - 59_000, "just now"],
    [now + 5_000, "just now"],
    [now - 60_000, "1 min ago"],
    [now - 61 * 60_000, "1 h ago"],
    [now - 23 * 3_600_000 - 59 * 60_000, "23 h ago"],
  ])("%s reads %s", (ms, text) => {
    expect(timeAgo(ms, now)).toBe(text);
  });

  // Day 14 and month 6 tell the parts apart, whatever order the locale gives them.
  it("gives the date alone, in numbers, from one day on", () => {
    const then = new Date(2026, 5, 14, 9, 30).getTime();
    const text = timeAgo(then, then + 25 * 3_600_000);
    expect(text).toMatch(/^[\d\s./-]+$/);
    expect((text.match(/\d+/g) ?? []).map(Number).sort((a, b) => a - b)).toEqual([6, 14, 2026]);
    expect(timeAgo(then, then + 30 * 86_400_000)).toBe(text);
  });
});

describe("tiers", () => {
  it("give their limit texts in order", () => {
    expect(TIER_IDS.map(tierLimitText)).toEqual(["≤ 600 KB", "≤ 2.5 MB", "≤ 10 MB", "no limit"]);
  });

  it.each([
    ["high", "high_resolution"],
    ["hi_res", "high_resolution"],
    ["maximum", "maximum"],
    ["original", "original"],
    ["max", "standard"],
    ["originals", "standard"],
    ["Maximum", "standard"],
    [undefined, "standard"],
  ])("read %s as %s", (value, tier) => {
    expect(normalizeTier(value)).toBe(tier);
  });
});

describe("names and paths", () => {
  it.each([
    ["IMG_1.HEIF", "image/heic"],
    ["a.jpeg", "image/jpeg"],
    ["raw.nef", "application/octet-stream"],
    ["png", "image/png"],
    ["a.constructor", "application/octet-stream"],
  ])("%s has content type %s", (name, type) => {
    expect(contentTypeFor(name)).toBe(type);
  });

  it("cut paths into pieces", () => {
    expect(baseName("C:\\shoot/day1\\a.jpg")).toBe("a.jpg");
    expect(baseName("a.jpg")).toBe("a.jpg");
    expect(stemOf("a.b.jpg")).toBe("a.b");
    expect(stemOf(".hidden")).toBe(".hidden");
    expect(dirOf("a/b/c.jpg")).toBe("a/b");
    expect(dirOf("c.jpg")).toBeNull();
    expect(dirOf("/c.jpg")).toBeNull();
    expect(dirOf("a\\b.jpg")).toBeNull();
  });
});

describe("shortPathsIn", () => {
  it.each([
    [
      "error · stat /Volumes/EOS_CARD/DCIM/100CANON/IMG_0001.CR3: No such file or directory",
      "error · stat /Volumes/…/100CANON/IMG_0001.CR3: No such file or directory",
    ],
    [
      "copy /Users/ana/Pictures/2026/home/shoot/IMG_1.jpg → /Users/ana/Pictures/2026/home/shoot/Kestrune-success/IMG_1.jpg: File exists",
      "copy /Users/…/shoot/IMG_1.jpg → /Users/…/Kestrune-success/IMG_1.jpg: File exists",
    ],
    // Blanks inside a path, and a path at the very end.
    [
      "error · compress /Users/ana/Pictures/My Shoots/Day one/IMG 7.jpg",
      "error · compress /Users/…/Day one/IMG 7.jpg",
    ],
    // Short paths, and texts without a path, stay as they are.
    ["error · read /a/b/c/d.jpg: x", "error · read /a/b/c/d.jpg: x"],
    ["storage_full: the event is full", "storage_full: the event is full"],
    [
      "error · a/very/long/relative/path/that/is/not/absolute/at/all.jpg: x",
      "error · a/very/long/relative/path/that/is/not/absolute/at/all.jpg: x",
    ],
  ])("%s", (text, shown) => {
    expect(shortPathsIn(text)).toBe(shown);
  });
});
