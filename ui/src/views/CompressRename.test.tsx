// @vitest-environment jsdom
import { act, cleanup, fireEvent, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import type { UpResult } from "../api/records";
import { FakeCore } from "../engine/fakeCore";
import { fakeServices } from "../test/fakeServices";
import { renderWithEngine, settle } from "../test/renderWithEngine";
import { CompressUploadTab, noteSize } from "./CompressUploadTab";
import { exampleName, RenameTab } from "./RenameTab";

afterEach(cleanup);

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
      "http://svc",
      "tok",
      "e1",
      3,
      1_536_000,
    );
  });

  it("writes sizes as the rows show them", () => {
    expect(noteSize(1_048_575)).toBe("1024 KB");
    expect(noteSize(1_048_576)).toBe("1.0 MB");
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
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Apply rename" })));
    expect(fake.services.message).toHaveBeenCalledWith("Renamed 2 files.");
    expect(rowDetails()).toEqual([]);
    expect(screen.getByText("/shoot")).toBeTruthy();

    fake.services.planRename = vi.fn(async () => {
      throw "invalid args `start` for command `plan_rename`: invalid value: integer `-5`, expected u32";
    });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Preview" })));
    expect(fake.services.message).toHaveBeenLastCalledWith(
      "invalid args `start` for command `plan_rename`: invalid value: integer `-5`, expected u32",
    );
  });
});
