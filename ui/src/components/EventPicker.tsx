// The event picker with its "Create a new event" row, and the creation that row starts: a
// draft edited in the new-event form, made by the owner's createEvent, chosen once made.
import { useState } from "react";

import type { EventRequest } from "../api/commands";
import type { EventBrief } from "../api/records";
import { failureText } from "../shared/failure";
import type { EventDraft } from "./eventTypes";
import { blankDraft, requestFromDraft } from "./eventTypes";
import { NewEventForm } from "./NewEventForm";
import type { PickerOption } from "./Picker";
import { Picker } from "./Picker";

/** One option per event: its title, and as hint its date and its folder count where given. */
export function eventOptions(
  events: EventBrief[],
  folderCount?: Map<string, number>,
): PickerOption[] {
  return events.map((e) => {
    const n = folderCount?.get(e.id) ?? 0;
    const parts = [e.date, n > 0 ? `${n} folder(s)` : null].filter(Boolean);
    return {
      value: e.id,
      label: e.title ?? "",
      hint: parts.length ? parts.join(" · ") : undefined,
    };
  });
}

/** An event being made in place: the draft while the form is open, and its failure text. */
export interface EventCreation {
  draft: EventDraft | null;
  error: string | null;
  /** The action row: a blank draft, no failure. */
  begin: () => void;
  /** The form's "Cancel": the picker comes back with the choice made before. */
  cancel: () => void;
  /** Neither draft nor failure, as when the owner starts afresh. */
  reset: () => void;
  setDraft: (draft: EventDraft) => void;
  create: () => Promise<void>;
}

export interface EventCreationOptions {
  createEvent: (request: EventRequest) => Promise<EventBrief>;
  /** Called with the new event, which the owner then chooses. */
  onCreated: (event: EventBrief) => void;
  /** The owner's busy flag, which creation shares with the owner's own work. */
  setBusy: (busy: boolean) => void;
  /** Creation runs only while this holds (the watch dialog needs its folder). */
  ready?: boolean;
}

export function useEventCreation({
  createEvent,
  onCreated,
  setBusy,
  ready = true,
}: EventCreationOptions): EventCreation {
  const [draft, setDraft] = useState<EventDraft | null>(null);
  const [error, setError] = useState<string | null>(null);

  const create = async () => {
    if (!draft || !ready || draft.title.trim() === "") return;
    setBusy(true);
    setError(null);
    try {
      const created = await createEvent(requestFromDraft(draft));
      onCreated(created);
      setDraft(null);
    } catch (reason) {
      setError(failureText(reason));
    }
    setBusy(false);
  };

  return {
    draft,
    error,
    begin: () => {
      setError(null);
      setDraft(blankDraft());
    },
    cancel: () => setDraft(null),
    reset: () => {
      setDraft(null);
      setError(null);
    },
    setDraft,
    create,
  };
}

/** The new-event form of a creation while its draft is open; nothing otherwise. */
export function EventForm({
  creation,
  busy,
  className,
}: {
  creation: EventCreation;
  busy: boolean;
  className?: string;
}) {
  if (!creation.draft) return null;
  return (
    <NewEventForm
      className={className}
      draft={creation.draft}
      setDraft={creation.setDraft}
      busy={busy}
      err={creation.error}
      onCancel={creation.cancel}
      onCreate={() => void creation.create()}
    />
  );
}

export interface EventPickerProps {
  events: EventBrief[];
  value: string;
  onChange: (eventId: string) => void;
  creation: EventCreation;
  busy: boolean;
  /** An option ahead of the events (Compress & Upload's "Compress only (no event)"). */
  first?: PickerOption;
  /** Per event id, its linked folders: counted in the hints. */
  folderCount?: Map<string, number>;
  placeholder?: string;
  disabled?: boolean;
  /** The form takes the picker's place while a draft is open; else the owner places it. */
  formInPlace?: boolean;
}

/** "Uploads to": the events, searchable beyond six, with the row that creates one. */
export function EventPicker({
  events,
  value,
  onChange,
  creation,
  busy,
  first,
  folderCount,
  placeholder,
  disabled,
  formInPlace = false,
}: EventPickerProps) {
  if (formInPlace && creation.draft) return <EventForm creation={creation} busy={busy} />;
  const options = eventOptions(events, folderCount);
  return (
    <Picker
      ariaLabel="Uploads to"
      value={value}
      options={first ? [first, ...options] : options}
      onChange={onChange}
      placeholder={placeholder}
      disabled={disabled}
      searchable={events.length > 6}
      searchPlaceholder="Search your events"
      action={{ label: "Create a new event", onSelect: creation.begin }}
    />
  );
}
