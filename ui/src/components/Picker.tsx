// The one select control of the interface: a button that opens a list of options, searchable
// on demand, with group headings, hints and an optional action row.
import type { KeyboardEvent } from "react";
import { useEffect, useMemo, useRef, useState } from "react";

export interface PickerOption {
  value: string;
  label: string;
  hint?: string;
  group?: string;
}

export interface PickerAction {
  label: string;
  onSelect: () => void;
}

export interface PickerProps {
  value: string;
  options: PickerOption[];
  onChange: (value: string) => void;
  placeholder?: string;
  searchable?: boolean;
  searchPlaceholder?: string;
  action?: PickerAction;
  disabled?: boolean;
  ariaLabel?: string;
}

/** Views rebuild their option lists on every draw: only a list that reads differently is new. */
function sameOptions(a: PickerOption[], b: PickerOption[]): boolean {
  return (
    a === b ||
    (a.length === b.length &&
      a.every((o, i) => {
        const p = b[i] as PickerOption;
        return (
          o.value === p.value && o.label === p.label && o.hint === p.hint && o.group === p.group
        );
      }))
  );
}

function makeListId(): string {
  const chars = "0123456789abcdefghijklmnopqrstuvwxyz";
  let id = "picker-";
  for (let i = 0; i < 6; i++) id += chars[Math.floor(Math.random() * chars.length)];
  return id;
}

export function Picker({
  value,
  options,
  onChange,
  placeholder = "Choose…",
  searchable = false,
  searchPlaceholder = "Search…",
  action,
  disabled = false,
  ariaLabel,
}: PickerProps) {
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const [highlight, setHighlight] = useState(0);
  const [listId] = useState(makeListId);
  const root = useRef<HTMLDivElement>(null);
  const searchField = useRef<HTMLInputElement>(null);
  const pop = useRef<HTMLDivElement>(null);

  const query = search.trim().toLowerCase();
  const shown = useMemo(
    () => (query ? options.filter((o) => o.label.toLowerCase().includes(query)) : options),
    [options, query],
  );
  const rowCount = shown.length + (action ? 1 : 0);
  const chosen = options.find((o) => o.value === value);

  // Opening, or new options or a new value while open: start again from the chosen option.
  const [basis, setBasis] = useState<{ options: PickerOption[]; value: string } | null>(null);
  if (open && (!basis || !sameOptions(basis.options, options) || basis.value !== value)) {
    setBasis({ options, value });
    setSearch("");
    const index = options.findIndex((o) => o.value === value);
    setHighlight(index < 0 ? 0 : index);
  }
  if (!open && basis !== null) setBasis(null);

  useEffect(() => {
    if (open && searchable) searchField.current?.focus();
  }, [open, searchable]);

  // Inside a scrolling dialog body or panel the list could open out of sight: bring it in.
  useEffect(() => {
    if (open) pop.current?.scrollIntoView?.({ block: "nearest" });
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const onPress = (event: MouseEvent) => {
      if (root.current && !root.current.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", onPress);
    return () => document.removeEventListener("mousedown", onPress);
  }, [open]);

  const choose = (index: number) => {
    if (action && index === shown.length) {
      setOpen(false);
      action.onSelect();
    } else {
      const option = shown[index];
      if (!option) return;
      onChange(option.value);
      setOpen(false);
    }
  };

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === "Escape") {
      // Closing the list is all this Escape does: a dialog around the picker stays open.
      if (open) event.preventDefault();
      setOpen(false);
      return;
    }
    if (!open) {
      if (event.key === "Enter" || event.key === " " || event.key === "ArrowDown") {
        event.preventDefault();
        if (!disabled) setOpen(true);
      }
      return;
    }
    const last = Math.max(0, rowCount - 1);
    const moves: Partial<Record<string, () => number>> = {
      ArrowDown: () => (rowCount === 0 ? 0 : (highlight + 1) % rowCount),
      ArrowUp: () => (rowCount === 0 ? 0 : (highlight - 1 + rowCount) % rowCount),
      Home: () => 0,
      End: () => last,
    };
    const move = moves[event.key];
    if (move) {
      event.preventDefault();
      setHighlight(move());
    } else if (event.key === "Enter") {
      event.preventDefault();
      choose(highlight);
    }
  };

  return (
    <div className="picker" ref={root} onKeyDown={onKeyDown}>
      <button
        type="button"
        className={`picker-button${open ? " open" : ""}`}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        aria-label={ariaLabel}
        disabled={disabled}
        onClick={() => setOpen((o) => !o)}
      >
        <span className={chosen ? "picker-value" : "picker-value muted"}>
          {chosen ? chosen.label : placeholder}
        </span>
        {chosen?.hint ? <span className="picker-hint">{chosen.hint}</span> : null}
        <span className="picker-chevron" aria-hidden="true">
          {open ? "▴" : "▾"}
        </span>
      </button>
      {open ? (
        <div className="picker-pop" ref={pop}>
          {searchable ? (
            <input
              ref={searchField}
              className="picker-search"
              placeholder={searchPlaceholder}
              aria-label={searchPlaceholder}
              value={search}
              onChange={(e) => {
                setSearch(e.target.value);
                setHighlight(0);
              }}
            />
          ) : null}
          <div className="picker-list" role="listbox" id={listId} aria-label={ariaLabel}>
            {shown.length === 0 ? (
              <div className="picker-empty">No match for “{search.trim()}”</div>
            ) : null}
            {shown.map((option, index) => {
              const heading =
                option.group && option.group !== shown[index - 1]?.group ? (
                  <div className="picker-group" key={`g-${index}`}>
                    {option.group}
                  </div>
                ) : null;
              const selected = option.value === value;
              return [
                heading,
                <div
                  key={`o-${index}`}
                  role="option"
                  aria-selected={selected}
                  className={`picker-row${index === highlight ? " highlighted" : ""}${selected ? " chosen" : ""}`}
                  onMouseEnter={() => setHighlight(index)}
                  onClick={() => choose(index)}
                >
                  <span className="picker-label">{option.label}</span>
                  {option.hint ? <span className="picker-hint">{option.hint}</span> : null}
                </div>,
              ];
            })}
          </div>
          {action ? (
            <div
              className={`picker-row picker-action${highlight === shown.length ? " highlighted" : ""}`}
              onMouseEnter={() => setHighlight(shown.length)}
              onClick={() => choose(shown.length)}
            >
              <span className="picker-plus" aria-hidden="true">
                +
              </span>{" "}
              {action.label}
            </div>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}
