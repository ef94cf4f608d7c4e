// The test harness's bridge (`kestrune-harness serve`): POST /invoke/NAME with the arguments as
// JSON, answered {"ok": value} or {"err": text}; GET /events as Server-Sent Events of
// {"event", "payload"}. The harness serves no "plugin:" calls, so this side answers them: open
// dialogs as cancelled, the credential store in memory only, anything else refused.
import { failureText } from "../shared/failure";
import { CommandError, type EventSink, type InvokeArgs, type Transport } from "./transport";

/** The part of `EventSource` used here, so tests can hand in their own. */
export interface EventStream {
  onopen: ((this: EventStream, event: Event) => unknown) | null;
  onmessage: ((this: EventStream, event: MessageEvent<string>) => unknown) | null;
  onerror: ((this: EventStream, event: Event) => unknown) | null;
  close(): void;
}

export interface HarnessOptions {
  /** Prefix of /invoke and /events; "" for the origin that served the page. */
  baseUrl?: string;
  fetch?: typeof fetch;
  openEventStream?: (url: string) => EventStream;
}

export function createHarnessTransport(options: HarnessOptions = {}): Transport {
  const baseUrl = options.baseUrl ?? "";
  const doFetch = options.fetch ?? ((input, init) => fetch(input, init));
  const openEventStream =
    options.openEventStream ?? ((url: string) => new EventSource(url) as unknown as EventStream);
  // Never written anywhere: without the window there is no secure store to keep it in.
  let token: string | null = null;
  let stream: EventStream | null = null;

  function answerPlugin(cmd: string, args: InvokeArgs): unknown {
    switch (cmd) {
      case "plugin:dialog|open":
        return null;
      case "plugin:keyring|get":
        return token;
      case "plugin:keyring|set":
        if (typeof args["token"] !== "string") {
          throw new CommandError("credential store: the token must be a text");
        }
        token = args["token"];
        return null;
      case "plugin:keyring|delete":
        token = null;
        return null;
      default:
        throw new CommandError(`${cmd} is not available outside the app window`);
    }
  }

  async function invokeCore(cmd: string, args: InvokeArgs): Promise<unknown> {
    let response: Response;
    try {
      response = await doFetch(`${baseUrl}/invoke/${encodeURIComponent(cmd)}`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(args),
      });
    } catch (reason) {
      throw new CommandError(`harness unreachable: ${failureText(reason)}`);
    }
    let answer: unknown;
    try {
      answer = await response.json();
    } catch {
      throw new CommandError(`harness answered HTTP ${response.status} without JSON`);
    }
    if (typeof answer === "object" && answer !== null) {
      if ("ok" in answer) return answer.ok;
      if ("err" in answer && typeof answer.err === "string") throw new CommandError(answer.err);
    }
    throw new CommandError(`harness answered HTTP ${response.status} with an unknown shape`);
  }

  return {
    kind: "harness",
    async invoke(cmd, args) {
      if (cmd.startsWith("plugin:")) return answerPlugin(cmd, args);
      return invokeCore(cmd, args);
    },
    connectEvents(sink: EventSink) {
      stream?.close();
      const source = openEventStream(`${baseUrl}/events`);
      stream = source;
      return new Promise<void>((resolve, reject) => {
        let open = false;
        source.onopen = () => {
          open = true;
          resolve();
        };
        source.onerror = () => {
          // Once open, EventSource reconnects by itself; before that, give up and say so.
          if (open) return;
          source.close();
          if (stream === source) stream = null;
          reject(new CommandError("harness event stream unavailable"));
        };
        source.onmessage = (event) => {
          let message: unknown;
          try {
            message = JSON.parse(event.data);
          } catch {
            console.error("harness event that is not JSON", event.data);
            return;
          }
          if (typeof message === "object" && message !== null && "event" in message) {
            const { event: name, payload } = message as { event: unknown; payload?: unknown };
            if (typeof name === "string") sink(name, payload ?? null);
          }
        };
      });
    },
  };
}
