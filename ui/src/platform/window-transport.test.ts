import { describe, expect, it, vi } from "vitest";
import { CommandError, chooseTransport, invoke, listen, setTransport } from "./index";
import { createWindowTransport, type BridgeMessage, type MessageBridge } from "./window-transport";

/** Stands in for WebKit's reply handler: answers each message through `reply`. */
function fakeBridge(reply: (message: BridgeMessage) => Promise<unknown>) {
  const messages: BridgeMessage[] = [];
  const bridge: MessageBridge = {
    postMessage(message) {
      messages.push(message);
      return reply(message);
    },
  };
  return { bridge, messages };
}

describe("window transport", () => {
  it("is chosen when the page runs inside the app window, the harness otherwise", () => {
    const { bridge } = fakeBridge(() => Promise.resolve(null));
    expect(chooseTransport({ webkit: { messageHandlers: { kestrune: bridge } } }).kind).toBe(
      "window",
    );
    expect(chooseTransport({ webkit: { messageHandlers: {} } }).kind).toBe("harness");
    expect(chooseTransport({}).kind).toBe("harness");
  });

  it("posts {cmd, args} and resolves with the reply's value", async () => {
    const { bridge, messages } = fakeBridge(() => Promise.resolve([{ id: "abc" }]));
    setTransport(createWindowTransport(bridge, {}));
    await expect(invoke("list_links")).resolves.toEqual([{ id: "abc" }]);
    expect(messages).toEqual([{ cmd: "list_links", args: {} }]);
  });

  it.each([
    ["an Error, as WebKit rejects", new Error("Command list_linkz not found")],
    ["a bare text", "Command list_linkz not found"],
  ])("turns a rejection with %s into the failure text", async (_case, reason) => {
    // eslint-disable-next-line @typescript-eslint/prefer-promise-reject-errors
    const { bridge } = fakeBridge(() => Promise.reject(reason));
    setTransport(createWindowTransport(bridge, {}));
    const failure = await invoke("list_linkz").catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(CommandError);
    expect((failure as Error).message).toBe("Command list_linkz not found");
  });

  it("fails a call that WebKit settled without an answer, and the next call goes on", async () => {
    let first = true;
    const { bridge } = fakeBridge(() => {
      const answer = first ? undefined : [];
      first = false;
      return Promise.resolve(answer);
    });
    setTransport(createWindowTransport(bridge, {}));
    const failure = await invoke("list_links").catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(CommandError);
    expect((failure as Error).message).toBe("the command ended without an answer");
    await expect(invoke("list_links")).resolves.toEqual([]);
  });

  it("fails the call when the message cannot even be posted", async () => {
    const bridge: MessageBridge = {
      postMessage() {
        throw new TypeError("cannot serialise");
      },
    };
    setTransport(createWindowTransport(bridge, {}));
    await expect(invoke("x", { f: 1 })).rejects.toThrow("cannot serialise");
  });

  it("delivers what the shell passes to __kestrune_event once someone listens", async () => {
    const scope: { __kestrune_event?: (name: string, payload: unknown) => void } = {};
    const { bridge } = fakeBridge(() => Promise.resolve(null));
    setTransport(createWindowTransport(bridge, scope));
    scope.__kestrune_event?.("watcher://file-ready", { early: true });
    const handler = vi.fn();
    const stop = await listen("watcher://file-ready", handler);
    const payload = { link_id: "abc", path: "/p/a.jpg", rel_path: "a.jpg", size: 1, mtime_ms: 2 };
    scope.__kestrune_event?.("watcher://file-ready", payload);
    stop();
    scope.__kestrune_event?.("watcher://file-ready", payload);
    expect(handler.mock.calls).toEqual([[payload]]);
  });
});
