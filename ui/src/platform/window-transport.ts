// The app window's bridge: WebKit's script message handler "kestrune" with a reply, and events
// that the shell delivers by calling `window.__kestrune_event(name, payload)`.
import {
  asCommandError,
  CommandError,
  type EventSink,
  type InvokeArgs,
  type Transport,
} from "./transport";

/** The failure of a call whose answer never came back (the shell's own text for the same). */
export const UNANSWERED = "the command ended without an answer";

export interface BridgeMessage {
  cmd: string;
  args: InvokeArgs;
}

/** `window.webkit.messageHandlers.kestrune`: answers each message with a promise. */
export interface MessageBridge {
  postMessage(message: BridgeMessage): Promise<unknown>;
}

/** Where the shell looks for the event entry point. */
export interface EventEntryPoint {
  __kestrune_event?: (name: string, payload: unknown) => void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { kestrune?: MessageBridge } };
    __kestrune_event?: (name: string, payload: unknown) => void;
  }
}

/** The window's bridge when the page runs inside the app window, else nothing. */
export function findMessageBridge(scope: Partial<Window>): MessageBridge | undefined {
  return scope.webkit?.messageHandlers?.kestrune;
}

export function createWindowTransport(bridge: MessageBridge, target: EventEntryPoint): Transport {
  // In place from the start, so an event the shell sends before anyone listens is dropped
  // quietly instead of failing in the shell's script.
  let deliver: EventSink | null = null;
  target.__kestrune_event = (name, payload) => deliver?.(name, payload);
  return {
    kind: "window",
    async invoke(cmd, args) {
      let answer: unknown;
      try {
        // The shell reads the message as JSON: a plain object, never undefined.
        answer = await bridge.postMessage({ cmd, args });
      } catch (reason) {
        throw asCommandError(reason);
      }
      // Every answer of the shell is JSON, so never undefined: that is what WebKit sends for a
      // call the shell let go of unanswered, and the call failed.
      if (answer === undefined) throw new CommandError(UNANSWERED);
      return answer;
    },
    connectEvents(sink: EventSink) {
      deliver = sink;
      return Promise.resolve();
    },
  };
}
