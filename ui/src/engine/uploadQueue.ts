// The upload queue: carries each queued photo through derivation, upload, the ledger, the
// outcome folders and the link's counters, one file at a time.

import {
  baseName,
  clientFileIdOf,
  contentTypeFor,
  dirOf,
  formatBytes,
  stemOf,
} from "../api/format";
import { failureText } from "../shared/failure";
import type { ActivityLog, LogKind } from "./activityLog";
import type {
  CompressResult,
  EngineEnv,
  FolderLink,
  LedgerRow,
  UpFile,
  UploadStatus,
} from "./types";

export interface QueueItem {
  linkId: string;
  path: string;
  relPath: string;
  size: number;
  mtimeMs: number;
}

export interface LinkStats {
  queued: number;
  uploaded: number;
  duplicate: number;
  errors: number;
}

export const HOLD_CODES = ["storage_full", "upload_forbidden", "uploads_off", "unauthorized"];
export const LEDGER_BATCH = 20;
/**
 * The longest a recorded row waits for its `ledger_mark`: a kill loses at most the rows of the
 * files finished within this time (and the one in work), which a restart derives again.
 */
export const LEDGER_WAIT_MS = 2_000;

const ZERO_STATS: LinkStats = { queued: 0, uploaded: 0, duplicate: 0, errors: 0 };

export function queueKey(linkId: string, relPath: string): string {
  return `${linkId}:${relPath}`;
}

/** True when a failure note starts with a refusal code that stops the link's uploads. */
export function holds(note: string): boolean {
  return HOLD_CODES.some(
    (code) => note.startsWith(code) && !/^[A-Za-z0-9_]/.test(note.slice(code.length)),
  );
}

/** Derives one photo and describes the derivative for upload. */
export async function compressForUpload(
  compressTier: (srcPath: string, tier: string) => Promise<CompressResult>,
  srcPath: string,
  relPath: string,
  tier: string,
): Promise<{ result: CompressResult; file: UpFile }> {
  const result = await compressTier(srcPath, tier);
  const name = baseName(srcPath);
  const original = tier === "original";
  const filename = original ? name : `${stemOf(name)}.jpg`;
  const file: UpFile = {
    client_file_id: clientFileIdOf(relPath),
    path: result.dest_path,
    filename,
    content_type: original ? contentTypeFor(filename) : "image/jpeg",
    sha256: result.sha256,
    size: result.compressed_bytes,
    folder_path: dirOf(relPath),
    upload_quality: tier,
  };
  return { result, file };
}

export class UploadQueue {
  private queue: QueueItem[] = [];
  /** Queue key to the item that holds it, queued or in work. */
  private readonly inFlight = new Map<string, QueueItem>();
  /** The key of the item in work, and a version of it announced meanwhile. */
  private working: string | null = null;
  private readonly newer = new Map<string, QueueItem>();
  private readonly sessionCache = new Map<string, string>();
  private readonly pendingRows = new Map<string, LedgerRow[]>();
  /** Per link: the `ledger_mark` under way (one at a time, so rows land in recorded order). */
  private readonly sending = new Map<string, { rows: LedgerRow[]; done: Promise<void> }>();
  /** Per link: the timer that sends rows that have waited `LEDGER_WAIT_MS`. */
  private readonly rowTimers = new Map<string, ReturnType<typeof setTimeout>>();
  /**
   * Per link: open rescans, and the rows that landed while one was open (the scan may have read
   * the ledger before them).
   */
  private readonly scans = new Map<string, { open: number; landed: LedgerRow[] }>();
  /**
   * Per link id that was ever removed: how often (work begun before a removal records nothing),
   * and whether it stands removed, which it does until the same folder is linked again.
   */
  private readonly removals = new Map<string, { count: number; standing: boolean }>();
  private draining = false;
  private statsMap: Record<string, LinkStats> = {};

  /**
   * @param links the engine's current list of links (read afresh for every item)
   * @param activity the engine's activity log, which the queue writes its lines to
   * @param changed called whenever the stats change
   */
  constructor(
    private readonly env: EngineEnv,
    private readonly links: () => FolderLink[],
    private readonly activity: ActivityLog,
    private readonly changed: () => void,
  ) {}

  get stats(): Record<string, LinkStats> {
    return this.statsMap;
  }

  get queuedCount(): number {
    return this.queue.length;
  }

  get isDraining(): boolean {
    return this.draining;
  }

  private addLog(linkId: string, name: string, status: string, kind: LogKind): void {
    this.activity.add(linkId, name, status, kind);
  }

  bumpStats(linkId: string, delta: Partial<LinkStats>): void {
    const old = this.statsMap[linkId] ?? ZERO_STATS;
    const next: LinkStats = {
      queued: Math.max(0, old.queued + (delta.queued ?? 0)),
      uploaded: old.uploaded + (delta.uploaded ?? 0),
      duplicate: old.duplicate + (delta.duplicate ?? 0),
      errors: old.errors + (delta.errors ?? 0),
    };
    this.statsMap = { ...this.statsMap, [linkId]: next };
    this.changed();
  }

  enqueueFiles(items: QueueItem[]): void {
    const known = new Map(this.links().map((l) => [l.id, l]));
    const kept: QueueItem[] = [];
    for (const item of items) {
      const link = known.get(item.linkId);
      const key = queueKey(item.linkId, item.relPath);
      if (!link || !link.active || this.isRemoved(item.linkId)) continue;
      if (this.recordedAs(item)) continue;
      const taken = this.inFlight.get(key);
      if (taken) {
        this.renew(key, taken, item);
        continue;
      }
      const copy = { ...item };
      this.inFlight.set(key, copy);
      kept.push(copy);
    }
    if (kept.length === 0) return;
    this.queue.push(...kept);
    const perLink = new Map<string, number>();
    for (const item of kept) perLink.set(item.linkId, (perLink.get(item.linkId) ?? 0) + 1);
    for (const [linkId, n] of perLink) this.bumpStats(linkId, { queued: n });
    void this.drainQueue();
  }

  /**
   * A file offered again while its key is taken. The same version stays queued once; another
   * size or time (a photo that was still being written) replaces the queued one, or follows
   * the one in work, whose outcome may belong to the half-written file.
   */
  private renew(key: string, taken: QueueItem, item: QueueItem): void {
    if (taken.size === item.size && taken.mtimeMs === item.mtimeMs) return;
    if (key === this.working) this.newer.set(key, { ...item });
    else Object.assign(taken, { path: item.path, size: item.size, mtimeMs: item.mtimeMs });
  }

  /**
   * True when the file's outcome is recorded but perhaps not in the ledger yet, for this very
   * size and time: a rescan or an announcement of it is no new work. Failures are offered again,
   * as the scan offers them.
   */
  private recordedAs(item: QueueItem): boolean {
    const rows = [
      ...(this.scans.get(item.linkId)?.landed ?? []),
      ...(this.sending.get(item.linkId)?.rows ?? []),
      ...(this.pendingRows.get(item.linkId) ?? []),
    ];
    const last = rows.filter((r) => r[0] === item.relPath).at(-1);
    if (last === undefined) return false;
    return last[1] === item.size && last[2] === item.mtimeMs && last[3] !== "error";
  }

  /** A rescan of the link begins: rows that land until it ends still count as recorded. */
  scanBegun(linkId: string): void {
    const scan = this.scans.get(linkId) ?? { open: 0, landed: [] };
    scan.open++;
    this.scans.set(linkId, scan);
  }

  scanEnded(linkId: string): void {
    const scan = this.scans.get(linkId);
    if (scan && --scan.open <= 0) this.scans.delete(linkId);
  }

  /** Removes the link's queued items (not the one being worked on) and gives their number. */
  holdQueued(linkId: string): number {
    const held = this.queue.filter((item) => item.linkId === linkId);
    if (held.length === 0) return 0;
    this.queue = this.queue.filter((item) => item.linkId !== linkId);
    for (const item of held) this.inFlight.delete(queueKey(item.linkId, item.relPath));
    this.bumpStats(linkId, { queued: -held.length });
    return held.length;
  }

  /** After a successful removal: nothing more of the link is queued, cached or recorded. */
  forgetLink(linkId: string): void {
    this.holdQueued(linkId);
    this.sessionCache.delete(linkId);
    this.pendingRows.delete(linkId);
    this.stopRowTimer(linkId);
    this.removals.set(linkId, { count: this.removalCount(linkId) + 1, standing: true });
  }

  private removalCount(linkId: string): number {
    return this.removals.get(linkId)?.count ?? 0;
  }

  private isRemoved(linkId: string): boolean {
    return this.removals.get(linkId)?.standing ?? false;
  }

  /** The same folder was linked again. */
  relinked(linkId: string): void {
    const removal = this.removals.get(linkId);
    if (removal) removal.standing = false;
  }

  /** Called when the user signs in: work off whatever waits. */
  signedIn(): void {
    if (this.queue.length > 0) void this.drainQueue();
  }

  /** Called when the user signs out: the sessions belong to that account. */
  signedOut(): void {
    this.sessionCache.clear();
  }

  /**
   * Sends the link's pending rows when they are due (20 of them, or `force`). One send per link
   * is under way at a time; a later one waits for it, so the ledger takes rows in recorded order.
   */
  async flushLedger(linkId: string, force = false): Promise<void> {
    const rows = this.pendingRows.get(linkId);
    if (!rows || rows.length === 0) return;
    if (!force && rows.length < LEDGER_BATCH) return;
    if (this.isRemoved(linkId)) {
      this.pendingRows.delete(linkId);
      this.stopRowTimer(linkId);
      return;
    }
    const before = this.sending.get(linkId);
    if (before) {
      await before.done;
      return this.flushLedger(linkId, force);
    }
    this.pendingRows.set(linkId, []);
    this.stopRowTimer(linkId);
    const removals = this.removalCount(linkId);
    const done = this.markRows(linkId, rows, removals);
    this.sending.set(linkId, { rows, done });
    try {
      await done;
    } finally {
      if (this.sending.get(linkId)?.done === done) this.sending.delete(linkId);
    }
  }

  private async markRows(linkId: string, rows: LedgerRow[], removals: number): Promise<void> {
    try {
      await this.env.api.ledgerMark(linkId, rows);
      this.scans.get(linkId)?.landed.push(...rows);
    } catch {
      // Kept for the link's next flush, behind any rows recorded while the call ran; a row for
      // a file recorded again meanwhile is older than that one and goes. Rows of a link removed
      // meanwhile belong to no link, not even to a new link of the same folder.
      if (this.removalCount(linkId) !== removals) return;
      const meanwhile = this.pendingRows.get(linkId) ?? [];
      const newer = new Set(meanwhile.map((r) => r[0]));
      this.pendingRows.set(linkId, [...meanwhile, ...rows.filter((r) => !newer.has(r[0]))]);
    }
  }

  /** Sends every pending row of the link now and waits until the ledger holds them. */
  async writeRows(linkId: string): Promise<void> {
    await this.flushLedger(linkId, true);
    await this.sending.get(linkId)?.done;
  }

  /** Waits for the link's send under way, if any (its rows may not land after a removal). */
  async ledgerIdle(linkId: string): Promise<void> {
    await this.sending.get(linkId)?.done;
  }

  /** Sends the pending rows of every link (before the page goes). */
  async writeAllRows(): Promise<void> {
    const links = new Set([...this.pendingRows.keys(), ...this.sending.keys()]);
    await Promise.all([...links].map((linkId) => this.writeRows(linkId)));
  }

  /** A recorded row waits at most `LEDGER_WAIT_MS` for its send. */
  private startRowTimer(linkId: string): void {
    if (this.rowTimers.has(linkId)) return;
    const timer = setTimeout(() => {
      this.rowTimers.delete(linkId);
      void this.flushLedger(linkId, true);
    }, LEDGER_WAIT_MS);
    this.rowTimers.set(linkId, timer);
  }

  private stopRowTimer(linkId: string): void {
    const timer = this.rowTimers.get(linkId);
    if (timer !== undefined) clearTimeout(timer);
    this.rowTimers.delete(linkId);
  }

  async drainQueue(): Promise<void> {
    if (this.draining) return;
    this.draining = true;
    try {
      while (this.queue.length > 0) {
        const item = this.queue.shift() as QueueItem;
        const key = queueKey(item.linkId, item.relPath);
        const link = this.links().find((l) => l.id === item.linkId);
        if (!link || !link.active || this.isRemoved(item.linkId)) {
          this.inFlight.delete(key);
          this.bumpStats(item.linkId, { queued: -1 });
          continue;
        }
        const settings = this.env.settings();
        const name = baseName(item.path);
        if (!settings.token) {
          this.addLog(item.linkId, name, "waiting — sign in to upload", "info");
          this.queue.unshift(item);
          break;
        }
        this.working = key;
        try {
          await this.work(item, key, link, settings.baseUrl, settings.token);
        } finally {
          this.working = null;
        }
      }
      for (const linkId of [...this.pendingRows.keys()]) {
        if ((this.pendingRows.get(linkId) ?? []).length > 0) await this.flushLedger(linkId, true);
      }
    } finally {
      this.draining = false;
    }
    if (this.queue.length > 0 && this.env.settings().token) void this.drainQueue();
  }

  private async work(item: QueueItem, key: string, link: FolderLink, base: string, token: string) {
    const name = baseName(item.path);
    const removals = this.removalCount(link.id);
    /** False once the link this work began for has been removed. */
    const kept = () => this.removalCount(link.id) === removals;
    this.addLog(item.linkId, name, "compressing…", "work");
    const { status, note } = await this.send(item, link, { base, token }, kept);
    const held = status === "error" && holds(note);
    const kind: LogKind = status === "uploaded" ? "ok" : status === "duplicate" ? "dup" : "err";
    this.addLog(item.linkId, name, `${status} · ${note}`, kind);
    this.bumpStats(item.linkId, {
      queued: -1,
      uploaded: status === "uploaded" ? 1 : 0,
      duplicate: status === "duplicate" ? 1 : 0,
      errors: status === "error" ? 1 : 0,
    });
    // The link was removed while this file was worked on: its row, its filing and its count
    // belong to no link, not even to a new link of the same folder.
    const gone = this.isRemoved(link.id) || !kept();
    if (!gone) await this.record(item, link, status);
    this.inFlight.delete(key);
    const next = this.newer.get(key);
    this.newer.delete(key);
    // A newer version announced meanwhile goes next; and when the folder was linked again
    // meanwhile, the new link's rescan found the key taken, so the photo is offered to it now.
    if (next && !this.isRemoved(link.id)) this.enqueueFiles([next]);
    else if (gone && !this.isRemoved(link.id)) this.enqueueFiles([item]);
    if (held && !gone) {
      const n = this.holdQueued(item.linkId);
      if (n > 0)
        this.addLog(item.linkId, baseName(link.path), `${n} file(s) held — ${note}`, "err");
      await this.flushLedger(item.linkId, true);
    }
  }

  /** Derivation, session and upload of one file; every failure becomes an "error" outcome. */
  private async send(
    item: QueueItem,
    link: FolderLink,
    auth: { base: string; token: string },
    kept: () => boolean,
  ): Promise<{ status: UploadStatus; note: string }> {
    try {
      const { result, file } = await compressForUpload(
        (src, tier) => this.env.api.compressTier(src, tier),
        item.path,
        item.relPath,
        link.quality,
      );
      let session = this.sessionCache.get(link.id);
      if (session === undefined) {
        session = await this.env.api.createSession(auth, link.event_id, 0, 0);
        // A session opened for an account that has signed out meanwhile, or for a link removed
        // meanwhile (a new link of the folder may upload to another event), is not kept.
        if (this.env.settings().token === auth.token && kept()) {
          this.sessionCache.set(link.id, session);
        }
      }
      const replies = await this.env.api.uploadFiles(auth, link.event_id, session, [file]);
      const reply = replies[0];
      if (reply?.status === "duplicate")
        return { status: "duplicate", note: "already in the event" };
      if (reply?.status === "uploaded") {
        const note = `${formatBytes(result.original_bytes)} → ${formatBytes(result.compressed_bytes)}`;
        return { status: "uploaded", note };
      }
      return { status: "error", note: reply?.error ?? "upload failed" };
    } catch (error) {
      if (kept()) this.sessionCache.delete(link.id);
      return { status: "error", note: failureText(error).replace(/^Error:[ \t]*/, "") };
    }
  }

  /** The outcome's ledger row, the filing of the original and the link's upload counter. */
  private async record(item: QueueItem, link: FolderLink, status: UploadStatus): Promise<void> {
    const rows = this.pendingRows.get(item.linkId) ?? [];
    rows.push([item.relPath, item.size, item.mtimeMs, status]);
    this.pendingRows.set(item.linkId, rows);
    this.startRowTimer(item.linkId);
    await this.flushLedger(item.linkId);
    // A newer version of the file waits: the path holds that one now, and it is filed in its turn.
    const newer = this.newer.has(queueKey(item.linkId, item.relPath));
    if (link.file_originals && status !== "error" && !newer) {
      try {
        await this.env.api.moveIngested(
          item.path,
          status === "duplicate" ? "duplicate" : "success",
        );
      } catch (error) {
        // The outcome stands; the user who asked for filing learns that this original stayed.
        this.addLog(item.linkId, baseName(item.path), failureText(error), "err");
      }
    }
    if (status === "uploaded") {
      try {
        await this.env.api.updateLink(link.id, { addUploaded: 1, touchSync: true });
      } catch {
        // The counter is cosmetic; the upload itself is recorded.
      }
    }
  }
}
