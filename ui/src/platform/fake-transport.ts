// A transport for tests: records every call and answers through a handler the test sets.
import { asCommandError, type EventSink, type InvokeArgs, type Transport } from "./transport";

export interface RecordedCall {
  cmd: string;
  args: InvokeArgs;
}

export class FakeTransport implements Transport {
  readonly kind = "window" as const;
  readonly calls: RecordedCall[] = [];
  /** Answers a call; throwing (or rejecting) fails it with that text. */
  answer: (cmd: string, args: InvokeArgs) => unknown = () => null;
  /** Decides when (and whether) the event connection is in place. */
  connect: () => Promise<void> = () => Promise.resolve();
  connections = 0;
  private sink: EventSink | null = null;

  async invoke(cmd: string, args: InvokeArgs): Promise<unknown> {
    this.calls.push({ cmd, args: structuredClone(args) });
    try {
      return await this.answer(cmd, args);
    } catch (reason) {
      throw asCommandError(reason);
    }
  }

  connectEvents(sink: EventSink): Promise<void> {
    this.connections += 1;
    this.sink = sink;
    return this.connect();
  }

  /** Sends an event from the "core". */
  emit(name: string, payload: unknown): void {
    this.sink?.(name, payload);
  }
}
