// A fake of the core for engine tests: records every command and answers from simple state.
// Its wrappers take their signatures from the api module, so the fake cannot drift from it.

import type { CommandName } from "../api/commands";
import type {
  EngineApi,
  EngineEnv,
  EventBrief,
  FolderLink,
  LedgerRow,
  Pending,
  UpResult,
} from "./types";

type Fake<K extends keyof EngineApi> = EngineApi[K];

export interface Call {
  name: CommandName;
  /** The wrapper's arguments, in its order. */
  args: unknown[];
}

export function link(id: string, extra: Partial<FolderLink> = {}): FolderLink {
  return {
    id,
    path: `/shoots/${id}`,
    event_id: `ev-${id}`,
    event_title: `Event ${id}`,
    quality: "standard",
    active: true,
    file_originals: false,
    uploaded: 0,
    last_sync_ms: null,
    ...extra,
  };
}

export class FakeCore implements EngineApi {
  calls: Call[] = [];
  links: FolderLink[] = [];
  events: EventBrief[] = [];
  running: string[] = [];
  pending: Record<string, Pending[]> = {};
  token: string | null = "tok";
  /** Per source path: a failure text for compress_tier. */
  compressFailures: Record<string, string> = {};
  /** Per client file id: the reply of upload_files (a list, possibly empty) or a failure text. */
  uploadReplies: Record<string, UpResult[] | string> = {};
  startFailures: Record<string, string> = {};
  ledgerFails = false;
  /** Per link id: the ledger as `ledger_mark` left it, by `rel_path`. */
  ledger: Record<string, Map<string, LedgerRow>> = {};
  private sessions = 0;
  readonly handlers = new Map<string, (payload: unknown) => void>();

  env(): EngineEnv {
    return {
      api: this,
      settings: () => ({ baseUrl: "http://svc", token: this.token, userName: null }),
      listen: async (event, handler) => {
        this.handlers.set(event, handler);
        return () => this.handlers.delete(event);
      },
    };
  }

  named(name: string): Call[] {
    return this.calls.filter((c) => c.name === name);
  }

  private record(name: CommandName, ...args: unknown[]) {
    this.calls.push({ name, args });
  }

  listLinks: Fake<"listLinks"> = async () => {
    this.record("list_links");
    return this.links.map((l) => ({ ...l }));
  };
  addLink: Fake<"addLink"> = async (path, eventId, eventTitle, quality) => {
    this.record("add_link", path, eventId, eventTitle, quality);
    const made = link(path.split("/").pop() as string, {
      path,
      event_id: eventId,
      event_title: eventTitle,
      quality,
    });
    this.links.push(made);
    return made;
  };
  updateLink: Fake<"updateLink"> = async (id, change) => {
    this.record("update_link", id, change);
    const found = this.links.find((l) => l.id === id);
    if (!found) throw `no link with id ${id}`;
    if (change.active !== undefined) found.active = change.active;
    if (change.addUploaded) found.uploaded += change.addUploaded;
    if (change.touchSync) found.last_sync_ms = 1;
    return { ...found };
  };
  removeLink: Fake<"removeLink"> = async (id) => {
    this.record("remove_link", id);
    this.links = this.links.filter((l) => l.id !== id);
    delete this.ledger[id];
    return null;
  };
  /** The folder's photos (`pending`) less those the ledger holds unchanged and not failed. */
  scanFolder: Fake<"scanFolder"> = async (linkId) => {
    this.record("scan_folder", linkId);
    const ledger = this.ledger[linkId];
    return (this.pending[linkId] ?? []).filter((p) => {
      const row = ledger?.get(p.rel_path);
      return !row || row[1] !== p.size || row[2] !== p.mtime_ms || row[3] === "error";
    });
  };
  ledgerMark: Fake<"ledgerMark"> = async (linkId, entries) => {
    this.record("ledger_mark", linkId, entries);
    if (this.ledgerFails) throw "commit ledger: disk full";
    const ledger = this.ledger[linkId] ?? new Map<string, LedgerRow>();
    for (const row of entries) ledger.set(row[0], row);
    this.ledger[linkId] = ledger;
    return ledger.size;
  };
  startWatch: Fake<"startWatch"> = async (linkId, root, stableMs) => {
    this.record("start_watch", linkId, root, stableMs);
    if (this.startFailures[linkId]) throw this.startFailures[linkId];
    if (!this.running.includes(linkId)) this.running.push(linkId);
    return null;
  };
  stopWatch: Fake<"stopWatch"> = async (linkId) => {
    this.record("stop_watch", linkId);
    this.running = this.running.filter((id) => id !== linkId);
    return null;
  };
  stopAllWatches: Fake<"stopAllWatches"> = async () => {
    this.record("stop_all_watches");
    this.running = [];
    return null;
  };
  activeWatches: Fake<"activeWatches"> = async () => {
    this.record("active_watches");
    return [...this.running];
  };
  listEvents: Fake<"listEvents"> = async (auth) => {
    this.record("list_events", auth);
    return this.events;
  };
  createEvent: Fake<"createEvent"> = async (auth, request) => {
    this.record("create_event", auth, request);
    return { id: request.title, title: request.title, date: null, status: null, role: null };
  };
  compressTier: Fake<"compressTier"> = async (srcPath, tier) => {
    this.record("compress_tier", srcPath, tier);
    if (this.compressFailures[srcPath]) throw this.compressFailures[srcPath];
    const name = srcPath.split("/").pop() as string;
    return {
      src_path: srcPath,
      dest_path: `/derived/${name}`,
      file_name: name,
      original_bytes: 2_097_152,
      compressed_bytes: 512_000,
      width: 3552,
      height: 2368,
      sha256: "ab",
    };
  };
  createSession: Fake<"createSession"> = async (auth, eventId, files, bytes) => {
    this.record("create_session", auth, eventId, files, bytes);
    return `session-${++this.sessions}`;
  };
  uploadFiles: Fake<"uploadFiles"> = async (auth, eventId, sessionId, files) => {
    this.record("upload_files", auth, eventId, sessionId, files);
    const reply = this.uploadReplies[files[0]?.client_file_id ?? ""];
    if (typeof reply === "string") throw reply;
    if (reply) return reply;
    return files.map((f): UpResult => ({
      client_file_id: f.client_file_id,
      status: "uploaded",
      media_id: null,
      error: null,
    }));
  };
  /** Filing takes the original out of its folder. */
  moveIngested: Fake<"moveIngested"> = async (path, outcome) => {
    this.record("move_ingested", path, outcome);
    for (const [id, files] of Object.entries(this.pending)) {
      this.pending[id] = files.filter((p) => p.path !== path);
    }
    return `${path}.moved`;
  };

  /** A photo settles in a linked folder: it is there for scans, and announced while watched. */
  land(linkId: string, photo: Pending): void {
    this.pending[linkId] = [...(this.pending[linkId] ?? []), photo];
    if (!this.running.includes(linkId)) return;
    this.handlers.get("watcher://file-ready")?.({
      link_id: linkId,
      path: photo.path,
      rel_path: photo.rel_path,
      size: photo.size,
      mtime_ms: photo.mtime_ms,
    });
  }
}

export function pendingFiles(linkId: string, count: number, from = 0): Pending[] {
  return Array.from({ length: count }, (_, i) => ({
    path: `/shoots/${linkId}/IMG_${from + i}.jpg`,
    rel_path: `IMG_${from + i}.jpg`,
    size: 100 + i,
    mtime_ms: 1000 + i,
    retry: false,
  }));
}
