// Creates an event in place: edits a draft and calls back; the owner runs the creation.
import { useEffect, useRef } from "react";

import type { EventDraft } from "./eventTypes";
import { EVENT_TYPE_OPTIONS, PRIVACY_MODES } from "./eventTypes";
import { LabelledField } from "./LabelledField";
import { Picker } from "./Picker";

export interface NewEventFormProps {
  draft: EventDraft;
  setDraft: (draft: EventDraft) => void;
  busy: boolean;
  err: string | null;
  onCancel: () => void;
  onCreate: () => void;
  className?: string;
}

export function NewEventForm({
  draft,
  setDraft,
  busy,
  err,
  onCancel,
  onCreate,
  className = "",
}: NewEventFormProps) {
  const nameField = useRef<HTMLInputElement>(null);
  useEffect(() => nameField.current?.focus(), []);
  const canCreate = !busy && draft.title.trim() !== "";
  const edit = <K extends keyof EventDraft>(key: K, value: EventDraft[K]) =>
    setDraft({ ...draft, [key]: value });

  return (
    <div className={`new-event ${className}`.trim()}>
      <input
        ref={nameField}
        className="field new-event-name"
        placeholder="Event name"
        aria-label="Event name"
        maxLength={120}
        value={draft.title}
        onChange={(e) => edit("title", e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && canCreate) onCreate();
        }}
      />
      <div className="controls-row">
        <LabelledField label="Date" names>
          <input
            type="date"
            className="field"
            aria-label="Event date"
            value={draft.date}
            onChange={(e) => edit("date", e.target.value)}
          />
        </LabelledField>
        <LabelledField label="Venue" names size="grow">
          <input
            className="field"
            placeholder="Where it happens"
            aria-label="Venue"
            maxLength={200}
            value={draft.venue}
            onChange={(e) => edit("venue", e.target.value)}
          />
        </LabelledField>
      </div>
      <div className="controls-row">
        <LabelledField label="Event type">
          <Picker
            value={draft.type}
            options={EVENT_TYPE_OPTIONS}
            onChange={(type) => edit("type", type)}
            searchable
            searchPlaceholder="Search 46 event types"
            ariaLabel="Event type"
          />
        </LabelledField>
        {draft.type === "Other" ? (
          <LabelledField label="Custom type" names size="grow">
            <input
              className="field"
              placeholder="e.g. Thread Ceremony"
              aria-label="Custom event type"
              maxLength={40}
              value={draft.customType}
              onChange={(e) => edit("customType", e.target.value)}
            />
          </LabelledField>
        ) : null}
      </div>
      <LabelledField label="Privacy">
        <div className="choice-cards" role="radiogroup" aria-label="Privacy settings">
          {PRIVACY_MODES.map((m) => (
            <div
              key={m.mode}
              role="radio"
              aria-checked={draft.accessMode === m.mode}
              tabIndex={0}
              className={`choice-card${draft.accessMode === m.mode ? " selected" : ""}`}
              onClick={() => edit("accessMode", m.mode)}
              onKeyDown={(e) => {
                if (e.key === " " || e.key === "Enter") {
                  e.preventDefault();
                  edit("accessMode", m.mode);
                }
              }}
            >
              <div className="choice-title">
                <b>{m.title}</b>
                {m.tag ? <span className="tag-pill">{m.tag}</span> : null}
              </div>
              <div className="muted">{m.line}</div>
            </div>
          ))}
        </div>
      </LabelledField>
      {err ? <div className="error-line">{err}</div> : null}
      <div className="form-buttons">
        <button type="button" className="btn ghost small" disabled={busy} onClick={onCancel}>
          Cancel
        </button>
        <button
          type="button"
          className="btn primary small"
          disabled={!canCreate}
          onClick={onCreate}
        >
          {busy ? "Creating…" : "Create event"}
        </button>
      </div>
    </div>
  );
}
