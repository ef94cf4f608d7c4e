// An immutable snapshot with subscribers: the shape in which views read what lives outside
// React (through useSyncExternalStore), so a view redraws exactly when a new snapshot is out.

export class SnapshotStore<T> {
  private readonly listeners = new Set<() => void>();

  protected constructor(private current: T) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** The same object until the next change, as useSyncExternalStore requires. */
  getSnapshot = (): T => this.current;

  /** Puts a new snapshot in place and tells every subscriber. */
  protected replace(next: T): void {
    this.current = next;
    for (const listener of this.listeners) listener();
  }
}
