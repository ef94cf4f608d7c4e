// One linked folder: live state, event, tier, counters, last sync and its controls.
import { timeAgo } from "../api/format";
import { PathLabel } from "../components/PathLabel";
import { ToggleCheck } from "../components/ToggleCheck";
import type { LinkStats } from "../engine/uploadQueue";
import type { FolderLink } from "../engine/types";

export interface FolderCardProps {
  link: FolderLink;
  live: boolean;
  stale: boolean;
  stats: LinkStats | undefined;
  sharedCount: number;
  tierLabel: string;
  onSync: () => void;
  onPause: () => void;
  onRemove: () => void;
  onOriginals: (on: boolean) => void;
  onRegrant: () => void;
}

export function FolderCard(props: FolderCardProps) {
  const { link, live, stale, sharedCount, tierLabel } = props;
  const stats = props.stats ?? { queued: 0, uploaded: 0, duplicate: 0, errors: 0 };
  return (
    <section className={`card folder-card${link.active ? "" : " paused"}`} aria-label={link.path}>
      <div className="card-head">
        <span className={`live-dot${live ? " on" : ""}`} aria-hidden="true" />
        <span className="mono path-line">
          <PathLabel path={link.path} whole />
        </span>
        <button
          type="button"
          className="btn ghost small"
          disabled={!link.active}
          title={link.active ? undefined : "Paused — resume to sync"}
          onClick={props.onSync}
        >
          Sync now
        </button>
        <button type="button" className="btn ghost small" onClick={props.onPause}>
          {link.active ? "Pause" : "Resume"}
        </button>
        <button type="button" className="btn ghost small danger" onClick={props.onRemove}>
          Remove
        </button>
      </div>
      {stale ? (
        <div className="amber-strip">
          Access to this folder was lost. Choose it again to resume syncing.{" "}
          <button type="button" className="btn primary small" onClick={props.onRegrant}>
            Re-grant access
          </button>
        </div>
      ) : null}
      <div className="card-row">
        <span className="pill teal">→ {link.event_title || link.event_id}</span>
        {sharedCount > 1 ? (
          <span className="pill soft">{sharedCount} folders → this event</span>
        ) : null}
        <span className="pill soft">{tierLabel}</span>
        <span className="right muted">last sync {timeAgo(link.last_sync_ms)}</span>
      </div>
      <div className="card-row counters">
        {stats.queued > 0 ? <span>{stats.queued} queued</span> : null}
        <span className="ok-text">{stats.uploaded} uploaded</span>
        {stats.duplicate > 0 ? <span>{stats.duplicate} duplicate</span> : null}
        {stats.errors > 0 ? <span className="err-text">{stats.errors} failed</span> : null}
        <span className="right muted">{link.uploaded} all-time</span>
      </div>
      <ToggleCheck on={link.file_originals} onChange={props.onOriginals}>
        file originals into Kestrune-success
      </ToggleCheck>
    </section>
  );
}
