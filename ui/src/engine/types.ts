// What the engine needs of the core: the records it exchanges and the command wrappers it calls.
// The page's api module provides an implementation over the platform bridge; tests provide fakes.

import type {
  CompressResult,
  EventBrief,
  FolderLink,
  LedgerRow,
  Pending,
  UpFile,
  UpResult,
} from "../api/records";
import type { EventRequest, LinkChange } from "../api/commands";

export type {
  CompressResult,
  EventBrief,
  FileReady,
  FolderLink,
  LedgerRow,
  Pending,
  UpFile,
  UploadStatus,
  UpResult,
} from "../api/records";
export type { EventRequest, LinkChange };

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
