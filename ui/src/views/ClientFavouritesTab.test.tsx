// @vitest-environment jsdom
import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { FakeCore, link } from "../engine/fakeCore";
import type { FavPicks } from "../api/records";
import { fakeServices } from "../test/fakeServices";
import { gate } from "../test/gate";
import { renderWithEngine } from "../test/renderWithEngine";
import { settle } from "../test/settle";
import { ClientFavouritesTab, missingLine } from "./ClientFavouritesTab";

afterEach(cleanup);

function core() {
  const c = new FakeCore();
  c.events = [
    { id: "e1", title: "Gala", date: "2026-12-24", status: null, role: null },
    { id: "e2", title: "Ball", date: null, status: null, role: null },
  ];
  c.links = [
    link("a", { event_id: "e1", path: "/shoots/gala-day1" }),
    link("b", { event_id: "e1" }),
  ];
  return c;
}

async function choose(picker: string, option: RegExp) {
  fireEvent.click(screen.getByRole("button", { name: picker }));
  await act(async () => fireEvent.click(screen.getByRole("option", { name: option })));
  await settle();
}

describe("ClientFavouritesTab", () => {
  it("fetches picks, copies one client's into a sub-folder and reports what is missing", async () => {
    const missing = Array.from({ length: 10 }, (_, i) => `M${i}.jpg`);
    const fake = fakeServices({
      fetchClientFavorites: vi.fn(async () => ({
        groups: [
          { client: "Ana", count: 2, filenames: ["a.jpg", "b.jpg"] },
          { client: "Tom", count: 1, filenames: ["c.jpg"] },
        ],
        all: ["a.jpg", "b.jpg", "c.jpg"],
      })),
      extractClientFavourites: vi.fn(async () => ({
        copied: [
          { name: "a.jpg", src: "/s/a.jpg", dest: "/d/a.jpg", bytes: 1024 },
          { name: "a.CR3", src: "/s/a.CR3", dest: "/d/a.CR3", bytes: 2048 },
        ],
        missing,
        total_copied_bytes: 3072,
        dest_dir: "/shoots/gala-day1/Client Favourites/Ana",
      })),
    });
    fake.signIn("tok");
    await renderWithEngine(<ClientFavouritesTab />, fake.services, core());
    await choose("Event", /^Gala/);
    expect(screen.getByRole("button", { name: "Shoot folder" }).textContent).toContain("gala-day1");
    expect(screen.getByText("Client Favourites")).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Get favourites" })));
    await choose("Whose picks", /^Ana/);
    fireEvent.click(screen.getByText("put them in a sub-folder named after the client"));
    await settle();
    expect(fake.services.favouritesDest).toHaveBeenLastCalledWith("/shoots/gala-day1", "Ana");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Copy 2 photos" })));
    expect(fake.services.extractClientFavourites).toHaveBeenCalledWith(
      ["a.jpg", "b.jpg"],
      "/shoots/gala-day1",
      "Ana",
      true,
    );
    expect(screen.getByText("3 KB", { exact: false })).toBeTruthy();
    expect(screen.getByText("10 not found")).toBeTruthy();
    expect(missingLine(missing)).toBe(
      "M0.jpg, M1.jpg, M2.jpg, M3.jpg, M4.jpg, M5.jpg, M6.jpg, M7.jpg +2 more",
    );
    await choose("Whose picks", /^Everyone/);
    expect(screen.queryByText("put them in a sub-folder named after the client")).toBeNull();
    expect(fake.services.favouritesDest).toHaveBeenLastCalledWith("/shoots/gala-day1", null);
  });

  it("says so when nobody marked anything, and needs a sign-in to fetch", async () => {
    const fake = fakeServices();
    await renderWithEngine(<ClientFavouritesTab />, fake.services, core());
    const get = screen.getByRole<HTMLButtonElement>("button", { name: "Get favourites" });
    expect(get.disabled).toBe(true);
    fake.signIn("tok");
    cleanup();
    await renderWithEngine(<ClientFavouritesTab />, fake.services, core());
    await choose("Event", /^Ball/);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Get favourites" })));
    expect(screen.getByText("No favourites marked for this event yet.")).toBeTruthy();
    expect(screen.getByText("0 photos")).toBeTruthy();
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Copy" }).disabled).toBe(true);
  });

  it("copies names from a CSV into a browsed folder without a sign-in", async () => {
    const fake = fakeServices({
      openFiles: vi.fn(async () => ["/exports/picks.csv"]),
      parseFavoritesCsv: vi.fn(async () => ["x.jpg", "y.jpg", "z.jpg"]),
      openFolder: vi.fn(async () => "/elsewhere/shoot"),
    });
    await renderWithEngine(<ClientFavouritesTab />, fake.services, core());
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Load a CSV" })));
    expect(screen.getByText("picks.csv · 3 names")).toBeTruthy();
    expect(fake.services.openFiles).toHaveBeenCalledWith({
      multiple: false,
      filters: [{ name: "CSV", extensions: ["csv", "txt"] }],
    });
    await act(async () =>
      fireEvent.click(screen.getByRole("button", { name: /Choose the shoot folder/ })),
    );
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Copy 3 photos" })));
    expect(fake.services.extractClientFavourites).toHaveBeenCalledWith(
      ["x.jpg", "y.jpg", "z.jpg"],
      "/elsewhere/shoot",
      null,
      true,
    );
  });

  it("shows the destination of the folder and client on screen, not a late older one", async () => {
    const dest = gate<[string, string | null], string>();
    const fake = fakeServices({ favouritesDest: vi.fn(dest.call) });
    fake.signIn("tok");
    await renderWithEngine(<ClientFavouritesTab />, fake.services, core());
    await choose("Event", /^Gala/);
    await choose("Shoot folder", /^b/);
    expect(fake.services.favouritesDest).toHaveBeenCalledTimes(2);
    dest.release(1, "/shoots/b/Client Favourites");
    await settle();
    dest.release(0, "/shoots/gala-day1/Client Favourites");
    await settle();
    const step = within(screen.getByRole("region", { name: "The shoot folder" }));
    expect(step.getByTitle("/shoots/b/Client Favourites").textContent).toBe(
      "…/b/Client Favourites",
    );
    expect(step.queryByTitle(/gala-day1/)).toBeNull();
  });

  it("drops answers that come back after another event or another list was asked for", async () => {
    const picks = gate<[unknown, string], FavPicks>();
    const csv = gate<[string], string[]>();
    const fake = fakeServices({
      fetchClientFavorites: picks.call,
      openFiles: vi.fn(async () => ["/exports/picks.csv"]),
      parseFavoritesCsv: csv.call,
    });
    const answerPicks = (eventId: string, all: string[]) => {
      for (let i = 0; i < picks.count; i++) {
        if (picks.args(i)[1] === eventId) picks.release(i, { groups: [], all });
      }
    };
    fake.signIn("tok");
    await renderWithEngine(<ClientFavouritesTab />, fake.services, core());
    await choose("Event", /^Gala/);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Get favourites" })));
    await choose("Event", /^Ball/);
    answerPicks("e1", ["g1.jpg", "g2.jpg", "g3.jpg"]);
    await settle();
    expect(screen.queryByText("3 photos")).toBeNull();
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Copy" }).disabled).toBe(true);

    // A CSV asked for, then the picks: the CSV's late answer is dropped.
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Load a CSV" })));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Get favourites" })));
    answerPicks("e2", ["b1.jpg"]);
    await settle();
    csv.release(0, ["x.jpg", "y.jpg"]);
    await settle();
    expect(screen.queryByText(/picks\.csv/)).toBeNull();
    expect(screen.getByText("1 photos")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Get favourites" })).toBeTruthy();
  });
});
