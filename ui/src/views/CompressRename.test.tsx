// @vitest-environment jsdom
import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { formatKbOrMb } from "../api/format";
import type { RenamePlan, UpResult } from "../api/records";
import { FakeCore } from "../engine/fakeCore";
import { fakeServices } from "../test/fakeServices";
import { gate } from "../test/gate";
import { renderWithEngine } from "../test/renderWithEngine";
import { settle } from "../test/settle";
import { CompressUploadTab } from "./CompressUploadTab";
import { exampleName, RenameTab } from "./RenameTab";

afterEach(cleanup);

function edit(role: "textbox" | "spinbutton", name: string, value: string) {
  fireEvent.change(screen.getByRole(role, { name }), { target: { value } });
}

function rowDetails() {
  return [...document.querySelectorAll(".row")].map((r) => r.textContent);
}

describe("CompressUploadTab", () => {
  it("compresses only without an event", async () => {
    const core = new FakeCore();
    const fake = fakeServices({
      openFiles: vi.fn(async () => ["/p/a.jpg", "/p/b.png"]),
      compressTier: (src, tier) => core.compressTier(src, tier),
    });
    fake.signIn("tok");
    await renderWithEngine(<CompressUploadTab />, fake.services, core);
    expect(screen.getByRole("button", { name: "Uploads to" }).textContent).toContain(
      "Compress only (no event)",
    );
    expect(
      screen.getByText("No event chosen — files will be compressed locally only."),
    ).toBeTruthy();
    await act(async () =>
      fireEvent.click(screen.getByRole("button", { name: "Choose photos → compress" })),
    );
    await settle();
    expect(rowDetails()).toEqual(["a.jpg[ok] → 500 KB", "b.png[ok] → 500 KB"]);
    expect(fake.services.createSession).not.toHaveBeenCalled();
  });

  it("uploads to a chosen event and shows each row's own result", async () => {
    const core = new FakeCore();
    core.events = [{ id: "e1", title: "Gala", date: null, status: null, role: null }];
    const fake = fakeServices({
      openFiles: vi.fn(async () => ["/p/a.JPG", "/p/b.jpg", "/p/c.jpg", "/p/bad.jpg"]),
      compressTier: async (src, tier) => {
        if (src.endsWith("bad.jpg")) throw "decode /p/bad.jpg: not a JPEG";
        return core.compressTier(src, tier);
      },
      uploadFiles: vi.fn(async (): Promise<UpResult[]> => [
        { client_file_id: "c.jpg", status: "error", media_id: null, error: "" },
        { client_file_id: "a.JPG", status: "uploaded", media_id: "m", error: null },
        { client_file_id: "b.jpg", status: "duplicate", media_id: "m2", error: null },
      ]),
    });
    fake.signIn("tok");
    await renderWithEngine(<CompressUploadTab />, fake.services, core);
    fireEvent.click(screen.getByRole("button", { name: "Uploads to" }));
    fireEvent.click(screen.getByRole("option", { name: "Gala" }));
    expect(screen.queryByText(/compressed locally only/)).toBeNull();
    await act(async () =>
      fireEvent.click(screen.getByRole("button", { name: "Choose photos → compress & upload" })),
    );
    await settle();
    expect(rowDetails()).toEqual([
      "a.JPG[ok] uploaded",
      "b.jpg[dup] already uploaded",
      "c.jpgupload failed",
      "bad.jpgdecode /p/bad.jpg: not a JPEG",
    ]);
    expect(fake.services.createSession).toHaveBeenCalledWith(
      { base: "http://svc", token: "tok" },
      "e1",
      3,
      1_536_000,
    );
  });

  it("keeps same-named photos of two folders apart and ends rows left without a result", async () => {
    const core = new FakeCore();
    core.events = [{ id: "e1", title: "Gala", date: null, status: null, role: null }];
    const fake = fakeServices({
      openFiles: vi.fn(async () => ["/day1/IMG_1.jpg", "/day2/IMG_1.jpg", "/day2/IMG_2.jpg"]),
      compressTier: (src, tier) => core.compressTier(src, tier),
      // The service answers the first two; the third file gets no result.
      uploadFiles: vi.fn(async (...args: unknown[]): Promise<UpResult[]> => {
        const files = args[3] as { client_file_id: string }[];
        return [
          {
            client_file_id: files[1]?.client_file_id ?? "",
            status: "duplicate",
            media_id: "m",
            error: null,
          },
          {
            client_file_id: files[0]?.client_file_id ?? "",
            status: "uploaded",
            media_id: "n",
            error: null,
          },
        ];
      }),
    });
    fake.signIn("tok");
    await renderWithEngine(<CompressUploadTab />, fake.services, core);
    fireEvent.click(screen.getByRole("button", { name: "Uploads to" }));
    fireEvent.click(screen.getByRole("option", { name: "Gala" }));
    await act(async () =>
      fireEvent.click(screen.getByRole("button", { name: "Choose photos → compress & upload" })),
    );
    await settle();
    const sent = vi.mocked(fake.services.uploadFiles).mock.calls[0]?.[3] ?? [];
    const ids = sent.map((f) => f.client_file_id);
    expect(new Set(ids).size).toBe(3);
    expect(rowDetails()).toEqual([
      "IMG_1.jpg[ok] uploaded",
      "IMG_1.jpg[dup] already uploaded",
      "IMG_2.jpgupload failed",
    ]);
    expect(document.querySelectorAll(".row.error")).toHaveLength(1);
  });

  it("gives every row its whole name and note on hover, and a failed row its cause in view", async () => {
    const long = "Wedding of Anna and Lee — ceremony, first dance and the speeches 0042.jpg";
    const cause =
      `decode /Users/ana/Pictures/2026/Свадьба Анны и Ли/shoot1/${long}: ` +
      "Corrupt JPEG data: premature end of data segment";
    const core = new FakeCore();
    const fake = fakeServices({
      openFiles: vi.fn(async () => [`/p/${long}`, "/p/b.jpg"]),
      compressTier: async (src, tier) => {
        if (src.endsWith(long)) throw cause;
        return core.compressTier(src, tier);
      },
    });
    await renderWithEngine(<CompressUploadTab />, fake.services, core);
    await act(async () =>
      fireEvent.click(screen.getByRole("button", { name: "Choose photos → compress" })),
    );
    await settle();
    const [failed, done] = screen.getAllByRole("listitem");
    expect(within(failed as HTMLElement).getByTitle(long).textContent).toBe(long);
    // The cause on a line of its own; of the path, its first folder and its end are shown.
    expect(within(failed as HTMLElement).getByTitle(cause).textContent).toBe(
      `decode /Users/…/shoot1/${long}: Corrupt JPEG data: premature end of data segment`,
    );
    expect((failed as HTMLElement).className).toBe("row cause error");
    expect(within(done as HTMLElement).getByTitle("[ok] → 500 KB")).toBeTruthy();
  });

  it("is busy while an event is made in it, then offers to upload to it", async () => {
    const core = new FakeCore();
    const making = gate(core.createEvent);
    core.createEvent = making.call;
    const fake = fakeServices();
    fake.signIn("tok");
    await renderWithEngine(<CompressUploadTab />, fake.services, core);
    fireEvent.click(screen.getByRole("button", { name: "Uploads to" }));
    fireEvent.click(screen.getByText("Create a new event"));
    fireEvent.change(screen.getByRole("textbox", { name: "Event name" }), {
      target: { value: "Gala" },
    });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Create event" })));
    const button = (name: string) => screen.getByRole<HTMLButtonElement>("button", { name });
    // One flag for creation and batches: no batch can start while the event is being made.
    for (const name of ["Working…", "Uploads to", "Quality", "Creating…", "Cancel"]) {
      expect([name, button(name).disabled]).toEqual([name, true]);
    }
    making.release();
    await settle();
    expect(button("Choose photos → compress & upload").disabled).toBe(false);
    expect(button("Uploads to").textContent).toContain("Gala");
    expect(button("Quality").disabled).toBe(false);
  });

  it("writes sizes as the rows show them", () => {
    expect(formatKbOrMb(1_048_575)).toBe("1024 KB");
    expect(formatKbOrMb(1_048_576)).toBe("1.0 MB");
  });
});

describe("RenameTab", () => {
  it.each([
    ["wedding", 1, 4, "ABC_wedding_0001.jpeg"],
    ["", 1, 4, "ABC_0001.jpeg"],
    [" -_wedding_- ", 1, 4, "ABC_wedding_0001.jpeg"],
    ["w", 7, 0, "ABC_w_7.jpeg"],
    ["w", 7, 20, "ABC_w_000000000007.jpeg"],
    ["w", -5, 4, "ABC_w_0000.jpeg"],
  ])("example for %j %d %d", (prefix, start, digits, want) => {
    expect(exampleName(prefix, start, digits)).toBe(want);
  });

  it("previews and applies a plan, and shows failures in a message box", async () => {
    const fake = fakeServices({
      openFolder: vi.fn(async () => "/shoot"),
      planRename: vi.fn(async () => [
        { from: "/shoot/b.jpg", to: "/shoot/ABC_wedding_0001.jpg" },
        { from: "/shoot/a.jpg", to: "/shoot/ABC_wedding_0002.jpg" },
      ]),
      applyRename: vi.fn(async () => 2),
    });
    await renderWithEngine(<RenameTab />, fake.services, new FakeCore());
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Preview" }).disabled).toBe(true);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Folder" })));
    fireEvent.change(screen.getByRole("spinbutton", { name: "Digits" }), { target: { value: "" } });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Preview" })));
    expect(fake.services.planRename).toHaveBeenCalledWith("/shoot", "wedding", 1, 0);
    expect(rowDetails()).toEqual(["b.jpg→ ABC_wedding_0001.jpg", "a.jpg→ ABC_wedding_0002.jpg"]);
    const first = within(screen.getAllByRole("listitem")[0] as HTMLElement);
    // The old name on hover too, as the new one: a long name is cut on screen.
    expect(first.getByTitle("b.jpg").textContent).toBe("b.jpg");
    expect(first.getByTitle("→ ABC_wedding_0001.jpg")).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Apply rename" })));
    expect(fake.services.message).toHaveBeenCalledWith("Renamed 2 files.");
    expect(rowDetails()).toEqual([]);
    expect(screen.getByText("/shoot")).toBeTruthy();

    // A start of -5 goes to the command as typed, and its refusal is shown.
    const refusal =
      "invalid args `start` for command `plan_rename`: invalid value: integer `-5`, expected u32";
    fake.services.planRename = vi.fn(async () => {
      throw refusal;
    });
    fireEvent.change(screen.getByRole("spinbutton", { name: "Start" }), {
      target: { value: "-5" },
    });
    expect(screen.getByText("ABC_wedding_0.jpeg")).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Preview" })));
    expect(fake.services.planRename).toHaveBeenCalledWith("/shoot", "wedding", -5, 0);
    expect(fake.services.message).toHaveBeenLastCalledWith(refusal);
  });

  it("applies only a plan previewed from the fields on screen", async () => {
    const plan = (prefix: string) => [
      { from: "/shoot/a.jpg", to: `/shoot/ABC_${prefix}_0001.jpg` },
    ];
    const fake = fakeServices({
      openFolder: vi.fn(async () => "/shoot"),
      planRename: vi.fn(async (_dir: string, prefix: string) => plan(prefix)),
      applyRename: vi.fn(async () => 1),
    });
    await renderWithEngine(<RenameTab />, fake.services, new FakeCore());
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Folder" })));
    const apply = () => screen.getByRole<HTMLButtonElement>("button", { name: "Apply rename" });
    for (const [field, value] of [
      ["Prefix", "party"],
      ["Start", "3"],
      ["Digits", "2"],
    ] as const) {
      await act(async () => fireEvent.click(screen.getByRole("button", { name: "Preview" })));
      expect(apply().disabled).toBe(false);
      const role = field === "Prefix" ? "textbox" : "spinbutton";
      fireEvent.change(screen.getByRole(role, { name: field }), { target: { value } });
      expect(rowDetails()).toEqual([]);
      expect(apply().disabled).toBe(true);
    }
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Preview" })));
    await act(async () => fireEvent.click(apply()));
    expect(fake.services.planRename).toHaveBeenLastCalledWith("/shoot", "party", 3, 2);
    expect(fake.services.applyRename).toHaveBeenCalledTimes(1);
    expect(fake.services.applyRename).toHaveBeenCalledWith(plan("party"));
  });

  it.each([
    ["the prefix", (round: number) => edit("textbox", "Prefix", `party${round}`)],
    ["the start", (round: number) => edit("spinbutton", "Start", `${3 + round}`)],
    ["the digits", (round: number) => edit("spinbutton", "Digits", `${2 + round}`)],
    ["the folder", () => fireEvent.click(screen.getByRole("button", { name: "Folder" }))],
  ])("drops a preview that answers after %s changed", async (_what, change) => {
    const planning = gate<[string, string, number, number], RenamePlan[]>();
    const folders = ["/shoot", "/other", "/third"];
    const fake = fakeServices({
      openFolder: vi.fn(async () => folders.shift() ?? null),
      planRename: planning.call,
    });
    await renderWithEngine(<RenameTab />, fake.services, new FakeCore());
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Folder" })));
    const apply = () => screen.getByRole<HTMLButtonElement>("button", { name: "Apply rename" });

    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Preview" })));
    await act(async () => change(0));
    planning.release(0, [{ from: "/shoot/a.jpg", to: "/shoot/ABC_wedding_0001.jpg" }]);
    await settle();
    expect(screen.queryAllByRole("listitem")).toEqual([]);
    expect(apply().disabled).toBe(true);

    // A failure of the preview that was overtaken is dropped too.
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Preview" })));
    await act(async () => change(1));
    planning.fail(1, "read_dir /shoot: No such file or directory");
    await settle();
    expect(fake.services.message).not.toHaveBeenCalled();
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Preview" }).disabled).toBe(false);
  });

  it("is no longer busy when the message box itself fails", async () => {
    const fake = fakeServices({
      openFolder: vi.fn(async () => "/shoot"),
      planRename: vi.fn(async () => [{ from: "/shoot/a.jpg", to: "/shoot/b.jpg" }]),
      applyRename: vi.fn(async () => {
        throw "rename /shoot/a.jpg: Permission denied";
      }),
      message: vi.fn(async () => {
        throw "message dialog: the window is gone";
      }),
    });
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    await renderWithEngine(<RenameTab />, fake.services, new FakeCore());
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Folder" })));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Preview" })));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Apply rename" })));
    await settle();
    expect(fake.services.message).toHaveBeenCalledWith("rename /shoot/a.jpg: Permission denied");
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Preview" }).disabled).toBe(false);
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Apply rename" }).disabled).toBe(
      false,
    );
    error.mockRestore();
  });
});
