// The payload of "watcher://file-ready" as the page takes it. It arrives from the bridge as
// plain JSON that no type check has seen, so each field is checked before the engine queues
// the file: a malformed announcement is refused here rather than queued with a broken key.
import type { FileReady } from "./records";

export type Decoded<T> = { ok: true; value: T } | { ok: false; error: string };

const TEXT_FIELDS = ["link_id", "path", "rel_path"] as const;
const NUMBER_FIELDS = ["size", "mtime_ms"] as const;

/**
 * The announcement's five fields (any others left behind), or the first fault found: "not an
 * object", or the name of a field that is missing or of the wrong type.
 */
export function decodeFileReady(payload: unknown): Decoded<FileReady> {
  if (typeof payload !== "object" || payload === null || Array.isArray(payload)) {
    return { ok: false, error: "not an object" };
  }
  const record = payload as Record<string, unknown>;
  for (const key of TEXT_FIELDS) {
    if (typeof record[key] !== "string") return { ok: false, error: `${key} is not a text` };
  }
  for (const key of NUMBER_FIELDS) {
    const value = record[key];
    if (typeof value !== "number" || !Number.isFinite(value)) {
      return { ok: false, error: `${key} is not a number` };
    }
  }
  const { link_id, path, rel_path, size, mtime_ms } = record as unknown as FileReady;
  return { ok: true, value: { link_id, path, rel_path, size, mtime_ms } };
}
