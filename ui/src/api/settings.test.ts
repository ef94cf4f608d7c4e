import { describe, expect, it, vi } from "vitest";
import { createSettings, isSignedIn, SETTINGS_KEY, type CredentialStore } from "./settings";

const BUILT_IN = "http://127.0.0.1:1431";

/** Local storage and a credential store kept in maps, with what reached each. */
function setup(options: { editable?: boolean; stored?: string; keyring?: string | null } = {}) {
  const storage = new Map<string, string>();
  if (options.stored !== undefined) storage.set(SETTINGS_KEY, options.stored);
  const keyring: { token: string | null } = { token: options.keyring ?? null };
  const credentials: CredentialStore = {
    read: vi.fn(() => Promise.resolve(keyring.token)),
    store: vi.fn((token: string) => {
      keyring.token = token;
      return Promise.resolve();
    }),
    remove: vi.fn(() => {
      keyring.token = null;
      return Promise.resolve();
    }),
  };
  const settings = createSettings({
    storage: () => ({
      getItem: (key) => storage.get(key) ?? null,
      setItem: (key, value) => void storage.set(key, value),
    }),
    credentials,
    builtInBaseUrl: BUILT_IN,
    apiBaseEditable: options.editable ?? false,
  });
  const record = () => JSON.parse(storage.get(SETTINGS_KEY) ?? "null") as unknown;
  return { settings, storage, keyring, credentials, record };
}

describe("settings record", () => {
  it("ignores a stored base URL unless the build lets it be edited", () => {
    const stored = JSON.stringify({ baseUrl: "http://127.0.0.1:9999", userName: "Ann" });
    expect(setup({ stored }).settings.loadSettings()).toEqual({
      baseUrl: BUILT_IN,
      token: null,
      userName: "Ann",
    });
    expect(setup({ stored, editable: true }).settings.loadSettings().baseUrl).toBe(
      "http://127.0.0.1:9999",
    );
  });

  it.each([["not json {"], ["[1,2]"], ["null"]])(
    "reads %j as the defaults and keeps it",
    (stored) => {
      const { settings, storage } = setup({ stored, editable: true });
      expect(settings.loadSettings()).toEqual({ baseUrl: BUILT_IN, token: null, userName: null });
      expect(storage.get(SETTINGS_KEY)).toBe(stored);
    },
  );

  it("signs in and out with the token in the credential store only", async () => {
    const { settings, keyring, record } = setup({ keyring: null });
    await settings.startSettings();
    await settings.saveSettings({ baseUrl: BUILT_IN, token: "tok-1", userName: "Ann" });
    expect(record()).toEqual({ baseUrl: BUILT_IN, userName: "Ann" });
    expect(keyring.token).toBe("tok-1");
    expect(isSignedIn(settings.loadSettings())).toBe(true);

    await settings.saveSettings({ baseUrl: BUILT_IN, token: null, userName: null });
    expect(record()).toEqual({ baseUrl: BUILT_IN, userName: null });
    expect(keyring.token).toBeNull();
    expect(settings.loadSettings()).toEqual({ baseUrl: BUILT_IN, token: null, userName: null });
  });

  it("touches the credential store only when the token changes", async () => {
    const { settings, credentials } = setup({ keyring: "tok-1", editable: true });
    await settings.startSettings();
    await settings.saveSettings({ baseUrl: "http://127.0.0.1:2", token: "tok-1", userName: "Ann" });
    expect(credentials.store).not.toHaveBeenCalled();
    expect(credentials.remove).not.toHaveBeenCalled();
    expect(settings.loadSettings().baseUrl).toBe("http://127.0.0.1:2");
  });

  it("starts signed in with the stored token, and signed out when the store fails", async () => {
    const signedIn = setup({ keyring: "tok-1" });
    await signedIn.settings.startSettings();
    expect(signedIn.settings.loadSettings().token).toBe("tok-1");

    const failing = setup();
    vi.mocked(failing.credentials.read).mockRejectedValue(new Error("no Secret Service"));
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await failing.settings.startSettings();
    expect(failing.settings.loadSettings().token).toBeNull();
    warn.mockRestore();
  });

  it("moves a token left in local storage into the credential store", async () => {
    const stored = JSON.stringify({ baseUrl: BUILT_IN, token: "old-tok", userName: "Ann" });
    const { settings, keyring, record } = setup({ stored });
    await settings.startSettings();
    expect(record()).toEqual({ baseUrl: BUILT_IN, userName: "Ann" });
    expect(keyring.token).toBe("old-tok");
    expect(settings.loadSettings().token).toBe("old-tok");
  });

  it("drops a left-over token from local storage even when the store refuses it", async () => {
    const stored = JSON.stringify({ token: "old-tok" });
    const { settings, credentials, record } = setup({ stored });
    vi.mocked(credentials.store).mockRejectedValue(new Error("no Secret Service"));
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await settings.startSettings();
    expect(record()).toEqual({});
    expect(settings.loadSettings().token).toBe("old-tok");
    expect(JSON.stringify(warn.mock.calls)).not.toContain("old-tok");
    warn.mockRestore();
  });

  it("reports a refused token and keeps the session signed in", async () => {
    const { settings, credentials } = setup();
    vi.mocked(credentials.store).mockRejectedValue(new Error("no Secret Service"));
    await expect(
      settings.saveSettings({ baseUrl: BUILT_IN, token: "tok-1", userName: "Ann" }),
    ).rejects.toThrow("no Secret Service");
    expect(settings.loadSettings().token).toBe("tok-1");
  });

  it("starts with the left-over token when local storage refuses the rewrite", async () => {
    const stored = JSON.stringify({ baseUrl: BUILT_IN, token: "old-tok", userName: "Ann" });
    const { keyring } = setup();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const settings = createSettings({
      storage: () => ({
        getItem: () => stored,
        setItem: () => {
          throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
        },
      }),
      credentials: {
        read: () => Promise.resolve(keyring.token),
        store: (token) => {
          keyring.token = token;
          return Promise.resolve();
        },
        remove: () => Promise.resolve(),
      },
      builtInBaseUrl: BUILT_IN,
      apiBaseEditable: false,
    });
    await expect(settings.startSettings()).resolves.toBeUndefined();
    expect(settings.loadSettings()).toMatchObject({ token: "old-tok", userName: "Ann" });
    expect(keyring.token).toBe("old-tok");
    expect(warn.mock.calls).toEqual([["settings: The quota has been exceeded."]]);
    warn.mockRestore();
  });
});
