// Listeners of the core's events, by event name.

export type EventHandler<T = unknown> = (payload: T) => void;

export class EventHub {
  private readonly handlers = new Map<string, Set<EventHandler>>();

  add(name: string, handler: EventHandler): void {
    let set = this.handlers.get(name);
    if (!set) {
      set = new Set();
      this.handlers.set(name, set);
    }
    set.add(handler);
  }

  remove(name: string, handler: EventHandler): void {
    const set = this.handlers.get(name);
    if (!set) return;
    set.delete(handler);
    if (set.size === 0) this.handlers.delete(name);
  }

  /** Calls every handler of `name`; one that throws does not keep the others from the event. */
  emit(name: string, payload: unknown): void {
    const set = this.handlers.get(name);
    if (!set) return;
    for (const handler of [...set]) {
      try {
        handler(payload);
      } catch (error) {
        console.error(`listener of ${name} failed`, error);
      }
    }
  }
}
