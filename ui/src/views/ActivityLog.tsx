// The engine's activity log, newest first.
import { memo } from "react";

import type { LogEntry } from "../engine/activityLog";
import { CauseRow } from "./CauseRow";

// Entries never change once made: a row is drawn once, however often the log moves on.
const LogRow = memo(function LogRow({ entry }: { entry: LogEntry }) {
  if (entry.kind === "err") return <CauseRow name={entry.name} text={entry.status} />;
  return (
    <li className="row">
      <span className="row-name" title={entry.name}>
        {entry.name}
      </span>
      <span className={`row-detail ${entry.kind}`} title={entry.status}>
        {entry.status}
      </span>
    </li>
  );
});

export const ActivityLog = memo(function ActivityLog({
  log,
  onClear,
}: {
  log: LogEntry[];
  onClear: () => void;
}) {
  if (log.length === 0) return null;
  return (
    <section className="activity" aria-label="Activity">
      <div className="section-head">
        <h3>Activity</h3>
        <button type="button" className="btn ghost small" onClick={onClear}>
          Clear
        </button>
      </div>
      <ul className="rows">
        {log.map((entry) => (
          <LogRow key={entry.id} entry={entry} />
        ))}
      </ul>
    </section>
  );
});
