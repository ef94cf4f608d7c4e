// The engine's activity log, newest first.
import type { LogEntry } from "../engine/activityLog";
import { CauseRow } from "./CauseRow";

export function ActivityLog({ log, onClear }: { log: LogEntry[]; onClear: () => void }) {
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
        {log.map((entry) =>
          entry.kind === "err" ? (
            <CauseRow key={entry.id} name={entry.name} text={entry.status} />
          ) : (
            <li key={entry.id} className="row">
              <span className="row-name" title={entry.name}>
                {entry.name}
              </span>
              <span className={`row-detail ${entry.kind}`} title={entry.status}>
                {entry.status}
              </span>
            </li>
          ),
        )}
      </ul>
    </section>
  );
}
