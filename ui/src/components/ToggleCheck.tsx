// A drawn check box with a label; the whole label is clickable.
import type { ReactNode } from "react";

export function ToggleCheck({
  on,
  onChange,
  children,
}: {
  on: boolean;
  onChange: (on: boolean) => void;
  children: ReactNode;
}) {
  return (
    <label className="toggle-check">
      <input type="checkbox" checked={on} onChange={(e) => onChange(e.target.checked)} />
      <span className={`toggle-box${on ? " on" : ""}`} aria-hidden="true">
        {on ? "✓" : ""}
      </span>
      <span>{children}</span>
    </label>
  );
}
