// The records that commands take and give, as the core writes them (keys in lower case with
// underscores; optional fields as null).

/** A tier id as stored on a link or sent to `compress_tier`. */
export type QualityTier = "standard" | "high_resolution" | "maximum" | "original";

/** The per-file result words of an upload, in results, ledgers and the page. */
export type UploadStatus = "uploaded" | "duplicate" | "error";

/** A local folder linked to one event (the link store "folders.json"). */
export interface FolderLink {
  id: string;
  path: string;
  event_id: string;
  event_title: string;
  /** One of the four tier ids once the core has normalised it. */
  quality: string;
  active: boolean;
  file_originals: boolean;
  uploaded: number;
  last_sync_ms: number | null;
  /** Left out when the link has no access grant. */
  bookmark?: string;
}

/** Payload of "watcher://file-ready". */
export interface FileReady {
  link_id: string;
  path: string;
  rel_path: string;
  size: number;
  mtime_ms: number;
}

/** A file that a scan offers for sending. */
export interface Pending {
  path: string;
  rel_path: string;
  size: number;
  mtime_ms: number;
  retry: boolean;
}

/** One row of `ledger_mark`: rel_path, size, modification time in ms, status. */
export type LedgerRow = [relPath: string, size: number, mtimeMs: number, status: UploadStatus];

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

export interface CopiedFile {
  name: string;
  src: string;
  dest: string;
  bytes: number;
}

export interface ExtractReport {
  copied: CopiedFile[];
  missing: string[];
  total_copied_bytes: number;
  dest_dir: string;
}

export interface RenamePlan {
  from: string;
  to: string;
}

/** The result of `otp_verify`; `user` is the service's value as it came. */
export interface LoginOut {
  token: string;
  user: unknown;
}

export interface EventBrief {
  id: string;
  title: string;
  date: string | null;
  status: string | null;
  role: string | null;
}

/** One file to upload. */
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
  status: UploadStatus;
  media_id: string | null;
  error: string | null;
}

export interface FavGroup {
  client: string;
  count: number;
  filenames: string[];
}

export interface FavPicks {
  groups: FavGroup[];
  all: string[];
}
