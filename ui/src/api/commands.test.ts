import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { beforeEach, describe, expect, it } from "vitest";
import { FakeTransport } from "../platform/fake-transport";
import { setTransport } from "../platform";
import { commands as api } from "./commands";
import type { CommandName } from "./commands";

/** The core's command table, read from its rows: command<&body>("name", {"key", ...}, ...). */
function coreTable(): Map<string, string[]> {
  const source = readFileSync(
    fileURLToPath(new URL("../../../native/src/app/commands.cpp", import.meta.url)),
    "utf8",
  );
  const table = new Map<string, string[]>();
  for (const m of source.matchAll(/command<[^>]+>\(\s*"(\w+)",\s*\{([^}]*)\}/g)) {
    table.set(
      m[1]!,
      [...m[2]!.matchAll(/"(\w+)"/g)].map((k) => k[1]!),
    );
  }
  return table;
}

const auth = { base: "http://127.0.0.1:1431", token: "tok" };
const upFile = {
  client_file_id: "a.jpg",
  path: "/p/Kestrune-compressed/a.jpg",
  filename: "a.jpg",
  content_type: "image/jpeg",
  sha256: "00",
  size: 1,
  folder_path: null,
  upload_quality: "standard",
};

// One call of every wrapper; the record type makes sure no command is left out.
const calls: Record<CommandName, () => Promise<unknown>> = {
  list_links: () => api.listLinks(),
  add_link: () => api.addLink("/p", "ev1", "Gala", "standard"),
  update_link: () =>
    api.updateLink("abc", {
      active: false,
      quality: "maximum",
      eventId: "ev2",
      eventTitle: "Gala",
      fileOriginals: true,
      addUploaded: 1,
      touchSync: true,
    }),
  remove_link: () => api.removeLink("abc"),
  scope_stale: () => api.scopeStale(),
  scope_regrant: () => api.scopeRegrant("abc", "/p"),
  scan_folder: () => api.scanFolder("abc"),
  ledger_mark: () => api.ledgerMark("abc", [["a.jpg", 1, 2, "uploaded"]]),
  ledger_reset: () => api.ledgerReset("abc"),
  start_watch: () => api.startWatch("abc", "/p"),
  stop_watch: () => api.stopWatch("abc"),
  stop_all_watches: () => api.stopAllWatches(),
  active_watches: () => api.activeWatches(),
  move_ingested: () => api.moveIngested("/p/a.jpg", "success"),
  compress_tier: () => api.compressTier("/p/a.jpg", "standard"),
  favourites_dest: () => api.favouritesDest("/p", null),
  extract_client_favourites: () => api.extractClientFavourites(["a.jpg"], "/p", "Ann", true),
  extract_selected: () => api.extractSelected(["a.jpg"], "/p", "/q", false),
  parse_favorites_csv: () => api.parseFavoritesCsv("/p/picks.csv"),
  plan_rename: () => api.planRename("/p", "Gala-", 1, 3),
  apply_rename: () => api.applyRename([{ from: "a.jpg", to: "Gala-001.jpg" }]),
  otp_request: () => api.otpRequest(auth.base, "ann@example.invalid"),
  otp_verify: () => api.otpVerify(auth.base, "ann@example.invalid", "123456"),
  list_events: () => api.listEvents({ ...auth, userName: "Ann" } as typeof auth),
  create_event: () => api.createEvent(auth, { title: "Gala", type: "Wedding" }),
  create_session: () => api.createSession(auth, "ev1", 0, 0),
  upload_files: () => api.uploadFiles(auth, "ev1", "s1", [upFile]),
  fetch_client_favorites: () => api.fetchClientFavorites(auth, "ev1"),
};

let fake: FakeTransport;
beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
});

describe("command wrappers", () => {
  it("cover the core's commands, each with exactly the keys the core reads", async () => {
    const table = coreTable();
    expect(Object.keys(calls).sort()).toEqual([...table.keys()].sort());
    for (const send of Object.values(calls)) await send();
    for (const { cmd, args } of fake.calls) {
      expect({ cmd, keys: Object.keys(args).sort() }).toEqual({
        cmd,
        keys: [...(table.get(cmd) ?? [])].sort(),
      });
    }
  });

  it("send the defaults the page relies on", async () => {
    await api.startWatch("abc", "/p");
    await api.compressTier("/p/a.jpg", "maximum");
    await api.updateLink("abc", { touchSync: true });
    expect(fake.calls.map((c) => c.args)).toEqual([
      { linkId: "abc", root: "/p", stableMs: 2000 },
      { srcPath: "/p/a.jpg", destPath: null, tier: "maximum" },
      { id: "abc", touchSync: true },
    ]);
  });

  it("send the empty or missing values of a new event as null", async () => {
    await api.createEvent(auth, {
      title: "  Gala  ",
      date: "",
      venue: "Hall",
      type: "Other",
      customType: undefined,
      accessMode: "public",
    });
    expect(fake.calls[0]!.args).toEqual({
      base: auth.base,
      token: "tok",
      title: "  Gala  ",
      date: null,
      venue: "Hall",
      eventType: "Other",
      customType: null,
      accessMode: "public",
    });
  });
});
