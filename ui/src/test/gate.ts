// One way for a test to hold a command: calls wait at the gate until the test lets them go.

export interface Gate<A extends unknown[], R> {
  /** Put in place of the command. */
  readonly call: (...args: A) => Promise<R>;
  /** How many calls came to the gate (held ones, answered or not). */
  readonly count: number;
  /** The arguments of held call `i`, in arrival order. */
  args(i: number): A;
  /**
   * Answers held call `i` (every unanswered one, in arrival order, when `i` is left out) with
   * `value`, or else with what the command answered when it was called.
   */
  release(i?: number, value?: R): void;
  /** Fails held call `i` with `error` (the command's own answer is dropped). */
  fail(i: number, error: unknown): void;
  /** Lets every later call through at once; calls already held stay held. */
  open(): void;
}

interface Held<A, R> {
  args: A;
  answer: Promise<R> | null;
  settle: ((r: Promise<R>) => void) | null;
}

/**
 * Holds calls of a command. `through` is the command itself: it runs when the call arrives
 * (so a fake records the call and answers from its state of that moment) and its answer waits
 * for `release`. Only the first `hold` calls are held; later ones go through at once.
 */
export function gate<A extends unknown[], R>(
  through?: (...args: A) => R | Promise<R>,
  hold = Infinity,
): Gate<A, R> {
  const held: Held<A, R>[] = [];
  let opened = false;
  const answer = (entry: Held<A, R> | undefined, result: () => Promise<R>) => {
    if (!entry?.settle) return;
    const done = entry.settle;
    entry.settle = null;
    done(result());
  };
  return {
    call: (...args: A) => {
      // Called at once (an async wrapper turns a throw into a failed answer).
      const now = through ? (async () => through(...args))() : null;
      if (opened || held.length >= hold) {
        if (!now) throw new Error("a gate without its command cannot let calls through");
        return now;
      }
      // An answer that is never asked for must not surface as an unhandled rejection.
      now?.catch(() => {});
      const entry: Held<A, R> = { args, answer: now, settle: null };
      held.push(entry);
      return new Promise<R>((resolve) => (entry.settle = resolve));
    },
    get count() {
      return held.length;
    },
    args: (i) => {
      const entry = held[i];
      if (!entry) throw new Error(`no call ${i} at the gate (${held.length} came)`);
      return entry.args;
    },
    release: (i, value) => {
      const chosen = i === undefined ? held : [held[i]];
      for (const entry of chosen) {
        answer(entry, () => {
          if (value !== undefined) return Promise.resolve(value);
          if (!entry?.answer) throw new Error("a gate without its command needs a value");
          return entry.answer;
        });
      }
    },
    fail: (i, error) =>
      answer(held[i], async () => {
        // Commands fail with their plain text, as the core's do.
        throw error;
      }),
    open: () => {
      opened = true;
    },
  };
}
