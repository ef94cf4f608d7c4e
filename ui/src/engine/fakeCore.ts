// A fake of the core for engine tests: records every command and answers from simple state.

import type {
  CompressResult,
  EngineApi,
  EngineEnv,
  EventBrief,
  FolderLink,
  LedgerRow,
  Pending,
  UpFile,
  UpResult,
} from "./types";

export interface Call {
  name: string;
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
  private sessions = 0;
  readonly handlers = new Map<string, (payload: unknown) => void>();

  env(): EngineEnv {
    return {
      api: this,
      settings: () => ({ baseUrl: "http://svc", token: this.token }),
      listen: async (event, handler) => {
        this.handlers.set(event, handler);
        return () => this.handlers.delete(event);
      },
    };
  }

  named(name: string): Call[] {
    return this.calls.filter((c) => c.name === name);
  }

  private record(name: string, ...args: unknown[]) {
    this.calls.push({ name, args });
  }

  async listLinks() {
    this.record("list_links");
    return this.links.map((l) => ({ ...l }));
  }
  async addLink(path: string, eventId: string, eventTitle: string, quality: string) {
    this.record("add_link", path, eventId, eventTitle, quality);
    const made = link(path.split("/").pop() as string, {
      path,
      event_id: eventId,
      event_title: eventTitle,
      quality,
    });
    this.links.push(made);
    return made;
  }
  async updateLink(id: string, change: object) {
    this.record("update_link", id, change);
    const found = this.links.find((l) => l.id === id);
    if (!found) throw `no link with id ${id}`;
    const c = change as { active?: boolean; addUploaded?: number; touchSync?: boolean };
    if (c.active !== undefined) found.active = c.active;
    if (c.addUploaded) found.uploaded += c.addUploaded;
    if (c.touchSync) found.last_sync_ms = 1;
    return { ...found };
  }
  async removeLink(id: string) {
    this.record("remove_link", id);
    this.links = this.links.filter((l) => l.id !== id);
    return null;
  }
  async scanFolder(linkId: string) {
    this.record("scan_folder", linkId);
    return this.pending[linkId] ?? [];
  }
  async ledgerMark(linkId: string, entries: LedgerRow[]) {
    this.record("ledger_mark", linkId, entries);
    if (this.ledgerFails) throw "commit ledger: disk full";
    return entries.length;
  }
  async startWatch(linkId: string, root: string, stableMs?: number) {
    this.record("start_watch", linkId, root, stableMs);
    if (this.startFailures[linkId]) throw this.startFailures[linkId];
    if (!this.running.includes(linkId)) this.running.push(linkId);
    return null;
  }
  async stopWatch(linkId: string) {
    this.record("stop_watch", linkId);
    this.running = this.running.filter((id) => id !== linkId);
    return null;
  }
  async stopAllWatches() {
    this.record("stop_all_watches");
    this.running = [];
    return null;
  }
  async activeWatches() {
    this.record("active_watches");
    return [...this.running];
  }
  async listEvents(base: string, token: string) {
    this.record("list_events", base, token);
    return this.events;
  }
  async createEvent(base: string, token: string, request: { title: string }) {
    this.record("create_event", base, token, request);
    return { id: request.title, title: request.title, date: null, status: null, role: null };
  }
  async compressTier(srcPath: string, tier: string): Promise<CompressResult> {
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
  }
  async createSession(base: string, token: string, eventId: string, files: number, bytes: number) {
    this.record("create_session", base, token, eventId, files, bytes);
    return `session-${++this.sessions}`;
  }
  async uploadFiles(
    base: string,
    token: string,
    eventId: string,
    sessionId: string,
    files: UpFile[],
  ) {
    this.record("upload_files", base, token, eventId, sessionId, files);
    const reply = this.uploadReplies[files[0]?.client_file_id ?? ""];
    if (typeof reply === "string") throw reply;
    if (reply) return reply;
    return files.map((f): UpResult => ({
      client_file_id: f.client_file_id,
      status: "uploaded",
      media_id: null,
      error: null,
    }));
  }
  async moveIngested(path: string, outcome: string) {
    this.record("move_ingested", path, outcome);
    return `${path}.moved`;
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
