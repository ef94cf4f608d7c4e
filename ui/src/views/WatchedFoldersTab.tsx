// Link folders to events and look after the links; the engine's activity log below.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";

import type { QualityTier } from "../api/records";
import { normalizeTier, QUALITY_OPTIONS, TIER_LABELS } from "../api/tiers";
import { Dialog } from "../components/Dialog";
import { EventPicker, useEventCreation } from "../components/EventPicker";
import { LabelledField } from "../components/LabelledField";
import { Picker } from "../components/Picker";
import { useEngine } from "../frame/EngineProvider";
import { useServices } from "../frame/services";
import { failureText } from "../shared/failure";
import { ActivityLog } from "./ActivityLog";
import { FolderCard } from "./FolderCard";

interface PendingLink {
  path: string;
  eventId: string;
  quality: QualityTier;
}

export function WatchedFoldersTab() {
  const { engine, snapshot } = useEngine();
  const services = useServices();
  const [pending, setPending] = useState<PendingLink | null>(null);
  const [busy, setBusy] = useState(false);
  const [viewError, setViewError] = useState<string | null>(null);
  // A refused link is shown in the dialog too: the banner stands behind its dimmed backdrop.
  const [linkError, setLinkError] = useState<string | null>(null);
  const [stale, setStale] = useState<string[]>([]);
  const watchButton = useRef<HTMLButtonElement>(null);
  // The new-event form goes once its event is made, and the focus with it: it moves on to
  // "Watch folder", the step that is left, as soon as that button can take it.
  const focusWatch = useRef(false);
  const creation = useEventCreation({
    createEvent: (request) => engine.createEvent(request),
    onCreated: (created) => {
      focusWatch.current = true;
      setPending((p) => (p ? { ...p, eventId: created.id } : p));
    },
    setBusy,
    ready: pending !== null,
  });
  useEffect(() => {
    if (!focusWatch.current || busy || creation.draft) return;
    focusWatch.current = false;
    watchButton.current?.focus();
  });

  useEffect(() => {
    let gone = false;
    services.scopeStale().then(
      (ids) => {
        if (!gone) setStale(ids);
      },
      () => undefined,
    );
    return () => {
      gone = true;
    };
  }, [services]);

  const folderCount = useMemo(() => {
    const counts = new Map<string, number>();
    for (const l of snapshot.links) counts.set(l.event_id, (counts.get(l.event_id) ?? 0) + 1);
    return counts;
  }, [snapshot.links]);

  const startLinking = async () => {
    setViewError(null);
    const path = await services.openFolder({ title: "Choose the folder to watch" });
    if (typeof path !== "string") return;
    if (engine.getSnapshot().events.length === 0) await engine.refreshEvents();
    creation.reset();
    setLinkError(null);
    setPending({ path, eventId: "", quality: "standard" });
  };

  const link = async () => {
    if (!pending) return;
    const event = snapshot.events.find((e) => e.id === pending.eventId);
    if (!event) return;
    setBusy(true);
    setViewError(null);
    setLinkError(null);
    try {
      await engine.addFolder(pending.path, { id: event.id, title: event.title }, pending.quality);
      setPending(null);
    } catch (error) {
      setViewError(failureText(error));
      setLinkError(failureText(error));
    }
    setBusy(false);
  };

  const regrant = async (linkId: string, path: string) => {
    const chosen = await services.openFolder({
      title: "Choose this folder again to restore access",
      defaultPath: path,
    });
    if (typeof chosen !== "string") return;
    try {
      await services.scopeRegrant(linkId, chosen);
      setStale((s) => s.filter((id) => id !== linkId));
      await engine.reloadLinks();
    } catch (error) {
      setViewError(failureText(error));
    }
  };

  // Pause, resume, the originals switch and removal report their failures in the banner.
  const report = (work: Promise<void>) => {
    work.catch((error: unknown) => setViewError(failureText(error)));
  };

  const close = () => {
    if (!busy) setPending(null);
  };

  const clearLog = useCallback(() => engine.clearLog(), [engine]);
  const liveCount = snapshot.live.length;
  return (
    <div className="view">
      <div className="controls-row">
        <button type="button" className="btn primary" onClick={() => void startLinking()}>
          + Watch a folder
        </button>
        <button
          type="button"
          className="btn ghost"
          disabled={snapshot.links.length === 0}
          onClick={() => void engine.syncAll()}
        >
          Sync all now
        </button>
        {liveCount > 0 ? <span className="live-note">● {liveCount} folder(s) live</span> : null}
      </div>
      {!snapshot.signedIn ? (
        <div className="banner">Sign in from Settings to link a folder to an event.</div>
      ) : null}
      {viewError ? <div className="banner error">{viewError}</div> : null}
      {pending ? (
        <Dialog title="Watch this folder" onClose={close}>
          <LabelledField label="Folder" place="dialog">
            <div className="path-block">{pending.path}</div>
          </LabelledField>
          <LabelledField label="Uploads to" place="dialog">
            <EventPicker
              events={snapshot.events}
              folderCount={folderCount}
              value={pending.eventId}
              onChange={(eventId) => setPending({ ...pending, eventId })}
              placeholder="Choose an event…"
              creation={creation}
              busy={busy}
              formInPlace
            />
            {snapshot.eventsError ? <div className="error-line">{snapshot.eventsError}</div> : null}
            {!snapshot.eventsError && snapshot.events.length === 0 && !creation.draft ? (
              <div className="hint-line">
                {snapshot.loadingEvents
                  ? "Loading events…"
                  : "No events yet — create the first one above."}
              </div>
            ) : null}
          </LabelledField>
          <LabelledField label="Quality" place="dialog">
            <Picker
              ariaLabel="Quality"
              value={pending.quality}
              options={QUALITY_OPTIONS}
              onChange={(q) => setPending({ ...pending, quality: q as QualityTier })}
            />
          </LabelledField>
          {linkError ? (
            <div className="error-line" role="alert">
              {linkError}
            </div>
          ) : null}
          <div className="form-buttons">
            <button type="button" className="btn ghost" disabled={busy} onClick={close}>
              Cancel
            </button>
            <button
              ref={watchButton}
              type="button"
              className="btn primary"
              disabled={busy || pending.eventId === ""}
              onClick={() => void link()}
            >
              {busy ? "Linking…" : "Watch folder"}
            </button>
          </div>
        </Dialog>
      ) : null}
      {snapshot.links.length === 0 && !pending ? (
        <div className="empty-note">No folders watched yet.</div>
      ) : null}
      {snapshot.links.map((l) => (
        <FolderCard
          key={l.id}
          link={l}
          live={snapshot.live.includes(l.id)}
          stale={stale.includes(l.id)}
          stats={snapshot.stats[l.id]}
          sharedCount={folderCount.get(l.event_id) ?? 0}
          tierLabel={TIER_LABELS[normalizeTier(l.quality)]}
          onSync={() => void engine.syncNow(l.id)}
          onPause={() => report(engine.patchLink(l.id, { active: !l.active }))}
          onRemove={() => report(engine.dropFolder(l.id))}
          onOriginals={(on) => report(engine.patchLink(l.id, { fileOriginals: on }))}
          onRegrant={() => void regrant(l.id, l.path)}
        />
      ))}
      <ActivityLog log={snapshot.log} onClear={clearLog} />
    </div>
  );
}
