// @vitest-environment jsdom
import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import type { Engine } from "../engine/engine";
import { FakeCore, link } from "../engine/fakeCore";
import { useEngine } from "../frame/EngineProvider";
import { fakeServices } from "../test/fakeServices";
import { gate } from "../test/gate";
import { renderWithEngine } from "../test/renderWithEngine";
import { settle } from "../test/settle";
import { WatchedFoldersTab } from "./WatchedFoldersTab";

afterEach(cleanup);

function signedInCore() {
  const core = new FakeCore();
  core.events = [
    { id: "e1", title: "Gala", date: "2026-12-24", status: null, role: null },
    { id: "e2", title: "Ball", date: null, status: null, role: null },
  ];
  return core;
}

describe("WatchedFoldersTab", () => {
  it("shows the empty state signed out", async () => {
    const fake = fakeServices();
    await renderWithEngine(<WatchedFoldersTab />, fake.services, new FakeCore());
    expect(screen.getByText("No folders watched yet.")).toBeTruthy();
    expect(screen.getByText("Sign in from Settings to link a folder to an event.")).toBeTruthy();
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Sync all now" }).disabled).toBe(
      true,
    );
  });

  it("draws cards with badges, counters and a paused state", async () => {
    const fake = fakeServices({ scopeStale: vi.fn(async () => ["b"]) });
    fake.signIn("tok");
    const core = signedInCore();
    core.links = [
      link("a", { event_id: "e1", event_title: "", quality: "hi_res", uploaded: 7 }),
      link("b", { event_id: "e1", active: false, quality: "weird", last_sync_ms: 0 }),
    ];
    await renderWithEngine(<WatchedFoldersTab />, fake.services, core);
    const a = within(screen.getByRole("region", { name: "/shoots/a" }));
    expect(a.getByText("→ e1")).toBeTruthy();
    expect(a.getByText("2 folders → this event")).toBeTruthy();
    expect(a.getByText("High Resolution")).toBeTruthy();
    expect(a.getByText("0 uploaded")).toBeTruthy();
    expect(a.queryByText(/queued/)).toBeNull();
    expect(a.getByText("7 all-time")).toBeTruthy();
    const b = within(screen.getByRole("region", { name: "/shoots/b" }));
    expect(b.getByText("Standard")).toBeTruthy();
    expect(b.getByText("last sync never")).toBeTruthy();
    const sync = b.getByRole<HTMLButtonElement>("button", { name: "Sync now" });
    expect(sync.disabled).toBe(true);
    expect(sync.title).toBe("Paused — resume to sync");
    expect(b.getByRole("button", { name: "Resume" })).toBeTruthy();
    expect(
      b.getByText("Access to this folder was lost. Choose it again to resume syncing."),
    ).toBeTruthy();
    expect(a.queryByText(/Access to this folder/)).toBeNull();
  });

  it("shows a card's whole path with the folder's own name apart, to be kept when cut", async () => {
    const fake = fakeServices();
    const core = new FakeCore();
    const parent = "/Users/ana/Pictures/2026/home";
    core.links = [
      link("a", { path: `${parent}/Свадьба Анны и Ли — венчание` }),
      link("b", { path: `${parent}/Свадьба Анны и Ли — банкет` }),
    ];
    await renderWithEngine(<WatchedFoldersTab />, fake.services, core);
    for (const name of ["Свадьба Анны и Ли — венчание", "Свадьба Анны и Ли — банкет"]) {
      const card = within(screen.getByRole("region", { name: `${parent}/${name}` }));
      expect(card.getByTitle(`${parent}/${name}`).textContent).toBe(`${parent}/${name}`);
      expect(card.getByText(name).className).toBe("path-name");
    }
  });

  it("links a folder to a chosen event and tier", async () => {
    const fake = fakeServices({ openFolder: vi.fn(async () => "/shoots/new") });
    fake.signIn("tok");
    const core = signedInCore();
    core.links = [link("a", { event_id: "e1" })];
    await renderWithEngine(<WatchedFoldersTab />, fake.services, core);
    await act(async () =>
      fireEvent.click(screen.getByRole("button", { name: "+ Watch a folder" })),
    );
    const dialog = within(screen.getByRole("dialog", { name: "Watch this folder" }));
    expect(dialog.getByText("/shoots/new")).toBeTruthy();
    const watch = dialog.getByRole<HTMLButtonElement>("button", { name: "Watch folder" });
    expect(watch.disabled).toBe(true);
    fireEvent.click(dialog.getByRole("button", { name: "Uploads to" }));
    expect(screen.getByRole("option", { name: /^Gala/ }).textContent).toBe(
      "Gala2026-12-24 · 1 folder(s)",
    );
    fireEvent.click(screen.getByRole("option", { name: "Ball" }));
    fireEvent.click(dialog.getByRole("button", { name: "Quality" }));
    fireEvent.click(screen.getByRole("option", { name: /^Maximum/ }));
    await act(async () => fireEvent.click(watch));
    await settle();
    expect(core.named("add_link")[0]?.args).toEqual(["/shoots/new", "e2", "Ball", "maximum"]);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("region", { name: "/shoots/new" })).toBeTruthy();
    expect(screen.getByText("linked to Ball")).toBeTruthy();
  });

  it("creates an event inside the dialog and shows creation failures in the form", async () => {
    const fake = fakeServices({ openFolder: vi.fn(async () => "/shoots/new") });
    const core = signedInCore();
    await renderWithEngine(<WatchedFoldersTab />, fake.services, core);
    await act(async () =>
      fireEvent.click(screen.getByRole("button", { name: "+ Watch a folder" })),
    );
    expect(screen.getByText("Sign in to load your events.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Uploads to" }));
    fireEvent.click(screen.getByText("Create a new event"));
    fireEvent.change(screen.getByRole("textbox", { name: "Event name" }), {
      target: { value: "Gala" },
    });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Create event" })));
    expect(screen.getByText("Sign in from Settings first.")).toBeTruthy();

    fake.signIn("tok");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Create event" })));
    await settle();
    expect(screen.getByRole("button", { name: "Uploads to" }).textContent).toContain("Gala");
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("keeps an event created in the dialog when an older event list answers after it", async () => {
    const fake = fakeServices({ openFolder: vi.fn(async () => "/shoots/new") });
    fake.signIn("tok");
    const core = signedInCore();
    let engine: Engine | null = null;
    function Grab() {
      engine = useEngine().engine;
      return null;
    }
    await renderWithEngine(
      <>
        <Grab />
        <WatchedFoldersTab />
      </>,
      fake.services,
      core,
    );
    // A refresh (from Settings, say) is still under way when the dialog opens.
    const listing = gate(core.listEvents, 1);
    core.listEvents = listing.call;
    let refreshing: Promise<void> | undefined;
    await act(async () => {
      refreshing = engine?.refreshEvents();
    });
    await act(async () =>
      fireEvent.click(screen.getByRole("button", { name: "+ Watch a folder" })),
    );
    const dialog = within(screen.getByRole("dialog", { name: "Watch this folder" }));
    fireEvent.click(dialog.getByRole("button", { name: "Uploads to" }));
    fireEvent.click(screen.getByText("Create a new event"));
    fireEvent.change(dialog.getByRole("textbox", { name: "Event name" }), {
      target: { value: "Party" },
    });
    await act(async () => fireEvent.click(dialog.getByRole("button", { name: "Create event" })));
    await settle();
    await act(async () => {
      listing.release();
      await refreshing;
    });

    expect(dialog.getByRole("button", { name: "Uploads to" }).textContent).toContain("Party");
    await act(async () => fireEvent.click(dialog.getByRole("button", { name: "Watch folder" })));
    await settle();
    expect(core.named("add_link")[0]?.args).toEqual(["/shoots/new", "Party", "Party", "standard"]);
  });

  it("opens the link dialog at the event picker and closes it on Escape back to its button", async () => {
    const press = (key: string) =>
      fireEvent.keyDown(document.activeElement ?? document.body, { key });
    const fake = fakeServices({ openFolder: vi.fn(async () => "/shoots/new") });
    fake.signIn("tok");
    const core = signedInCore();
    core.links = [link("a")];
    await renderWithEngine(<WatchedFoldersTab />, fake.services, core);
    const opener = screen.getByRole("button", { name: "+ Watch a folder" });
    opener.focus();
    await act(async () => fireEvent.click(opener));
    const dialog = within(screen.getByRole("dialog", { name: "Watch this folder" }));
    const events = dialog.getByRole("button", { name: "Uploads to" });
    expect(document.activeElement).toBe(events);

    // Escape in an open picker closes its list only; the next one closes the dialog.
    press("Enter");
    expect(screen.getByRole("listbox", { name: "Uploads to" })).toBeTruthy();
    press("Escape");
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(screen.getByRole("dialog")).toBeTruthy();
    press("Escape");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it("is not closed by Escape while an event is being created in it", async () => {
    const fake = fakeServices({ openFolder: vi.fn(async () => "/shoots/new") });
    fake.signIn("tok");
    const core = signedInCore();
    core.createEvent = gate(core.createEvent).call;
    await renderWithEngine(<WatchedFoldersTab />, fake.services, core);
    await act(async () =>
      fireEvent.click(screen.getByRole("button", { name: "+ Watch a folder" })),
    );
    fireEvent.click(screen.getByRole("button", { name: "Uploads to" }));
    fireEvent.click(screen.getByText("Create a new event"));
    const name = screen.getByRole("textbox", { name: "Event name" });
    fireEvent.change(name, { target: { value: "Party" } });
    await act(async () => fireEvent.keyDown(name, { key: "Enter" }));
    expect(screen.getByRole("button", { name: "Linking…" })).toBeTruthy();
    fireEvent.keyDown(name, { key: "Escape" });
    expect(screen.getByRole("dialog", { name: "Watch this folder" })).toBeTruthy();
  });

  it('moves the focus to "Watch folder" once the event made in the dialog is chosen', async () => {
    const fake = fakeServices({ openFolder: vi.fn(async () => "/shoots/new") });
    fake.signIn("tok");
    const core = signedInCore();
    await renderWithEngine(<WatchedFoldersTab />, fake.services, core);
    await act(async () =>
      fireEvent.click(screen.getByRole("button", { name: "+ Watch a folder" })),
    );
    const dialog = within(screen.getByRole("dialog", { name: "Watch this folder" }));
    fireEvent.click(dialog.getByRole("button", { name: "Uploads to" }));
    fireEvent.click(screen.getByText("Create a new event"));
    const name = dialog.getByRole("textbox", { name: "Event name" });
    expect(document.activeElement).toBe(name);
    fireEvent.change(name, { target: { value: "Party" } });
    await act(async () => fireEvent.keyDown(name, { key: "Enter" }));
    await settle();
    const watch = dialog.getByRole<HTMLButtonElement>("button", { name: "Watch folder" });
    expect(watch.disabled).toBe(false);
    expect(document.activeElement).toBe(watch);
  });

  it("is closed by a click on its backdrop, not inside it nor while an event is made", async () => {
    const fake = fakeServices({ openFolder: vi.fn(async () => "/shoots/new") });
    fake.signIn("tok");
    const core = signedInCore();
    const making = gate(core.createEvent);
    core.createEvent = making.call;
    await renderWithEngine(<WatchedFoldersTab />, fake.services, core);
    await act(async () =>
      fireEvent.click(screen.getByRole("button", { name: "+ Watch a folder" })),
    );
    const backdrop = () => document.querySelector(".modal-backdrop") as Element;
    const box = screen.getByRole("dialog", { name: "Watch this folder" });
    fireEvent.click(box);
    fireEvent.click(within(box).getByText("/shoots/new"));
    fireEvent.click(within(box).getByRole("button", { name: "Uploads to" }));
    fireEvent.click(screen.getByText("Create a new event"));
    const name = within(box).getByRole("textbox", { name: "Event name" });
    fireEvent.change(name, { target: { value: "Party" } });
    await act(async () => fireEvent.keyDown(name, { key: "Enter" }));
    fireEvent.click(backdrop());
    expect(screen.getByRole("dialog", { name: "Watch this folder" })).toBe(box);
    making.release();
    await settle();
    fireEvent.click(backdrop());
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(core.named("add_link")).toEqual([]);
  });

  it("re-grants access and removes the strip", async () => {
    const fake = fakeServices({
      scopeStale: vi.fn(async () => ["a"]),
      openFolder: vi.fn(async () => "/moved/a"),
    });
    const core = new FakeCore();
    core.links = [link("a")];
    await renderWithEngine(<WatchedFoldersTab />, fake.services, core);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Re-grant access" })));
    await settle();
    expect(fake.services.openFolder).toHaveBeenCalledWith({
      title: "Choose this folder again to restore access",
      defaultPath: "/shoots/a",
    });
    expect(fake.services.scopeRegrant).toHaveBeenCalledWith("a", "/moved/a");
    expect(screen.queryByText(/Access to this folder was lost/)).toBeNull();
  });

  it("removes at the first click and keeps the activity log until cleared", async () => {
    const fake = fakeServices();
    const core = new FakeCore();
    core.links = [link("a")];
    await renderWithEngine(<WatchedFoldersTab />, fake.services, core);
    expect(screen.getByText("up to date")).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Remove" })));
    await settle();
    expect(core.named("remove_link")).toHaveLength(1);
    expect(screen.getByText("No folders watched yet.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Clear" }));
    expect(screen.queryByText("Activity")).toBeNull();
  });

  it("gives every activity row its whole name and status on hover, the cause in view", async () => {
    const name = "Свадьба Анны и Ли — венчание, первый танец и поздравления гостей";
    const cause = `scan /Users/ana/Pictures/2026/${name}: Permission denied`;
    const fake = fakeServices();
    const core = new FakeCore();
    core.links = [link("a", { path: `/Users/ana/Pictures/2026/${name}` })];
    core.scanFolder = async () => {
      throw cause;
    };
    await renderWithEngine(<WatchedFoldersTab />, fake.services, core);
    const activity = within(screen.getByRole("region", { name: "Activity" }));
    const item = activity.getByRole("listitem");
    const row = within(item);
    expect(row.getByTitle(name).textContent).toBe(name);
    expect(row.getByTitle(cause).textContent).toBe(`scan /Users/…/2026/${name}: Permission denied`);
    expect(item.className).toBe("row cause");
  });

  it("shows a refused link inside the open dialog", async () => {
    const fake = fakeServices({ openFolder: vi.fn(async () => "/shoots/a/day1") });
    fake.signIn("tok");
    const core = signedInCore();
    const refusal = "This folder overlaps a watched folder: /shoots/a";
    core.addLink = async (...args: unknown[]) => {
      core.calls.push({ name: "add_link", args });
      throw refusal;
    };
    await renderWithEngine(<WatchedFoldersTab />, fake.services, core);
    await act(async () =>
      fireEvent.click(screen.getByRole("button", { name: "+ Watch a folder" })),
    );
    const dialog = within(screen.getByRole("dialog", { name: "Watch this folder" }));
    fireEvent.click(dialog.getByRole("button", { name: "Uploads to" }));
    fireEvent.click(screen.getByRole("option", { name: /^Gala/ }));
    await act(async () => fireEvent.click(dialog.getByRole("button", { name: "Watch folder" })));
    await settle();
    expect(dialog.getByRole("alert").textContent).toBe(refusal);
    expect(dialog.getByRole<HTMLButtonElement>("button", { name: "Watch folder" }).disabled).toBe(
      false,
    );
    // Opening the dialog again starts without the old failure.
    fireEvent.click(dialog.getByRole("button", { name: "Cancel" }));
    await act(async () =>
      fireEvent.click(screen.getByRole("button", { name: "+ Watch a folder" })),
    );
    expect(within(screen.getByRole("dialog")).queryByRole("alert")).toBeNull();
  });
});
