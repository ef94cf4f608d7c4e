// What the platform module needs from the bridge to the core, whichever carries it.
import { failureText } from "../shared/failure";

/** Arguments of one call: a JSON object. */
export type InvokeArgs = Record<string, unknown>;

/** Hands each event from the core to the page's listeners. */
export type EventSink = (name: string, payload: unknown) => void;

export interface Transport {
  /** "window": the app window's message handler; "harness": the test harness over loopback HTTP. */
  readonly kind: "window" | "harness";
  /**
   * Sends one call (a command of the core, or a "plugin:" call of the shell). Resolves with the
   * JSON answer; rejects with a `CommandError` carrying the failure text unchanged.
   */
  invoke(cmd: string, args: InvokeArgs): Promise<unknown>;
  /**
   * Starts delivering the core's events to `sink`; resolves once nothing sent from now on can be
   * missed, rejects with a `CommandError` when the events cannot be reached.
   */
  connectEvents(sink: EventSink): Promise<void>;
}

/** The failure of a call. `message` is the failure text exactly as the core or shell gave it. */
export class CommandError extends Error {
  constructor(text: string) {
    super(text);
    this.name = "CommandError";
  }
}

/** `reason` as a `CommandError`, keeping an existing one as it is. */
export function asCommandError(reason: unknown): CommandError {
  return reason instanceof CommandError ? reason : new CommandError(failureText(reason));
}
