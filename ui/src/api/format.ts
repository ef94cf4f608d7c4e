// Formatting and path helpers shared by the engine and the views.

const KB = 1024;
const MB = 1_048_576;
const GB = 1_073_741_824;

/**
 * Whole KB below 1 MiB, else MB with one decimal (".0" kept). The unit is chosen before
 * rounding, so 1,048,575 bytes read "1024 KB"; halves round up.
 */
export function formatKbOrMb(bytes: number): string {
  if (bytes < MB) return `${Math.round(bytes / KB)} KB`;
  return `${(bytes / MB).toFixed(1)} MB`;
}

/** A size text: bytes below 1 KiB, KB or MB as `formatKbOrMb`, GB with two decimals. */
export function formatBytes(bytes: number): string {
  if (bytes < KB) return `${bytes} B`;
  if (bytes < GB) return formatKbOrMb(bytes);
  return `${(bytes / GB).toFixed(2)} GB`;
}

const MINUTE = 60_000;
const HOUR = 3_600_000;
const DAY = 86_400_000;

/** How long ago `ms` was: "never", "just now", "5 min ago", "3 h ago", or the date alone. */
export function timeAgo(ms: number | null | undefined, now: number = Date.now()): string {
  if (ms === null || ms === undefined || ms === 0) return "never";
  const d = now - ms;
  if (d < MINUTE) return "just now";
  if (d < HOUR) return `${Math.floor(d / MINUTE)} min ago`;
  if (d < DAY) return `${Math.floor(d / HOUR)} h ago`;
  return new Date(ms).toLocaleDateString(undefined, {
    year: "numeric",
    month: "numeric",
    day: "numeric",
  });
}

const CONTENT_TYPES: Readonly<Record<string, string>> = {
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

/** The content type of a file by its extension (the whole name when it has no "."). */
export function contentTypeFor(name: string): string {
  const ext = name.slice(name.lastIndexOf(".") + 1).toLowerCase();
  return Object.hasOwn(CONTENT_TYPES, ext)
    ? (CONTENT_TYPES[ext] as string)
    : "application/octet-stream";
}

/** The text after the last "/" or "\". */
export function baseName(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return path.slice(cut + 1);
}

/** The name without its extension; a name whose only "." is its first character stays whole. */
export function stemOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

/** How many characters of a relative path or name a `client_file_id` keeps, from its end. */
const CLIENT_FILE_ID_LENGTH = 128;

/** A `client_file_id`: the last 128 characters (UTF-16 code units) of `relPath`, or all of it. */
export function clientFileIdOf(relPath: string): string {
  return relPath.slice(-CLIENT_FILE_ID_LENGTH);
}

/** The folder part of a relative path ("/" only), or null when there is none. */
export function dirOf(relPath: string): string | null {
  const slash = relPath.lastIndexOf("/");
  return slash > 0 ? relPath.slice(0, slash) : null;
}

/** Paths in a failure text longer than this are shortened in their middle for display. */
const SHORT_PATH_LENGTH = 40;

/**
 * A failure text for a row, where the cause is what must be read: each absolute path longer
 * than 40 characters keeps its first folder, its parent folder and its own name, with "…" for
 * what lies between ("stat /Volumes/…/100CANON/IMG_0001.CR3: No such file or directory"). A path runs from a "/" at the
 * start or after a blank to the next ": " or " → " or the end; the rest of the text is kept.
 */
export function shortPathsIn(text: string): string {
  return text.replace(/(^|\s)(\/.+?)(?=: | → |$)/g, (_, before: string, path: string) => {
    if (path.length <= SHORT_PATH_LENGTH) return before + path;
    const pieces = path.split("/");
    if (pieces.length < 5) return before + path;
    return `${before}/${pieces[1]}/…/${pieces.slice(-2).join("/")}`;
  });
}
