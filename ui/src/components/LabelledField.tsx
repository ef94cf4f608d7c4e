// A field with its small muted label above it: in a controls row, or stacked in a dialog.
import type { ReactNode } from "react";

export interface LabelledFieldProps {
  label: string;
  children: ReactNode;
  /**
   * The box is a <label>, so its text names the one native control inside and a click on the
   * text focuses it. Off for a Picker (a button with its own name) or for a group of controls.
   */
  names?: boolean;
  /** "row": in a controls row; "dialog": stacked among a dialog's fields. */
  place?: "row" | "dialog";
  /** In a row: "grow" takes the rest of it, "wide" keeps room for a picker's text. */
  size?: "grow" | "wide";
}

export function LabelledField({
  label,
  children,
  names = false,
  place = "row",
  size,
}: LabelledFieldProps) {
  const className = place === "dialog" ? "modal-field" : size ? `control ${size}` : "control";
  const content = (
    <>
      <span className="control-label">{label}</span>
      {children}
    </>
  );
  return names ? (
    <label className={className}>{content}</label>
  ) : (
    <div className={className}>{content}</div>
  );
}
