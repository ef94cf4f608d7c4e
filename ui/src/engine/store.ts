// An immutable snapshot with subscribers: the shape in which views read what lives outside
// React (through useSyncExternalStore), so a view redraws when a new snapshot is out.
//
// Changes that come many times a second (the upload engine's stream: a log line, a counter and a
// row per photo, a burst of announcements when a card is copied) go out through `replaceSoon`,
// which tells the subscribers at a human rate: the first change at once, then at most one more
// per `notifyEveryMs`, the latest snapshot each time. `replace` tells them at once (what the
// user just did). `getSnapshot` always gives the latest snapshot, so a view drawn for any other
// reason in between shows it too.

export class SnapshotStore<T> {
  private readonly listeners = new Set<() => void>();
  private notifyTimer: ReturnType<typeof setTimeout> | null = null;
  private owed = false;

  /** @param notifyEveryMs the window of `replaceSoon` */
  protected constructor(
    private current: T,
    private readonly notifyEveryMs = 0,
  ) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** The same object until the next change, as useSyncExternalStore requires. */
  getSnapshot = (): T => this.current;

  /** Puts a new snapshot in place and tells every subscriber now. */
  protected replace(next: T): void {
    this.current = next;
    this.owed = false;
    this.notify();
  }

  /** Puts a new snapshot in place; the subscribers hear of it now or at the window's end. */
  protected replaceSoon(next: T): void {
    this.current = next;
    if (this.notifyEveryMs <= 0) {
      this.notify();
    } else if (this.notifyTimer !== null) {
      this.owed = true;
    } else {
      this.notify();
      this.notifyTimer = setTimeout(this.windowEnded, this.notifyEveryMs);
    }
  }

  private readonly windowEnded = (): void => {
    this.notifyTimer = null;
    if (!this.owed) return;
    this.owed = false;
    this.notify();
    this.notifyTimer = setTimeout(this.windowEnded, this.notifyEveryMs);
  };

  private notify(): void {
    for (const listener of this.listeners) listener();
  }
}
