import { describe, expect, it, vi } from "vitest";

import type { ExtractReport, FavPicks } from "../api/records";
import type { FavouritesCommands, FavouritesState } from "./favourites";
import { clientArgOf, EVERYONE, FAVOURITES_START, FavouritesFlow, namesToCopy } from "./favourites";
import { link } from "./fakeCore";
import { gate } from "../test/gate";
import { settle } from "../test/settle";

const picks: FavPicks = {
  groups: [
    { client: "Ana", count: 2, filenames: ["a.jpg", "b.jpg"] },
    { client: "Tom", count: 1, filenames: ["c.jpg"] },
  ],
  all: ["a.jpg", "b.jpg", "c.jpg"],
};

function setup(overrides: Partial<FavouritesCommands> = {}, token: string | null = "tok") {
  const commands: FavouritesCommands = {
    fetchClientFavorites: vi.fn(async () => picks),
    parseFavoritesCsv: vi.fn(async () => ["x.jpg"]),
    favouritesDest: vi.fn(async (parent: string, client: string | null) =>
      client ? `${parent}/Client Favourites/${client}` : `${parent}/Client Favourites`,
    ),
    extractClientFavourites: vi.fn(async () => ({
      copied: [],
      missing: [],
      total_copied_bytes: 0,
      dest_dir: "/d",
    })),
    openFiles: vi.fn(async () => ["/exports/picks.csv"]),
    openFolder: vi.fn(async () => "/elsewhere/shoot"),
    revealPath: vi.fn(async () => undefined),
    ...overrides,
  };
  const links = [
    link("a", { event_id: "e1", path: "/shoots/day1" }),
    link("b", { event_id: "e1" }),
  ];
  const flow = new FavouritesFlow({
    commands,
    account: () => ({ baseUrl: "http://svc", token, userName: null }),
    links: () => links,
  });
  return { flow, commands };
}

describe("namesToCopy and clientArgOf", () => {
  const base = FAVOURITES_START;
  it.each<[string, Partial<FavouritesState>, string[], string | null]>([
    ["no source", {}, [], null],
    ["everyone's picks, switch on", { picks, subFolder: true }, picks.all, null],
    ["one client, switch off", { picks, client: "Tom" }, ["c.jpg"], null],
    ["one client, switch on", { picks, client: "Ana", subFolder: true }, ["a.jpg", "b.jpg"], "Ana"],
    ["a client the picks no longer hold", { picks, client: "Zoe" }, [], null],
    [
      "a CSV under a chosen client",
      { csvNames: ["x.jpg"], client: "Ana", subFolder: true },
      ["x.jpg"],
      "Ana",
    ],
  ])("%s", (_, change, names, client) => {
    const state = { ...base, ...change };
    expect(namesToCopy(state)).toEqual(names);
    expect(clientArgOf(state)).toBe(client);
  });
});

describe("FavouritesFlow", () => {
  it("keeps the destination of the folder and client on screen and drops older answers", async () => {
    const dest = gate<[string, string | null], string>();
    const { flow, commands } = setup({ favouritesDest: vi.fn(dest.call) });
    flow.chooseEvent("e1");
    expect(flow.getSnapshot().shoot).toBe("/shoots/day1");
    flow.chooseShoot("/shoots/b");
    expect([dest.args(0), dest.args(1)]).toEqual([
      ["/shoots/day1", null],
      ["/shoots/b", null],
    ]);
    dest.release(1, "/shoots/b/Client Favourites");
    dest.release(0, "/shoots/day1/Client Favourites");
    await settle();
    expect(flow.getSnapshot().dest).toBe("/shoots/b/Client Favourites");

    // Another client without the sub-folder switch names the same folder: nothing is asked.
    await flow.fetchPicks();
    flow.chooseClient("Ana");
    expect(commands.favouritesDest).toHaveBeenCalledTimes(2);
    flow.setSubFolder(true);
    expect(commands.favouritesDest).toHaveBeenLastCalledWith("/shoots/b", "Ana");
    dest.fail(2, "no such folder");
    await settle();
    expect(flow.getSnapshot().dest).toBe("");
  });

  it("drops picks or names that answer after another event or another list was asked for", async () => {
    const fetching = gate<[unknown, string], FavPicks>();
    const parsing = gate<[string], string[]>();
    const { flow } = setup({
      fetchClientFavorites: fetching.call,
      parseFavoritesCsv: parsing.call,
    });
    flow.chooseEvent("e1");
    const first = flow.fetchPicks();
    expect(flow.getSnapshot().busy).toBe(true);
    flow.chooseEvent("e2");
    fetching.release(0, picks);
    await first;
    expect(flow.getSnapshot()).toMatchObject({ picks: null, busy: false, shoot: "/shoots/day1" });

    const loading = flow.loadCsv();
    await settle();
    const refetch = flow.fetchPicks();
    expect(fetching.args(1)[1]).toBe("e2");
    fetching.release(1, { groups: [], all: [] });
    await refetch;
    parsing.release(0, ["x.jpg"]);
    await loading;
    expect(flow.getSnapshot()).toMatchObject({
      csvNames: null,
      picks: { groups: [], all: [] },
      error: "No favourites marked for this event yet.",
    });
  });

  it("fetches only signed in, clears the CSV on a fetch and the picks on a CSV, and copies", async () => {
    const signedOut = setup({}, null);
    signedOut.flow.chooseEvent("e1");
    await signedOut.flow.fetchPicks();
    expect(signedOut.commands.fetchClientFavorites).not.toHaveBeenCalled();

    const { flow, commands } = setup();
    await flow.loadCsv();
    expect(flow.getSnapshot()).toMatchObject({ csvNames: ["x.jpg"], csvFile: "picks.csv" });
    flow.chooseEvent("e1");
    await flow.fetchPicks();
    expect(commands.fetchClientFavorites).toHaveBeenCalledWith(
      { base: "http://svc", token: "tok" },
      "e1",
    );
    expect(flow.getSnapshot()).toMatchObject({ csvNames: null, csvFile: null, client: EVERYONE });
    const copying = flow.copy();
    expect(flow.getSnapshot().busy).toBe(true);
    await copying;
    expect(commands.extractClientFavourites).toHaveBeenCalledWith(
      picks.all,
      "/shoots/day1",
      null,
      true,
    );
    expect(flow.getSnapshot()).toMatchObject({ busy: false, report: { dest_dir: "/d" } });
    await flow.loadCsv();
    expect(flow.getSnapshot()).toMatchObject({ picks: null, report: null });
  });
});

describe("FavouritesFlow, a copy that answers late", () => {
  const report = { copied: [], missing: ["z.jpg"], total_copied_bytes: 0, dest_dir: "/d" };
  const copyGate = () =>
    gate<Parameters<FavouritesCommands["extractClientFavourites"]>, ExtractReport>();

  it.each<[string, (flow: FavouritesFlow) => void]>([
    ["another event", (flow) => flow.chooseEvent("e2")],
    ["another linked folder", (flow) => flow.chooseShoot("/shoots/b")],
  ])("reports nothing once %s was chosen", async (_, move) => {
    const held = copyGate();
    const { flow } = setup({ extractClientFavourites: held.call });
    flow.chooseEvent("e1");
    await flow.fetchPicks();
    const copying = flow.copy();
    move(flow);
    held.release(0, report);
    await copying;
    expect(flow.getSnapshot()).toMatchObject({ report: null, error: null, busy: false });
  });

  it("shows no failure of a copy once another folder was chosen by browsing", async () => {
    const held = copyGate();
    const { flow } = setup({ extractClientFavourites: held.call });
    flow.chooseEvent("e1");
    await flow.fetchPicks();
    const copying = flow.copy();
    await flow.browse();
    held.fail(0, "copy /shoots/day1/a.jpg: No space left on device");
    await copying;
    expect(flow.getSnapshot()).toMatchObject({ shoot: "/elsewhere/shoot", error: null });
  });
});
