// The one engine of the page: keeps links, events and folder watches in step with the core,
// feeds the upload queue, and publishes an immutable snapshot for the views.

import { DEFAULT_STABLE_MS } from "../api/commands";
import { decodeFileReady } from "../api/fileReady";
import { baseName } from "../api/format";
import { failureText } from "../shared/failure";
import { SnapshotStore } from "./store";
import type {
  EventBrief,
  EventRequest,
  FolderLink,
  LinkChange,
  EngineEnv,
  EngineSettings,
} from "./types";
import type { LogEntry } from "./activityLog";
import { ActivityLog } from "./activityLog";
import type { LinkStats, QueueItem } from "./uploadQueue";
import { UploadQueue } from "./uploadQueue";

export const WATCH_PERIOD_MS = 15_000;
export const FILE_READY_EVENT = "watcher://file-ready";
/**
 * The views hear of the engine's changes at most this often: a row or a counter that changes
 * ten times a second is drawn a few times a second, and a burst of announcements once.
 */
export const PUBLISH_EVERY_MS = 250;

export interface EngineSnapshot {
  links: FolderLink[];
  events: EventBrief[];
  eventsError: string | null;
  loadingEvents: boolean;
  live: string[];
  stats: Record<string, LinkStats>;
  log: LogEntry[];
  signedIn: boolean;
  /** The account as the settings hold it; a new object only when one of its values changed. */
  account: EngineSettings;
}

function readAccount(env: EngineEnv): EngineSettings {
  const { baseUrl, token, userName } = env.settings();
  return { baseUrl, token, userName };
}

function sameAccount(a: EngineSettings, b: EngineSettings): boolean {
  return a.baseUrl === b.baseUrl && a.token === b.token && a.userName === b.userName;
}

export class Engine extends SnapshotStore<EngineSnapshot> {
  readonly queue: UploadQueue;
  /** The activity log: the engine's own lines and the queue's, which it is handed to. */
  private readonly activity: ActivityLog;
  private links: FolderLink[] = [];
  private events: EventBrief[] = [];
  private eventsError: string | null = null;
  private loadingEvents = false;
  private live: string[] = [];
  private timer: ReturnType<typeof setInterval> | null = null;
  private unlisten: (() => void) | null = null;
  private unhookClose: (() => void) | null = null;
  private tornDown = false;
  /** Each start and tear-down begins a new life; work of an older one stops at its next step. */
  private generation = 0;
  /**
   * Requests are numbered. A list answer is applied unless a later-asked one is already in
   * place, so every caller goes on with a list at least as new as its own request; an events
   * answer is applied only when no later request was made.
   */
  private linksAsked = 0;
  private linksApplied = 0;
  private eventsAsked = 0;
  /**
   * Events made here, with the number of the list asked last when each was made and the token
   * that made it: an event belongs to that account's list only.
   */
  private created: { event: EventBrief; asked: number; token: string }[] = [];
  private wasSignedIn: boolean;

  constructor(private readonly env: EngineEnv) {
    const account = readAccount(env);
    super(
      {
        links: [],
        events: [],
        eventsError: null,
        loadingEvents: false,
        live: [],
        stats: {},
        log: [],
        signedIn: Boolean(account.token),
        account,
      },
      PUBLISH_EVERY_MS,
    );
    this.activity = new ActivityLog(() => this.publish(true));
    this.queue = new UploadQueue(
      env,
      () => this.links,
      this.activity,
      () => this.publish(true),
    );
    this.wasSignedIn = this.signedIn();
    this.publish();
  }

  // ---- what the views read: subscribe and getSnapshot ----

  /**
   * Re-reads the account after any change of the settings. A sign-in works off the
   * queue and catches up on the active folders (files may have arrived unwatched); a sign-out
   * drops the upload sessions, which belong to that account.
   */
  settingsChanged(): void {
    const now = this.signedIn();
    const was = this.wasSignedIn;
    this.wasSignedIn = now;
    this.publish();
    if (now) this.queue.signedIn();
    if (now && !was) void this.catchUp();
    if (!now && was) this.queue.signedOut();
  }

  /**
   * Watches first, then the rescans, as at the start: a photo that lands after its folder's
   * rescan is then announced by the watch instead of waiting for a later rescan.
   */
  private async catchUp(): Promise<void> {
    await this.reconcileWatches();
    if (this.tornDown) return;
    await this.syncAll();
  }

  // ---- life cycle ----

  async start(): Promise<void> {
    const life = ++this.generation;
    const current = () => life === this.generation && !this.tornDown;
    this.tornDown = false;
    this.timer = setInterval(() => void this.reconcileWatches(), WATCH_PERIOD_MS);
    // The window waits for this before it closes: finished files reach their ledgers.
    this.unhookClose?.();
    this.unhookClose = this.env.beforeClose?.(() => this.queue.writeAllRows()) ?? null;
    try {
      const stop = await this.env.listen(FILE_READY_EVENT, (payload) => this.fileReady(payload));
      if (!current()) {
        stop();
        return;
      }
      this.unlisten = stop;
      await this.reloadLinks();
    } catch {
      return;
    }
    if (!current()) return;
    await this.refreshEvents();
    await this.reconcileWatches();
    await this.syncAll();
  }

  tearDown(): void {
    this.tornDown = true;
    this.generation++;
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
    if (this.unlisten) this.unlisten();
    this.unlisten = null;
    this.unhookClose?.();
    this.unhookClose = null;
    void this.queue.writeAllRows();
    this.env.api.stopAllWatches().catch(() => undefined);
  }

  // ---- operations ----

  async reloadLinks(): Promise<void> {
    const asked = ++this.linksAsked;
    const links = await this.env.api.listLinks();
    if (asked < this.linksApplied) return;
    this.linksApplied = asked;
    this.links = links;
    this.publish();
  }

  async refreshEvents(): Promise<void> {
    const { baseUrl, token } = this.env.settings();
    const asked = ++this.eventsAsked;
    if (!token) {
      // An answer still under way (the numbering drops it) belongs to the account that left.
      this.events = [];
      this.eventsError = "Sign in to load your events.";
      this.loadingEvents = false;
      this.publish();
      return;
    }
    this.loadingEvents = true;
    this.eventsError = null;
    this.publish();
    let events: EventBrief[] | null = null;
    let failure: string | null = null;
    try {
      events = await this.env.api.listEvents({ base: baseUrl, token });
    } catch (error) {
      failure = failureText(error);
    }
    if (asked !== this.eventsAsked) return;
    if (events) this.events = this.withCreatedSince(asked, token, events);
    this.eventsError = failure;
    this.loadingEvents = false;
    this.publish();
  }

  async createEvent(request: EventRequest): Promise<EventBrief> {
    const { baseUrl, token } = this.env.settings();
    if (!token) throw new Error("Sign in from Settings first.");
    const created = await this.env.api.createEvent({ base: baseUrl, token }, request);
    // Signed out, or signed in as another, meanwhile: the list on screen is not that account's.
    if (this.env.settings().token !== token) return created;
    this.created.push({ event: created, asked: this.eventsAsked, token });
    if (!this.events.some((e) => e.id === created.id)) this.events = [created, ...this.events];
    this.eventsError = null;
    this.publish();
    return created;
  }

  async addFolder(path: string, event: { id: string; title: string | null }, tier: string) {
    const link = await this.env.api.addLink(path, event.id, event.title ?? "", tier);
    this.queue.relinked(link.id);
    await this.reloadLinks();
    await this.reconcileWatches();
    this.activity.add(link.id, baseName(path), `linked to ${event.title ?? ""}`, "info");
    await this.syncNow(link.id);
  }

  async patchLink(linkId: string, change: LinkChange): Promise<void> {
    await this.env.api.updateLink(linkId, change);
    await this.reloadLinks();
    if (change.active === false) {
      const n = this.queue.holdQueued(linkId);
      const link = this.find(linkId);
      if (link) {
        this.log(link, n > 0 ? `paused — ${n} file(s) held` : "paused");
      }
      // What the folder has finished goes to its ledger now, so the resume's rescan skips it.
      await this.queue.writeRows(linkId);
    }
    await this.reconcileWatches();
    if (change.active === true) await this.syncNow(linkId);
  }

  async dropFolder(linkId: string): Promise<void> {
    await this.env.api.stopWatch(linkId);
    // A ledger send under way must not land after the ledger's deletion.
    await this.queue.ledgerIdle(linkId);
    await this.env.api.removeLink(linkId);
    this.queue.forgetLink(linkId);
    await this.reloadLinks();
    this.live = await this.env.api.activeWatches();
    this.publish();
  }

  async syncNow(linkId: string): Promise<void> {
    const link = this.find(linkId);
    if (!link) return;
    if (!link.active) {
      this.log(link, "paused — resume to sync");
      return;
    }
    // The scan reads the ledger: what the folder has finished is written first, and what
    // finishes while the scan runs still counts as done when its answer is queued.
    await this.queue.writeRows(linkId);
    this.queue.scanBegun(linkId);
    try {
      const pending = await this.env.api.scanFolder(linkId);
      if (pending.length > 0) {
        this.log(link, `${pending.length} file(s) to send`);
        this.queue.enqueueFiles(
          pending.map((p) => ({
            linkId,
            path: p.path,
            relPath: p.rel_path,
            size: p.size,
            mtimeMs: p.mtime_ms,
          })),
        );
      } else {
        this.log(link, "up to date");
      }
      await this.env.api.updateLink(linkId, { touchSync: true });
      await this.reloadLinks();
    } catch (error) {
      this.log(link, failureText(error), "err");
    } finally {
      this.queue.scanEnded(linkId);
    }
  }

  async syncAll(): Promise<void> {
    const active = this.links.filter((l) => l.active).map((l) => l.id);
    for (const id of active) await this.syncNow(id);
  }

  clearLog(): void {
    this.activity.clear();
    // What the user asked for shows at once, not at the stream's rate.
    this.publish();
  }

  async reconcileWatches(): Promise<void> {
    const wanted = this.signedIn() ? this.links.filter((l) => l.active).map((l) => l.id) : [];
    try {
      const running = await this.env.api.activeWatches();
      for (const id of running) {
        if (!wanted.includes(id)) await this.env.api.stopWatch(id);
      }
      for (const id of wanted) {
        if (running.includes(id)) continue;
        const link = this.find(id);
        if (!link) continue;
        try {
          await this.env.api.startWatch(link.id, link.path, DEFAULT_STABLE_MS);
        } catch (error) {
          this.log(link, failureText(error), "err");
        }
      }
      this.live = await this.env.api.activeWatches();
      this.publish();
    } catch {
      // The watch list could not be read or a watch not stopped: the next pass tries again.
    }
  }

  // ---- inside ----

  private fileReady(payload: unknown): void {
    const decoded = decodeFileReady(payload);
    if (!decoded.ok) {
      // Nothing to queue it under; the folder's next rescan offers the file all the same.
      console.warn(`${FILE_READY_EVENT} dropped: ${decoded.error}`, payload);
      return;
    }
    const ready = decoded.value;
    const item: QueueItem = {
      linkId: ready.link_id,
      path: ready.path,
      relPath: ready.rel_path,
      size: ready.size,
      mtimeMs: ready.mtime_ms,
    };
    this.queue.enqueueFiles([item]);
  }

  /**
   * A list asked before an event was made may not hold it yet: such events stay, newest first,
   * ahead of the list. Events made before the list was asked are the list's business.
   */
  private withCreatedSince(asked: number, token: string, listed: EventBrief[]): EventBrief[] {
    this.created = this.created.filter((c) => c.asked >= asked && c.token === token);
    const missing = this.created
      .map((c) => c.event)
      .filter((e) => !listed.some((l) => l.id === e.id))
      .reverse();
    return [...missing, ...listed];
  }

  private find(linkId: string): FolderLink | undefined {
    return this.links.find((l) => l.id === linkId);
  }

  private log(link: FolderLink, status: string, kind: "info" | "err" = "info"): void {
    this.activity.add(link.id, baseName(link.path), status, kind);
  }

  private signedIn(): boolean {
    return Boolean(this.env.settings().token);
  }

  /**
   * The account and the signed-in state are read afresh at every publish. `soon`: a change of
   * the upload stream, told at the store's human rate; the rest is told at once.
   */
  private publish(soon = false): void {
    const read = readAccount(this.env);
    const last = this.getSnapshot().account;
    const account = sameAccount(read, last) ? last : read;
    const next: EngineSnapshot = {
      links: this.links,
      events: this.events,
      eventsError: this.eventsError,
      loadingEvents: this.loadingEvents,
      live: this.live,
      stats: this.queue.stats,
      log: this.activity.entries,
      signedIn: Boolean(account.token),
      account,
    };
    if (soon) this.replaceSoon(next);
    else this.replace(next);
  }
}
