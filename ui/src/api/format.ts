// Tier tables and the small formatting and path helpers shared by the engine and the views.

export const TIER_IDS = ["standard", "high_resolution", "maximum", "original"] as const;
export type TierId = (typeof TIER_IDS)[number];

export const TIER_LABELS: Record<TierId, string> = {
  standard: "Standard",
  high_resolution: "High Resolution",
  maximum: "Maximum",
  original: "Original",
};

/** Accepted size per tier in bytes; null for no limit. */
export const TIER_LIMITS: Record<TierId, number | null> = {
  standard: 600 * 1024,
  high_resolution: 2.5 * 1024 * 1024,
  maximum: 10 * 1024 * 1024,
  original: null,
};

export const DEFAULT_TIER: TierId = "standard";

function trimPointZero(text: string): string {
  return text.endsWith(".0") ? text.slice(0, -2) : text;
}

export function tierLimitText(tier: TierId): string {
  const limit = TIER_LIMITS[tier];
  if (limit === null) return "no limit";
  if (limit < 1_048_576) return `≤ ${Math.round(limit / 1024)} KB`;
  return `≤ ${trimPointZero((Math.round((limit / 1_048_576) * 10) / 10).toFixed(1))} MB`;
}

/** A stored quality value as a tier id for display. */
export function normalizeTier(value: string | null | undefined): TierId {
  if (value === "high" || value === "hi_res") return "high_resolution";
  if ((TIER_IDS as readonly string[]).includes(value ?? "")) return value as TierId;
  return "standard";
}

export function formatBytes(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1_048_576) return `${Math.round(bytes / 1024)} KB`;
  if (bytes < 1_073_741_824) return `${(Math.round((bytes / 1_048_576) * 10) / 10).toFixed(1)} MB`;
  return `${(Math.round((bytes / 1_073_741_824) * 100) / 100).toFixed(2)} GB`;
}

const MINUTE = 60_000;
const HOUR = 3_600_000;
const DAY = 86_400_000;

export function timeAgo(ms: number | null | undefined, now: number = Date.now()): string {
  if (ms === null || ms === undefined || ms === 0) return "never";
  const d = now - ms;
  if (d < MINUTE) return "just now";
  if (d < HOUR) return `${Math.floor(d / MINUTE)} min ago`;
  if (d < DAY) return `${Math.floor(d / HOUR)} h ago`;
  return new Date(ms).toLocaleDateString();
}

const CONTENT_TYPES: Record<string, string> = {
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  png: "image/png",
  webp: "image/webp",
  heic: "image/heic",
  heif: "image/heic",
  tif: "image/tiff",
  tiff: "image/tiff",
  avif: "image/avif",
  gif: "image/gif",
  bmp: "image/bmp",
};

export function contentTypeFor(name: string): string {
  const dot = name.lastIndexOf(".");
  const ext = (dot < 0 ? name : name.slice(dot + 1)).toLowerCase();
  return Object.hasOwn(CONTENT_TYPES, ext) ? CONTENT_TYPES[ext] : "application/octet-stream";
}

export function baseName(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut < 0 ? path : path.slice(cut + 1);
}

export function stemOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

export function dirOf(relPath: string): string | null {
  const slash = relPath.lastIndexOf("/");
  return slash > 0 ? relPath.slice(0, slash) : null;
}
