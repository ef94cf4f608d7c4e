// What the engine needs of the core: the records it exchanges and the command wrappers it calls.
// The wrappers' signatures are the api module's own; tests hand in a fake with the same ones.

import type { Commands } from "../api/commands";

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
export type { EventRequest, LinkChange, ServiceAuth } from "../api/commands";

/** The command wrappers the engine calls; each rejects with the core's one-line failure text. */
export type EngineApi = Pick<
  Commands,
  | "listLinks"
  | "addLink"
  | "updateLink"
  | "removeLink"
  | "scanFolder"
  | "ledgerMark"
  | "startWatch"
  | "stopWatch"
  | "stopAllWatches"
  | "activeWatches"
  | "listEvents"
  | "createEvent"
  | "compressTier"
  | "createSession"
  | "uploadFiles"
  | "moveIngested"
>;

/** The account as the settings record holds it: the service base, the token and the name. */
export interface EngineSettings {
  baseUrl: string;
  token: string | null;
  userName: string | null;
}

/** Everything the engine reaches outside itself. */
export interface EngineEnv {
  api: EngineApi;
  /** The settings record as it is now (read afresh for every file). */
  settings(): EngineSettings;
  /** Starts listening for a named core event; resolves with the function that stops it. */
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  /**
   * Where the window offers it: `flush` runs when the user closes the window, which closes once
   * it has settled (or after a short wait). Gives the function that takes it back.
   */
  beforeClose?(flush: () => Promise<void>): () => void;
}
