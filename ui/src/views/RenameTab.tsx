// Renames the photos of one folder by a numbered plan: preview first, then apply.
import { useRef, useState } from "react";

import { baseName } from "../api/format";
import { LabelledField } from "../components/LabelledField";
import { failureText } from "../shared/failure";
import type { RenamePlan } from "../frame/services";
import { useServices } from "../frame/services";

/** The example name the fields would give, before any preview. */
export function exampleName(prefix: string, start: number, digits: number): string {
  const clean = prefix.trim().replace(/^[_\- ]+|[_\- ]+$/g, "");
  const width = Math.min(12, Math.max(1, digits));
  const number = String(Math.max(0, start)).padStart(width, "0");
  return `ABC${clean ? `_${clean}` : ""}_${number}.jpeg`;
}

function asNumber(text: string): number {
  return text.trim() === "" ? 0 : Number(text);
}

export function RenameTab() {
  const services = useServices();
  const [folder, setFolder] = useState<string | null>(null);
  const [prefix, setPrefix] = useState("wedding");
  const [start, setStart] = useState("1");
  const [digits, setDigits] = useState("4");
  const [plan, setPlan] = useState<RenamePlan[]>([]);
  const [busy, setBusy] = useState(false);
  // Bumped by every preview asked and every change of the folder or the fields: a preview
  // that answers after a change was made for something no longer on screen and is dropped.
  const shown = useRef(0);

  const chooseFolder = async () => {
    const chosen = await services.openFolder({});
    if (typeof chosen !== "string") return;
    shown.current++;
    setFolder(chosen);
    setPlan([]);
  };

  // A message box that cannot be shown must not keep the view busy.
  const tell = async (text: string) => {
    try {
      await services.message(text);
    } catch (error) {
      console.error(`message box: ${failureText(error)}`);
    }
  };

  const preview = async () => {
    if (!folder) return;
    const asked = ++shown.current;
    setBusy(true);
    try {
      const got = await services.planRename(folder, prefix, asNumber(start), asNumber(digits));
      if (asked === shown.current) setPlan(got);
    } catch (error) {
      if (asked === shown.current) await tell(failureText(error));
    } finally {
      setBusy(false);
    }
  };

  const apply = async () => {
    if (plan.length === 0) return;
    setBusy(true);
    try {
      const n = await services.applyRename(plan);
      setPlan([]);
      await tell(`Renamed ${n} files.`);
    } catch (error) {
      await tell(failureText(error));
    } finally {
      setBusy(false);
    }
  };

  // A plan is carried out only as previewed from the fields on screen.
  const edit = (set: (text: string) => void) => (text: string) => {
    shown.current++;
    set(text);
    setPlan([]);
  };

  return (
    <div className="view">
      <div className="controls-row">
        <button type="button" className="btn ghost" onClick={() => void chooseFolder()}>
          Folder
        </button>
        <LabelledField label="Prefix" names>
          <input
            className="field"
            value={prefix}
            onChange={(e) => edit(setPrefix)(e.target.value)}
          />
        </LabelledField>
        <LabelledField label="Start" names>
          <input
            className="field"
            type="number"
            style={{ width: 70 }}
            value={start}
            onChange={(e) => edit(setStart)(e.target.value)}
          />
        </LabelledField>
        <LabelledField label="Digits" names>
          <input
            className="field"
            type="number"
            style={{ width: 60 }}
            value={digits}
            onChange={(e) => edit(setDigits)(e.target.value)}
          />
        </LabelledField>
        <button
          type="button"
          className="btn ghost"
          disabled={!folder || busy}
          onClick={() => void preview()}
        >
          Preview
        </button>
        <button
          type="button"
          className="btn primary"
          disabled={plan.length === 0 || busy}
          onClick={() => void apply()}
        >
          Apply rename
        </button>
      </div>
      <div className="hint-line">Folder: {folder ? <b>{folder}</b> : "—"}</div>
      {plan.length > 0 ? (
        <ul className="rows">
          {plan.map((p) => (
            <li key={p.from} className="row">
              <span className="row-name" title={baseName(p.from)}>
                {baseName(p.from)}
              </span>
              <span className="row-detail" title={`→ ${baseName(p.to)}`}>
                → {baseName(p.to)}
              </span>
            </li>
          ))}
        </ul>
      ) : (
        <div className="empty-note">
          Pick a folder, then Preview. ABC.jpeg →{" "}
          <b>{exampleName(prefix, asNumber(start), asNumber(digits))}</b>
        </div>
      )}
    </div>
  );
}
