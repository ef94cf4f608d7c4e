// What the engine needs of the core: the records it exchanges and the command wrappers it calls.
// The page's api module provides an implementation over the platform bridge; tests provide fakes.

export interface FolderLink {
  id: string;
  path: string;
  event_id: string;
  event_title: string;
  quality: string;
  active: boolean;
  file_originals: boolean;
  uploaded: number;
  last_sync_ms: number | null;
  bookmark?: string;
}

export interface EventBrief {
  id: string;
  title: string | null;
  date: string | null;
  status: string | null;
  role: string | null;
}

export interface EventRequest {
  title: string;
  date?: string | null;
  venue?: string | null;
  type?: string | null;
  customType?: string | null;
  accessMode?: string | null;
}

export interface Pending {
  path: string;
  rel_path: string;
  size: number;
  mtime_ms: number;
  retry: boolean;
}

export interface FileReady {
  link_id: string;
  path: string;
  rel_path: string;
  size: number;
  mtime_ms: number;
}

export type UploadStatus = "uploaded" | "duplicate" | "error";

/** [rel_path, size, mtime_ms, status] */
export type LedgerRow = [string, number, number, string];

export interface CompressResult {
  src_path: string;
  dest_path: string;
  file_name: string;
  original_bytes: number;
  compressed_bytes: number;
  width: number;
  height: number;
  sha256: string;
}

export interface UpFile {
  client_file_id: string;
  path: string;
  filename: string;
  content_type: string;
  sha256: string;
  size: number;
  folder_path: string | null;
  upload_quality: string | null;
}

export interface UpResult {
  client_file_id: string;
  status: string;
  media_id: string | null;
  error: string | null;
}

export interface LinkChange {
  active?: boolean;
  quality?: string;
  eventId?: string;
  eventTitle?: string;
  fileOriginals?: boolean;
  addUploaded?: number;
  touchSync?: boolean;
}

/** The command wrappers the engine calls; each rejects with the core's one-line failure text. */
export interface EngineApi {
  listLinks(): Promise<FolderLink[]>;
  addLink(path: string, eventId: string, eventTitle: string, quality: string): Promise<FolderLink>;
  updateLink(id: string, change: LinkChange): Promise<FolderLink>;
  removeLink(id: string): Promise<null>;
  scanFolder(linkId: string): Promise<Pending[]>;
  ledgerMark(linkId: string, entries: LedgerRow[]): Promise<number>;
  startWatch(linkId: string, root: string, stableMs?: number): Promise<null>;
  stopWatch(linkId: string): Promise<null>;
  stopAllWatches(): Promise<null>;
  activeWatches(): Promise<string[]>;
  listEvents(base: string, token: string): Promise<EventBrief[]>;
  createEvent(base: string, token: string, request: EventRequest): Promise<EventBrief>;
  compressTier(srcPath: string, tier: string): Promise<CompressResult>;
  createSession(
    base: string,
    token: string,
    eventId: string,
    totalFiles: number,
    totalBytes: number,
  ): Promise<string>;
  uploadFiles(
    base: string,
    token: string,
    eventId: string,
    sessionId: string,
    files: UpFile[],
  ): Promise<UpResult[]>;
  moveIngested(path: string, outcome: string): Promise<string>;
}

export interface EngineSettings {
  baseUrl: string;
  token: string | null;
}

/** Everything the engine reaches outside itself. */
export interface EngineEnv {
  api: EngineApi;
  /** The settings record as it is now (read afresh for every file). */
  settings(): EngineSettings;
  /** Starts listening for a named core event; resolves with the function that stops it. */
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

/** A failure as the one-line text the page shows. */
export function failureText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}
