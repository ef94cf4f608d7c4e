import { beforeEach, describe, expect, it, vi } from "vitest";
import { FakeTransport } from "./fake-transport";
import {
  beforeWindowClose,
  CommandError,
  deleteToken,
  invoke,
  listen,
  openDialog,
  openUrl,
  pickFiles,
  pickFolder,
  readToken,
  revealItemInDir,
  setTransport,
  showMessage,
  storeToken,
} from "./index";

let fake: FakeTransport;

beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
});

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe("invoke", () => {
  it("sends the name and arguments and resolves with the answer", async () => {
    fake.answer = (cmd, args) => ({ cmd, echoed: args });
    await expect(invoke("scan_folder", { linkId: "abc" })).resolves.toEqual({
      cmd: "scan_folder",
      echoed: { linkId: "abc" },
    });
    await invoke("list_links");
    expect(fake.calls).toEqual([
      { cmd: "scan_folder", args: { linkId: "abc" } },
      { cmd: "list_links", args: {} },
    ]);
  });

  it("passes the failure text on unchanged", async () => {
    const text =
      "invalid args `linkId` for command `scan_folder`: command scan_folder missing required key linkId";
    fake.answer = () => {
      throw new Error(text);
    };
    const failure = await invoke("scan_folder", {}).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(CommandError);
    expect((failure as CommandError).message).toBe(text);
  });

  it("answers overlapping calls independently, in whatever order they finish", async () => {
    const slow = deferred<string>();
    fake.answer = (cmd) =>
      cmd === "slow" ? slow.promise : Promise.reject(new Error("fast failed"));
    const first = invoke("slow");
    const second = invoke("fast");
    await expect(second).rejects.toThrow("fast failed");
    slow.resolve("slow done");
    await expect(first).resolves.toBe("slow done");
  });
});

describe("listen", () => {
  it("resolves only once the event connection is in place", async () => {
    const gate = deferred<void>();
    fake.connect = () => gate.promise;
    let settled = false;
    const pending = listen("watcher://file-ready", () => {}).then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    gate.resolve();
    await pending;
    expect(settled).toBe(true);
  });

  it("delivers each event to the listeners of its name until they stop", async () => {
    const ready = vi.fn();
    const other = vi.fn();
    const stopReady = await listen("watcher://file-ready", ready);
    await listen("something-else", other);
    fake.emit("watcher://file-ready", { rel_path: "a.jpg" });
    stopReady();
    stopReady();
    fake.emit("watcher://file-ready", { rel_path: "b.jpg" });
    expect(ready.mock.calls).toEqual([[{ rel_path: "a.jpg" }]]);
    expect(other).not.toHaveBeenCalled();
    expect(fake.connections).toBe(1);
  });

  it("keeps delivering to the other listeners when one throws", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const second = vi.fn();
    await listen("e", () => {
      throw new Error("broken listener");
    });
    await listen("e", second);
    fake.emit("e", 1);
    expect(second).toHaveBeenCalledWith(1);
    expect(errors).toHaveBeenCalled();
    errors.mockRestore();
  });

  it("fails when the events cannot be reached, and tries again at the next listen", async () => {
    fake.connect = () => Promise.reject(new CommandError("harness event stream unavailable"));
    const handler = vi.fn();
    await expect(listen("e", handler)).rejects.toThrow("harness event stream unavailable");
    fake.connect = () => Promise.resolve();
    await listen("e", vi.fn());
    fake.emit("e", 2);
    expect(handler).not.toHaveBeenCalled();
    expect(fake.connections).toBe(2);
  });
});

describe("dialogs, opener and credential store", () => {
  it("sends the shell's call names and argument keys", async () => {
    fake.answer = (cmd) => (cmd === "plugin:keyring|get" ? "tok-1" : null);
    await openDialog({ directory: true, multiple: false, title: "Choose a folder" });
    await pickFiles({ multiple: true, filters: [{ name: "CSV", extensions: ["csv"] }] });
    await showMessage("Renamed 3 files", { kind: "info" });
    await openUrl("https://example.invalid/help");
    await revealItemInDir("/photos/a.jpg");
    await storeToken("tok-1");
    await expect(readToken()).resolves.toBe("tok-1");
    await deleteToken();
    expect(fake.calls).toEqual([
      {
        cmd: "plugin:dialog|open",
        args: { directory: true, multiple: false, title: "Choose a folder" },
      },
      {
        cmd: "plugin:dialog|open",
        args: { directory: false, multiple: true, filters: [{ name: "CSV", extensions: ["csv"] }] },
      },
      { cmd: "plugin:dialog|message", args: { message: "Renamed 3 files", kind: "info" } },
      { cmd: "plugin:opener|open_url", args: { url: "https://example.invalid/help" } },
      { cmd: "plugin:opener|reveal_item_in_dir", args: { path: "/photos/a.jpg" } },
      { cmd: "plugin:keyring|set", args: { token: "tok-1" } },
      { cmd: "plugin:keyring|get", args: {} },
      { cmd: "plugin:keyring|delete", args: {} },
    ]);
  });

  // Asked for one item, a list is no choice; asked for several, one path is a list of one.
  it.each([
    ["a cancelled dialog", null, null, null, null],
    ["one path", "/shoot", "/shoot", ["/shoot"], ["/shoot"]],
    ["a list of paths", ["/a.jpg", "/b.jpg"], null, null, ["/a.jpg", "/b.jpg"]],
    ["a list of one path", ["/a.csv"], null, null, ["/a.csv"]],
  ])("reads %s", async (_case, answer, folder, oneFile, files) => {
    fake.answer = () => answer;
    await expect(pickFolder()).resolves.toEqual(folder);
    await expect(pickFiles()).resolves.toEqual(oneFile);
    await expect(pickFiles({ multiple: true })).resolves.toEqual(files);
  });

  it("refuses answers of the wrong shape instead of passing them on", async () => {
    fake.answer = () => 42;
    await expect(openDialog({ directory: false, multiple: false })).rejects.toThrow(
      "open dialog: unexpected answer",
    );
    await expect(readToken()).rejects.toThrow("credential store: unexpected answer");
  });

  it("passes the store's refusal on as the failure text", async () => {
    const text = "The system's credential store is not available: no Secret Service answered.";
    fake.answer = () => {
      // A bridge may reject with the bare text.
      throw text;
    };
    await expect(storeToken("t")).rejects.toThrow(text);
    await expect(readToken()).rejects.toThrow(text);
  });
});

describe("the window's close step", () => {
  it("is the latest step given, and taking an older one back leaves it", async () => {
    const scope: { __kestrune_before_close?: () => Promise<void> } = {};
    const ran: string[] = [];
    const first = beforeWindowClose(async () => void ran.push("first"), scope);
    const second = beforeWindowClose(async () => void ran.push("second"), scope);
    first();
    await scope.__kestrune_before_close?.();
    expect(ran).toEqual(["second"]);
    second();
    expect(scope.__kestrune_before_close).toBeUndefined();
  });
});
