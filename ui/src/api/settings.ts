// The settings record: `baseUrl` and `userName` in local storage under "kestrune.settings", the
// session token in the system's secure credential store with a copy in memory. The token is
// never written to local storage.
import { deleteToken, readToken, storeToken } from "../platform";
import { failureText } from "../shared/failure";
import { API_BASE_EDITABLE, BUILT_IN_BASE_URL } from "./config";

export interface Settings {
  baseUrl: string;
  token: string | null;
  userName: string | null;
}

export const SETTINGS_KEY = "kestrune.settings";

/** The parts of local storage the record needs. */
export type SettingsStorage = Pick<Storage, "getItem" | "setItem">;

export interface CredentialStore {
  read: () => Promise<string | null>;
  store: (token: string) => Promise<void>;
  remove: () => Promise<void>;
}

export interface SettingsDeps {
  storage: () => SettingsStorage;
  credentials: CredentialStore;
  builtInBaseUrl: string;
  apiBaseEditable: boolean;
}

export interface SettingsApi {
  /** Before the frame starts: the stored token into memory, and a token left in local storage moved out of it. */
  startSettings: () => Promise<void>;
  /** The record: local storage over the defaults, the token from memory. Never fails. */
  loadSettings: () => Settings;
  /**
   * Writes `baseUrl` and `userName` to local storage; a changed token goes to the credential
   * store (null or empty deletes the stored one). Rejects with the store's failure text; the
   * copy in memory has changed by then, so the session goes on signed in (or out) as asked.
   */
  saveSettings: (record: Settings) => Promise<void>;
}

/** Signed in: a token that is not empty. */
export function isSignedIn(settings: Settings): boolean {
  return typeof settings.token === "string" && settings.token !== "";
}

function parseStored(text: string | null): Record<string, unknown> | undefined {
  if (text === null) return {};
  try {
    const value: unknown = JSON.parse(text);
    if (value === null) return {};
    if (typeof value === "object" && !Array.isArray(value)) return value as Record<string, unknown>;
  } catch {
    // Not JSON: the defaults, and the text stays until the next save.
  }
  return undefined;
}

export function createSettings(deps: SettingsDeps): SettingsApi {
  let token: string | null = null;

  function readStored(): string | null {
    try {
      return deps.storage().getItem(SETTINGS_KEY);
    } catch {
      return null;
    }
  }

  function writeStored(record: { baseUrl: string; userName: string | null }): void {
    deps
      .storage()
      .setItem(
        SETTINGS_KEY,
        JSON.stringify({ baseUrl: record.baseUrl, userName: record.userName }),
      );
  }

  function loadSettings(): Settings {
    const stored = parseStored(readStored()) ?? {};
    const baseUrl =
      deps.apiBaseEditable && typeof stored["baseUrl"] === "string"
        ? stored["baseUrl"]
        : deps.builtInBaseUrl;
    const userName = typeof stored["userName"] === "string" ? stored["userName"] : null;
    return { baseUrl, token, userName };
  }

  async function startSettings(): Promise<void> {
    try {
      token = await deps.credentials.read();
    } catch (reason) {
      token = null;
      console.warn(`credential store: ${failureText(reason)}`);
    }
    const stored = parseStored(readStored());
    if (!stored || !("token" in stored)) return;
    const legacy = stored["token"];
    // The key goes whatever happens next: the token must not stay in the clear.
    const rest = { ...stored };
    delete rest["token"];
    try {
      deps.storage().setItem(SETTINGS_KEY, JSON.stringify(rest));
    } catch (reason) {
      // The page starts all the same; the next save writes the record without the key.
      console.warn(`settings: ${failureText(reason)}`);
    }
    if (typeof legacy === "string" && legacy !== "") {
      token = legacy;
      try {
        await deps.credentials.store(legacy);
      } catch (reason) {
        console.warn(`credential store: ${failureText(reason)}`);
      }
    }
  }

  async function saveSettings(record: Settings): Promise<void> {
    writeStored(record);
    const next = record.token === null || record.token === "" ? null : record.token;
    if (next === token) return;
    token = next;
    if (next === null) await deps.credentials.remove();
    else await deps.credentials.store(next);
  }

  return { startSettings, loadSettings, saveSettings };
}

const settings = createSettings({
  storage: () => window.localStorage,
  credentials: { read: readToken, store: storeToken, remove: deleteToken },
  builtInBaseUrl: BUILT_IN_BASE_URL,
  apiBaseEditable: API_BASE_EDITABLE,
});

export const { startSettings, loadSettings, saveSettings } = settings;
