// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, renderHook, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";

import type { EventRequest } from "../api/commands";
import type { EventBrief } from "../api/records";
import type { EventDraft } from "./eventTypes";
import { EventForm, EventPicker, eventOptions, useEventCreation } from "./EventPicker";

afterEach(cleanup);

const gala: EventBrief = { id: "e1", title: "Gala", date: "2026-12-24", status: null, role: null };
const ball: EventBrief = { id: "e2", title: "Ball", date: null, status: null, role: null };

function Host(props: {
  createEvent: (request: EventRequest) => Promise<EventBrief>;
  inPlace: boolean;
  ready?: boolean;
}) {
  const [value, setValue] = useState("");
  const [busy, setBusy] = useState(false);
  const creation = useEventCreation({
    createEvent: props.createEvent,
    onCreated: (e) => setValue(e.id),
    setBusy,
    ready: props.ready,
  });
  return (
    <div>
      <EventPicker
        events={[gala, ball]}
        value={value}
        onChange={setValue}
        creation={creation}
        busy={busy}
        first={{ value: "", label: "Compress only (no event)" }}
        formInPlace={props.inPlace}
      />
      {props.inPlace ? null : <EventForm creation={creation} busy={busy} className="standalone" />}
      <output>{busy ? "busy" : "idle"}</output>
    </div>
  );
}

const picker = () => screen.queryByRole("button", { name: "Uploads to" });

async function startCreating(name: string) {
  fireEvent.click(picker() as HTMLElement);
  fireEvent.click(screen.getByText("Create a new event"));
  fireEvent.change(screen.getByRole("textbox", { name: "Event name" }), {
    target: { value: name },
  });
  await act(async () => fireEvent.click(screen.getByRole("button", { name: "Create event" })));
}

describe("EventPicker", () => {
  it("gives each event its date and folder count as hint, and none without either", () => {
    const counts = new Map([["e1", 2]]);
    expect(eventOptions([gala, ball], counts).map((o) => o.hint)).toEqual([
      "2026-12-24 · 2 folder(s)",
      undefined,
    ]);
    expect(eventOptions([{ ...ball, date: "" }]).map((o) => o.hint)).toEqual([undefined]);
  });

  it.each([true, false])(
    "shows a failure in the form, then chooses the event made (form in place: %s)",
    async (inPlace) => {
      const createEvent = vi
        .fn<(r: EventRequest) => Promise<EventBrief>>()
        .mockRejectedValueOnce("Sign in from Settings first.")
        .mockResolvedValueOnce(ball);
      render(<Host createEvent={createEvent} inPlace={inPlace} />);
      await startCreating("Ball");
      expect(screen.getByText("Sign in from Settings first.")).toBeTruthy();
      expect(picker() === null).toBe(inPlace);
      await act(async () => fireEvent.click(screen.getByRole("button", { name: "Create event" })));
      expect(createEvent).toHaveBeenLastCalledWith(expect.objectContaining({ title: "Ball" }));
      expect(screen.queryByRole("textbox", { name: "Event name" })).toBeNull();
      expect(screen.getByText("idle")).toBeTruthy();
      expect(picker()?.textContent).toContain("Ball");
    },
  );

  it.each(["", "   ", "\t \n"])("makes no event of the name %j, whoever asks", async (title) => {
    const createEvent = vi.fn(async () => gala);
    const setBusy = vi.fn();
    const { result } = renderHook(() =>
      useEventCreation({ createEvent, onCreated: () => {}, setBusy }),
    );
    act(() => result.current.begin());
    act(() => result.current.setDraft({ ...(result.current.draft as EventDraft), title }));
    await act(async () => result.current.create());
    expect(createEvent).not.toHaveBeenCalled();
    expect(setBusy).not.toHaveBeenCalled();
    expect(result.current.draft?.title).toBe(title);
  });

  it("creates nothing from a blank name or while its owner is not ready", async () => {
    const createEvent = vi.fn(async () => gala);
    render(<Host createEvent={createEvent} inPlace ready={false} />);
    await startCreating("Gala");
    fireEvent.change(screen.getByRole("textbox", { name: "Event name" }), {
      target: { value: "   " },
    });
    fireEvent.keyDown(screen.getByRole("textbox", { name: "Event name" }), { key: "Enter" });
    expect(createEvent).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(picker()?.textContent).toContain("Compress only (no event)");
  });
});
