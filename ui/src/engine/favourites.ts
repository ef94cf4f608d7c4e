// The Client Favourites flow: whose picks (an event's from the service, or a CSV's names), the
// shoot folder with the destination a copy would create, and the copy itself. One flow per
// showing of the view, so leaving the tab discards it; answers that come back after the user
// has moved on are dropped.

import { baseName } from "../api/format";
import type { Commands } from "../api/commands";
import type { ExtractReport, FavPicks } from "../api/records";
import { failureText } from "../shared/failure";
import { SnapshotStore } from "./store";
import type { EngineSettings, FolderLink } from "./types";

/** The client choice for everyone's picks. */
export const EVERYONE = "__all__";

export interface FavouritesState {
  eventId: string;
  picks: FavPicks | null;
  /** A group's `client`, or EVERYONE. */
  client: string;
  csvNames: string[] | null;
  csvFile: string | null;
  shoot: string | null;
  /** The folder a copy would create, as `favourites_dest` names it; empty when unknown. */
  dest: string;
  raw: boolean;
  subFolder: boolean;
  report: ExtractReport | null;
  /** Shared by fetching and copying. */
  busy: boolean;
  error: string | null;
}

/** The commands and dialogs the flow uses, with the wrappers' and the platform's signatures. */
export type FavouritesCommands = Pick<
  Commands,
  "fetchClientFavorites" | "parseFavoritesCsv" | "favouritesDest" | "extractClientFavourites"
> & {
  openFiles(options: {
    multiple: boolean;
    filters?: { name: string; extensions: string[] }[];
  }): Promise<string[] | null>;
  openFolder(options: { title?: string }): Promise<string | null>;
  revealPath(path: string): Promise<void>;
};

export interface FavouritesEnv {
  /** Read at every call, so that a command replaced meanwhile (as tests do) is the one sent. */
  commands: FavouritesCommands;
  /** The account as the engine publishes it. */
  account(): EngineSettings;
  /** The engine's links as it publishes them. */
  links(): FolderLink[];
}

/** The flow as the view starts it. */
export const FAVOURITES_START: FavouritesState = {
  eventId: "",
  picks: null,
  client: EVERYONE,
  csvNames: null,
  csvFile: null,
  shoot: null,
  dest: "",
  raw: true,
  subFolder: false,
  report: null,
  busy: false,
  error: null,
};

/** The links of the event, in store order. */
export function linkedFolders(links: FolderLink[], eventId: string): FolderLink[] {
  return links.filter((l) => l.event_id === eventId);
}

/** The CSV's names; else the chosen client's picks (everyone's, or the first group's). */
export function namesToCopy(state: FavouritesState): string[] {
  if (state.csvNames) return state.csvNames;
  if (!state.picks) return [];
  if (state.client === EVERYONE) return state.picks.all;
  return state.picks.groups.find((g) => g.client === state.client)?.filenames ?? [];
}

export function hasSource(state: FavouritesState): boolean {
  return state.picks !== null || state.csvNames !== null;
}

/** The client a copy goes under: only with the sub-folder switch on and one client chosen. */
export function clientArgOf(state: FavouritesState): string | null {
  return state.subFolder && state.client !== EVERYONE ? state.client : null;
}

export class FavouritesFlow extends SnapshotStore<FavouritesState> {
  /** The latest request for a list of names (picks or a CSV); an older answer is dropped. */
  private sourceAsked = 0;
  /** The latest destination asked, and for which folder and client. */
  private destAsked = 0;
  private destFor: { shoot: string | null; client: string | null } = { shoot: null, client: null };

  constructor(private readonly env: FavouritesEnv) {
    super(FAVOURITES_START);
  }

  private get state(): FavouritesState {
    return this.getSnapshot();
  }

  /** Every change goes through here: the destination follows the folder and the client. */
  private set(change: Partial<FavouritesState>): void {
    this.replace({ ...this.state, ...change });
    const shoot = this.state.shoot;
    const client = clientArgOf(this.state);
    if (shoot === this.destFor.shoot && client === this.destFor.client) return;
    this.destFor = { shoot, client };
    const asked = ++this.destAsked;
    if (!shoot) return;
    // Only the answer for the folder and client now on screen is shown.
    this.env.commands.favouritesDest(shoot, client).then(
      (dest) => {
        if (asked === this.destAsked) this.set({ dest });
      },
      () => {
        if (asked === this.destAsked) this.set({ dest: "" });
      },
    );
  }

  /** A new event starts afresh; its first linked folder is the likely shoot. */
  chooseEvent(eventId: string): void {
    if (eventId === this.state.eventId) return;
    const first = this.env.links().find((l) => l.event_id === eventId);
    this.set({
      eventId,
      picks: null,
      report: null,
      client: EVERYONE,
      ...(first ? { shoot: first.path } : {}),
    });
  }

  chooseClient(client: string): void {
    this.set({ client });
  }

  /** One of the event's linked folders; the report stays. */
  chooseShoot(path: string): void {
    this.set({ shoot: path });
  }

  setRaw(raw: boolean): void {
    this.set({ raw });
  }

  setSubFolder(subFolder: boolean): void {
    this.set({ subFolder });
  }

  async fetchPicks(): Promise<void> {
    const { baseUrl, token } = this.env.account();
    const { eventId } = this.state;
    if (!token || !eventId) return;
    const asked = ++this.sourceAsked;
    const current = () => asked === this.sourceAsked && this.state.eventId === eventId;
    this.set({ busy: true, error: null, report: null });
    try {
      const got = await this.env.commands.fetchClientFavorites({ base: baseUrl, token }, eventId);
      if (!current()) return;
      this.set({
        picks: got,
        csvNames: null,
        csvFile: null,
        ...(got.all.length === 0 ? { error: "No favourites marked for this event yet." } : {}),
      });
    } catch (e) {
      if (current()) this.set({ error: failureText(e) });
    } finally {
      this.set({ busy: false });
    }
  }

  async loadCsv(): Promise<void> {
    const chosen = await this.env.commands.openFiles({
      multiple: false,
      filters: [{ name: "CSV", extensions: ["csv", "txt"] }],
    });
    const file = chosen?.length === 1 ? chosen[0] : undefined;
    if (file === undefined) return;
    const asked = ++this.sourceAsked;
    this.set({ error: null });
    try {
      const got = await this.env.commands.parseFavoritesCsv(file);
      if (asked !== this.sourceAsked) return;
      this.set({ csvNames: got, csvFile: baseName(file), picks: null, report: null });
    } catch (e) {
      if (asked === this.sourceAsked) this.set({ error: failureText(e) });
    }
  }

  async browse(): Promise<void> {
    const chosen = await this.env.commands.openFolder({
      title: "Folder holding the full-res shoot",
    });
    if (typeof chosen !== "string") return;
    this.set({ shoot: chosen, report: null });
  }

  async copy(): Promise<void> {
    const state = this.state;
    const names = namesToCopy(state);
    if (!state.shoot || names.length === 0) return;
    const { eventId, shoot } = state;
    // A copy that answers after another event or folder was chosen reports on neither.
    const current = () => this.state.eventId === eventId && this.state.shoot === shoot;
    this.set({ busy: true, error: null });
    try {
      const report = await this.env.commands.extractClientFavourites(
        names,
        shoot,
        clientArgOf(state),
        state.raw,
      );
      if (current()) this.set({ report });
    } catch (e) {
      if (current()) this.set({ error: failureText(e) });
    }
    this.set({ busy: false });
  }

  async reveal(path: string): Promise<void> {
    try {
      await this.env.commands.revealPath(path);
    } catch (e) {
      this.set({ error: failureText(e) });
    }
  }
}
