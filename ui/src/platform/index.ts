// The only code of the page that knows the bridge to the core: commands, events, the native
// dialogs, the opener and the credential store. The transport is chosen once, at first use: the
// app window's message handler when the page runs inside the window, else the test harness's
// loopback HTTP on the origin that served the page.
import { EventHub, type EventHandler } from "./events";
import { createHarnessTransport } from "./harness-transport";
import { CommandError, type InvokeArgs, type Transport } from "./transport";
import { createWindowTransport, findMessageBridge } from "./window-transport";

export { CommandError } from "./transport";
export type { InvokeArgs, Transport } from "./transport";
export type { EventHandler } from "./events";

/** Stops the listener that `listen` put in place; calling it again does nothing. */
export type UnlistenFn = () => void;

let transport: Transport | null = null;
let hub = new EventHub();
let connected: Promise<void> | null = null;

/** The transport for a page running in `scope`. */
export function chooseTransport(
  scope: Partial<Window> = typeof window === "undefined" ? {} : window,
): Transport {
  const bridge = findMessageBridge(scope);
  return bridge ? createWindowTransport(bridge, scope) : createHarnessTransport();
}

/** Replaces the transport (tests); listeners and the event connection start afresh. */
export function setTransport(next: Transport): void {
  transport = next;
  hub = new EventHub();
  connected = null;
}

function current(): Transport {
  transport ??= chooseTransport();
  return transport;
}

/**
 * Calls a command of the core (or a "plugin:" call of the shell) with a JSON object of
 * arguments. Resolves with the answer; rejects with a `CommandError` whose message is the
 * failure text, unchanged.
 */
export function invoke<T = unknown>(cmd: string, args: InvokeArgs = {}): Promise<T> {
  return current().invoke(cmd, args) as Promise<T>;
}

/**
 * Listens for the core's event `name`. Resolves once the listener is in place, so that no event
 * sent after that is missed, with the function that stops it.
 */
export async function listen<T = unknown>(
  name: string,
  handler: EventHandler<T>,
): Promise<UnlistenFn> {
  const target = hub;
  const entry = handler as EventHandler;
  target.add(name, entry);
  try {
    connected ??= current().connectEvents((event, payload) => target.emit(event, payload));
    await connected;
  } catch (reason) {
    target.remove(name, entry);
    connected = null;
    throw reason;
  }
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    target.remove(name, entry);
  };
}

// The window's close step.

type CloseScope = { __kestrune_before_close?: () => Promise<void> };

/**
 * Gives the window a step to wait for when the user closes it (the shell calls
 * `__kestrune_before_close` and closes once its promise settles, or after a short wait). One step
 * at a time; the function it gives takes this one back.
 */
export function beforeWindowClose(
  step: () => Promise<void>,
  scope: CloseScope = typeof window === "undefined" ? {} : (window as CloseScope),
): UnlistenFn {
  const hook = () => step();
  scope.__kestrune_before_close = hook;
  return () => {
    if (scope.__kestrune_before_close === hook) delete scope.__kestrune_before_close;
  };
}

// Native dialogs.

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  directory: boolean;
  multiple: boolean;
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

/** The native open dialog: a path, a list of paths, or null when the user cancels. */
export async function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  const args: InvokeArgs = { directory: options.directory, multiple: options.multiple };
  if (options.title !== undefined) args["title"] = options.title;
  if (options.defaultPath !== undefined) args["defaultPath"] = options.defaultPath;
  if (options.filters !== undefined) args["filters"] = options.filters;
  const answer = await invoke("plugin:dialog|open", args);
  if (answer === null || answer === undefined) return null;
  if (typeof answer === "string") return answer;
  if (Array.isArray(answer) && answer.every((item) => typeof item === "string")) {
    return answer;
  }
  throw new CommandError("open dialog: unexpected answer");
}

/** One folder, or null when the user cancels. The shell was asked for one: a list is no choice. */
export async function pickFolder(
  options: { title?: string; defaultPath?: string } = {},
): Promise<string | null> {
  const answer = await openDialog({ ...options, directory: true, multiple: false });
  return Array.isArray(answer) ? null : answer;
}

/** One or several files (by `multiple`), or null when the user cancels; asked for one, a list is no choice. */
export async function pickFiles(
  options: {
    title?: string;
    defaultPath?: string;
    filters?: DialogFilter[];
    multiple?: boolean;
  } = {},
): Promise<string[] | null> {
  const { multiple = false, ...rest } = options;
  const answer = await openDialog({ ...rest, directory: false, multiple });
  if (answer === null) return null;
  if (Array.isArray(answer)) return multiple ? answer : null;
  return [answer];
}

export type MessageKind = "info" | "warning" | "error";

/** A native message dialog; resolves once it is shown, not when it is dismissed. */
export async function showMessage(
  message: string,
  options: { title?: string; kind?: MessageKind } = {},
): Promise<void> {
  const args: InvokeArgs = { message };
  if (options.title !== undefined) args["title"] = options.title;
  if (options.kind !== undefined) args["kind"] = options.kind;
  await invoke("plugin:dialog|message", args);
}

// The opener.

/** Opens an http, https, mailto or tel address with the system's handler. */
export async function openUrl(url: string): Promise<void> {
  await invoke("plugin:opener|open_url", { url });
}

/** Shows `path` in the file manager. */
export async function revealItemInDir(path: string): Promise<void> {
  await invoke("plugin:opener|reveal_item_in_dir", { path });
}

// The credential store of the session token.

/** Keeps `token` in the system's secure store, replacing any stored one. */
export async function storeToken(token: string): Promise<void> {
  await invoke("plugin:keyring|set", { token });
}

/** The stored token, or null when none is stored. */
export async function readToken(): Promise<string | null> {
  const answer = await invoke("plugin:keyring|get", {});
  if (answer === null || answer === undefined) return null;
  if (typeof answer === "string") return answer;
  throw new CommandError("credential store: unexpected answer");
}

/** Removes the stored token; nothing stored is not a failure. */
export async function deleteToken(): Promise<void> {
  await invoke("plugin:keyring|delete", {});
}
