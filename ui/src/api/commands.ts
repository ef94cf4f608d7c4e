// One typed wrapper per command of the core. Each sends its arguments under the keys the core's
// command table reads and passes a failure on unchanged, as a `CommandError` whose message is
// the core's one-line text.
import { invoke } from "../platform";
import type {
  CompressResult,
  EventBrief,
  ExtractReport,
  FavPicks,
  FolderLink,
  LedgerRow,
  LoginOut,
  Pending,
  RenamePlan,
  UpFile,
  UpResult,
} from "./records";

/** Arguments (keys as sent) and result of every command, in the core's table order. */
export interface CommandSpec {
  list_links: { args: Record<string, never>; result: FolderLink[] };
  add_link: {
    args: { path: string; eventId: string; eventTitle: string; quality: string };
    result: FolderLink;
  };
  update_link: { args: { id: string } & LinkChange; result: FolderLink };
  remove_link: { args: { id: string }; result: null };
  scope_stale: { args: Record<string, never>; result: string[] };
  scope_regrant: { args: { linkId: string; path: string }; result: null };
  scan_folder: { args: { linkId: string }; result: Pending[] };
  ledger_mark: { args: { linkId: string; entries: LedgerRow[] }; result: number };
  ledger_reset: { args: { linkId: string }; result: null };
  start_watch: { args: { linkId: string; root: string; stableMs: number }; result: null };
  stop_watch: { args: { linkId: string }; result: null };
  stop_all_watches: { args: Record<string, never>; result: null };
  active_watches: { args: Record<string, never>; result: string[] };
  move_ingested: { args: { path: string; outcome: string }; result: string };
  compress_tier: {
    // A tier id or one of its aliases, as a link may have stored it: the core reads both.
    args: { srcPath: string; destPath: string | null; tier: string };
    result: CompressResult;
  };
  favourites_dest: { args: { parentDir: string; client: string | null }; result: string };
  extract_client_favourites: {
    args: { names: string[]; parentDir: string; client: string | null; matchByStem: boolean };
    result: ExtractReport;
  };
  extract_selected: {
    args: { names: string[]; sourceDir: string; destDir: string; matchByStem: boolean };
    result: ExtractReport;
  };
  parse_favorites_csv: { args: { path: string }; result: string[] };
  plan_rename: {
    args: { dir: string; prefix: string; start: number; pad: number };
    result: RenamePlan[];
  };
  apply_rename: { args: { plan: RenamePlan[] }; result: number };
  otp_request: { args: { base: string; identifier: string }; result: null };
  otp_verify: { args: { base: string; identifier: string; code: string }; result: LoginOut };
  list_events: { args: ServiceAuth; result: EventBrief[] };
  create_event: {
    args: ServiceAuth & {
      title: string;
      date: string | null;
      venue: string | null;
      eventType: string | null;
      customType: string | null;
      accessMode: string | null;
    };
    result: EventBrief;
  };
  create_session: {
    args: ServiceAuth & { eventId: string; totalFiles: number; totalBytes: number };
    result: string;
  };
  upload_files: {
    args: ServiceAuth & { eventId: string; sessionId: string; files: UpFile[] };
    result: UpResult[];
  };
  fetch_client_favorites: { args: ServiceAuth & { eventId: string }; result: FavPicks };
}

export type CommandName = keyof CommandSpec;
export type CommandArgs<K extends CommandName> = CommandSpec[K]["args"];
export type CommandResult<K extends CommandName> = CommandSpec[K]["result"];

/** A command's name in the wrappers: "list_links" is `listLinks`. */
type WrapperName<K extends string> = K extends `${infer Head}_${infer Tail}`
  ? `${Head}${Capitalize<WrapperName<Tail>>}`
  : K;

/** Exactly one wrapper per command, named after it and answering with its result. */
type CommandWrappers = {
  [K in CommandName as WrapperName<K>]: (...args: never[]) => Promise<CommandResult<K>>;
};

/** The service base URL and the session token, read from the settings by the caller. */
export type ServiceAuth = {
  base: string;
  token: string;
};

/** The changes `update_link` can make; keys left out are not changed. */
export type LinkChange = {
  active?: boolean;
  quality?: string;
  eventId?: string;
  eventTitle?: string;
  fileOriginals?: boolean;
  addUploaded?: number;
  touchSync?: boolean;
};

/** What the new-event form hands over (see `EventDraft`). */
export interface EventRequest {
  title: string;
  date?: string | null;
  venue?: string | null;
  type?: string | null;
  customType?: string | null;
  accessMode?: string | null;
}

/** The stability time of a watch unless the caller gives another. */
export const DEFAULT_STABLE_MS = 2000;

/** Sends one command with typed arguments and result. */
export function call<K extends CommandName>(
  name: K,
  args: CommandArgs<K>,
): Promise<CommandResult<K>> {
  return invoke<CommandResult<K>>(name, args);
}

/** The wrappers' signatures: the engine's and the views' command interfaces are picked from it. */
export type Commands = typeof commands;

const none = {} as Record<string, never>;

/** Only the two keys, whatever else the caller's record holds. */
function authOf(auth: ServiceAuth): ServiceAuth {
  return { base: auth.base, token: auth.token };
}

/** An empty or missing value as null, as `create_event` expects it. */
function orNull(value: string | null | undefined): string | null {
  return value === undefined || value === null || value === "" ? null : value;
}

/** The one wrapper of each command: positional arguments, sent under the core's keys. */
export const commands = {
  listLinks: () => call("list_links", none),
  addLink: (path: string, eventId: string, eventTitle: string, quality: string) =>
    call("add_link", { path, eventId, eventTitle, quality }),
  updateLink: (id: string, change: LinkChange) => call("update_link", { ...change, id }),
  removeLink: (id: string) => call("remove_link", { id }),
  scopeStale: () => call("scope_stale", none),
  scopeRegrant: (linkId: string, path: string) => call("scope_regrant", { linkId, path }),
  scanFolder: (linkId: string) => call("scan_folder", { linkId }),
  ledgerMark: (linkId: string, entries: LedgerRow[]) => call("ledger_mark", { linkId, entries }),
  /** In the core's table for tools and tests; the page itself never resets a ledger. */
  ledgerReset: (linkId: string) => call("ledger_reset", { linkId }),
  startWatch: (linkId: string, root: string, stableMs = DEFAULT_STABLE_MS) =>
    call("start_watch", { linkId, root, stableMs }),
  stopWatch: (linkId: string) => call("stop_watch", { linkId }),
  stopAllWatches: () => call("stop_all_watches", none),
  activeWatches: () => call("active_watches", none),
  moveIngested: (path: string, outcome: string) => call("move_ingested", { path, outcome }),
  /** Derives into the default folder beside the source. */
  compressTier: (srcPath: string, tier: string) =>
    call("compress_tier", { srcPath, destPath: null, tier }),
  favouritesDest: (parentDir: string, client: string | null) =>
    call("favourites_dest", { parentDir, client }),
  extractClientFavourites: (
    names: string[],
    parentDir: string,
    client: string | null,
    matchByStem: boolean,
  ) => call("extract_client_favourites", { names, parentDir, client, matchByStem }),
  /** In the core's table for tools and tests; the page itself never sends it. */
  extractSelected: (names: string[], sourceDir: string, destDir: string, matchByStem: boolean) =>
    call("extract_selected", { names, sourceDir, destDir, matchByStem }),
  parseFavoritesCsv: (path: string) => call("parse_favorites_csv", { path }),
  planRename: (dir: string, prefix: string, start: number, pad: number) =>
    call("plan_rename", { dir, prefix, start, pad }),
  applyRename: (plan: RenamePlan[]) => call("apply_rename", { plan }),
  otpRequest: (base: string, identifier: string) => call("otp_request", { base, identifier }),
  otpVerify: (base: string, identifier: string, code: string) =>
    call("otp_verify", { base, identifier, code }),
  listEvents: (auth: ServiceAuth) => call("list_events", { ...authOf(auth) }),
  createEvent: (auth: ServiceAuth, request: EventRequest) =>
    call("create_event", {
      ...authOf(auth),
      title: request.title,
      date: orNull(request.date),
      venue: orNull(request.venue),
      eventType: orNull(request.type),
      customType: orNull(request.customType),
      accessMode: orNull(request.accessMode),
    }),
  createSession: (auth: ServiceAuth, eventId: string, totalFiles: number, totalBytes: number) =>
    call("create_session", { ...authOf(auth), eventId, totalFiles, totalBytes }),
  uploadFiles: (auth: ServiceAuth, eventId: string, sessionId: string, files: UpFile[]) =>
    call("upload_files", { ...authOf(auth), eventId, sessionId, files }),
  fetchClientFavorites: (auth: ServiceAuth, eventId: string) =>
    call("fetch_client_favorites", { ...authOf(auth), eventId }),
} satisfies CommandWrappers;
