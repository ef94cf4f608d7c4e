// @vitest-environment jsdom
import { readFileSync } from "node:fs";
import { resolve } from "node:path";

import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";

import type { EventDraft } from "./eventTypes";
import { blankDraft, requestFromDraft } from "./eventTypes";
import { LabelledField } from "./LabelledField";
import { NewEventForm } from "./NewEventForm";
import { PathLabel, pathPieces } from "./PathLabel";

afterEach(cleanup);

function Form({ busy = false, onCreate = () => {} }: { busy?: boolean; onCreate?: () => void }) {
  const [draft, setDraft] = useState<EventDraft>(blankDraft());
  return (
    <NewEventForm
      draft={draft}
      setDraft={setDraft}
      busy={busy}
      err={null}
      onCancel={() => {}}
      onCreate={onCreate}
    />
  );
}

describe("NewEventForm", () => {
  it("starts blank with the custom type shown and the public group marked", () => {
    render(<Form />);
    expect(screen.getByRole("button", { name: "Event type" }).textContent).toContain(
      "Other (type your own)",
    );
    expect(screen.getByRole("textbox", { name: "Custom event type" })).toBeTruthy();
    expect(screen.getByRole("radio", { checked: true }).textContent).toContain("Big Public Group");
    expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "Event name" }));
  });

  it("creates only with a name that is not blank and not while busy", () => {
    const onCreate = vi.fn();
    const { rerender } = render(<Form onCreate={onCreate} />);
    const name = screen.getByRole("textbox", { name: "Event name" });
    fireEvent.change(name, { target: { value: "   " } });
    fireEvent.keyDown(name, { key: "Enter" });
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Create event" }).disabled).toBe(
      true,
    );
    fireEvent.change(name, { target: { value: "Gala" } });
    fireEvent.keyDown(name, { key: "Enter" });
    expect(onCreate).toHaveBeenCalledOnce();
    rerender(<Form onCreate={onCreate} busy />);
    expect(screen.getByRole("button", { name: "Creating…" })).toBeTruthy();
    fireEvent.keyDown(name, { key: "Enter" });
    expect(onCreate).toHaveBeenCalledOnce();
  });

  it("sends a custom type only for Other", () => {
    const draft = { ...blankDraft(), title: "T", type: "Wedding", customType: "left over" };
    expect(requestFromDraft(draft).customType).toBeNull();
    expect(requestFromDraft({ ...draft, type: "Other" }).customType).toBe("left over");
  });
});

describe("PathLabel", () => {
  it.each([
    ["/Users/ana/Shoots/Gala", { lead: "…/Shoots/", name: "Gala" }],
    ["/Users/ana/Shoots/Gala///", { lead: "…/Shoots/", name: "Gala" }],
    ["Gala", { lead: "", name: "Gala" }],
    ["/Gala", { lead: "/", name: "Gala" }],
  ])("%s", (path, want) => {
    expect(pathPieces(path)).toEqual(want);
  });

  it.each([
    [
      "/Users/ana/home/Свадьба Анны и Ли — 2026/",
      { lead: "/Users/ana/home/", name: "Свадьба Анны и Ли — 2026" },
    ],
    ["/Gala", { lead: "/", name: "Gala" }],
    ["Gala", { lead: "", name: "Gala" }],
  ])("%s with the whole lead-in", (path, want) => {
    expect(pathPieces(path, true)).toEqual(want);
  });

  it("cuts the lead-in when space runs short and keeps the name whole", () => {
    const style = document.createElement("style");
    style.textContent = readFileSync(resolve(__dirname, "../styles.css"), "utf8");
    document.head.append(style);
    const path = "/Users/ana/Pictures/2026/home/Свадьба Анны и Ли — венчание";
    render(<PathLabel path={path} whole />);
    const label = screen.getByTitle(path);
    expect(label.textContent).toBe(path);
    const name = within(label).getByText("Свадьба Анны и Ли — венчание");
    const lead = within(label).getByText("/Users/ana/Pictures/2026/home");
    expect(getComputedStyle(name).flexShrink).toBe("0");
    expect(getComputedStyle(lead).textOverflow).toBe("ellipsis");
    expect(getComputedStyle(label).overflow).toBe("hidden");
    style.remove();
  });
});

describe("LabelledField", () => {
  it("names its one native control, only when asked to", () => {
    render(
      <>
        <LabelledField label="Prefix" names>
          <input className="field" />
        </LabelledField>
        <LabelledField label="Quality" place="dialog">
          <button type="button" aria-label="Quality picker" />
        </LabelledField>
      </>,
    );
    expect(screen.getByRole("textbox", { name: "Prefix" })).toBeTruthy();
    // A control with a name of its own keeps it; the text above it labels nothing.
    expect(screen.getByRole("button").getAttribute("aria-label")).toBe("Quality picker");
    expect(screen.queryByLabelText("Quality")).toBeNull();
  });

  it.each([
    [{}, "control"],
    [{ size: "grow" as const }, "control grow"],
    [{ size: "wide" as const }, "control wide"],
    [{ place: "dialog" as const }, "modal-field"],
  ])("lays out %o as %s", (props, className) => {
    render(
      <LabelledField label="Field" {...props}>
        <span />
      </LabelledField>,
    );
    const box = screen.getByText("Field").parentElement as HTMLElement;
    expect(box.className).toBe(className);
    expect(screen.getByText("Field").className).toBe("control-label");
  });
});
