// The activity log the Watched Folders view shows: what the engine did, newest first.

export type LogKind = "info" | "work" | "ok" | "dup" | "err";

export interface LogEntry {
  id: number;
  linkId: string;
  name: string;
  status: string;
  kind: LogKind;
}

/** The log keeps this many lines; an older one goes when a new one comes. */
export const LOG_LIMIT = 400;

export class ActivityLog {
  private nextId = 0;
  private list: LogEntry[] = [];

  /** @param changed called after every change, with the new list in place */
  constructor(private readonly changed: () => void) {}

  /** Newest first; a new array after every change, so that a snapshot may hold it as it is. */
  get entries(): LogEntry[] {
    return this.list;
  }

  add(linkId: string, name: string, status: string, kind: LogKind): void {
    const entry: LogEntry = { id: this.nextId++, linkId, name, status, kind };
    this.list = [entry, ...this.list].slice(0, LOG_LIMIT);
    this.changed();
  }

  /** Empties the log; ids go on counting, so a view's row keys stay unique. */
  clear(): void {
    this.list = [];
    this.changed();
  }
}
