// Copies the photos an event's clients marked out of the shoot folder, in three steps; the
// flow itself lives in the engine's favourites module.
import { useEffect, useMemo, useState } from "react";

import { baseName, formatBytes } from "../api/format";
import { eventOptions } from "../components/EventPicker";
import { PathLabel } from "../components/PathLabel";
import type { PickerOption } from "../components/Picker";
import { Picker } from "../components/Picker";
import { ToggleCheck } from "../components/ToggleCheck";
import {
  EVERYONE,
  FavouritesFlow,
  hasSource as sourcePresent,
  linkedFolders,
  namesToCopy,
} from "../engine/favourites";
import { useEngine, useStore } from "../frame/EngineProvider";
import { useServices } from "../frame/services";

const BROWSE = "__browse__";

export function missingLine(missing: string[]): string {
  const more = missing.length > 8 ? ` +${missing.length - 8} more` : "";
  return `${missing.slice(0, 8).join(", ")}${more}`;
}

export function ClientFavouritesTab() {
  const { engine, snapshot } = useEngine();
  const services = useServices();
  const [flow] = useState(
    () =>
      new FavouritesFlow({
        commands: services,
        account: () => engine.getSnapshot().account,
        links: () => engine.getSnapshot().links,
      }),
  );
  const state = useStore(flow);
  const { eventId, picks, client, csvNames, csvFile, shoot, dest, report, busy, error } = state;

  useEffect(() => {
    if (engine.getSnapshot().events.length === 0) void engine.refreshEvents();
  }, [engine]);

  const linked = useMemo(() => linkedFolders(snapshot.links, eventId), [snapshot.links, eventId]);
  const names = namesToCopy(state);
  const hasSource = sourcePresent(state);
  const eventChoices = eventOptions(snapshot.events);
  const browse = () => void flow.browse();

  const shootOptions: PickerOption[] = [
    ...linked.map((l) => ({ value: l.path, label: baseName(l.path), hint: "watched" })),
    { value: BROWSE, label: "Choose another folder…" },
  ];
  const shootIsLinked = linked.some((l) => l.path === shoot);
  const clientOptions: PickerOption[] = picks
    ? [
        { value: EVERYONE, label: "Everyone's picks", hint: `${picks.all.length} photos` },
        ...picks.groups.map((g) => ({
          value: g.client,
          label: g.client,
          hint: `${g.count} photos`,
        })),
      ]
    : [];

  return (
    <div className="view steps">
      <section className="step" aria-label="Whose picks">
        <h3 className="step-head">
          <span className="step-number">1</span>Whose picks
        </h3>
        <div className="controls-row">
          <div className="control grow">
            <Picker
              ariaLabel="Event"
              value={eventId}
              options={eventChoices}
              onChange={(id) => flow.chooseEvent(id)}
              placeholder="Choose an event…"
              searchable={snapshot.events.length > 6}
              searchPlaceholder="Search your events"
            />
          </div>
          <button
            type="button"
            className="btn primary small"
            disabled={!eventId || busy || !snapshot.signedIn}
            onClick={() => void flow.fetchPicks()}
          >
            {busy && !report ? "Loading…" : "Get favourites"}
          </button>
          <button type="button" className="btn ghost small" onClick={() => void flow.loadCsv()}>
            Load a CSV
          </button>
          {csvNames ? (
            <span className="pill ok">
              {csvFile} · {csvNames.length} names
            </span>
          ) : null}
          {picks && picks.groups.length === 0 ? (
            <span className="pill ok">{names.length} photos</span>
          ) : null}
        </div>
        {picks && picks.groups.length > 0 ? (
          <div className="control">
            <Picker
              ariaLabel="Whose picks"
              value={client}
              options={clientOptions}
              onChange={(c) => flow.chooseClient(c)}
            />
          </div>
        ) : null}
      </section>

      <section className={`step${hasSource ? "" : " dimmed"}`} aria-label="The shoot folder">
        <h3 className="step-head">
          <span className="step-number">2</span>The shoot folder
        </h3>
        <div className="controls-row">
          {linked.length > 0 ? (
            <>
              <div className="control grow">
                <Picker
                  ariaLabel="Shoot folder"
                  value={shootIsLinked ? (shoot as string) : ""}
                  options={shootOptions}
                  placeholder={shoot ? baseName(shoot) : "Choose the shoot folder…"}
                  onChange={(v) => {
                    if (v === BROWSE) browse();
                    else flow.chooseShoot(v);
                  }}
                />
              </div>
              <button type="button" className="btn ghost small" onClick={browse}>
                Browse…
              </button>
            </>
          ) : (
            <button type="button" className="picker-button folder-button" onClick={browse}>
              <span className={shoot ? "picker-value" : "picker-value muted"}>
                {shoot ? baseName(shoot) : "Choose the shoot folder…"}
              </span>
              <b className="browse-tag">Browse</b>
            </button>
          )}
        </div>
        {shoot && dest ? (
          <div className="hint-line">
            creates <PathLabel path={dest} />
          </div>
        ) : null}
      </section>

      <section className={`step${hasSource && shoot ? "" : " dimmed"}`} aria-label="Copy">
        <h3 className="step-head">
          <span className="step-number">3</span>Copy
        </h3>
        <ToggleCheck on={state.raw} onChange={(on) => flow.setRaw(on)}>
          bring the RAW alongside each JPEG
        </ToggleCheck>
        {client !== EVERYONE ? (
          <ToggleCheck on={state.subFolder} onChange={(on) => flow.setSubFolder(on)}>
            put them in a sub-folder named after the client
          </ToggleCheck>
        ) : null}
        <button
          type="button"
          className="btn primary"
          disabled={busy || !shoot || names.length === 0}
          onClick={() => void flow.copy()}
        >
          {busy ? "Copying…" : names.length > 0 ? `Copy ${names.length} photos` : "Copy"}
        </button>
      </section>

      {error ? <div className="banner error">{error}</div> : null}
      {report ? (
        <section className="result-card" aria-label="Result">
          <span className="result-count">{report.copied.length}</span>
          <div className="grow">
            <div>
              <b>copied</b> · {formatBytes(report.total_copied_bytes)}
            </div>
            <PathLabel path={report.dest_dir} />
          </div>
          <button
            type="button"
            className="btn ghost small"
            onClick={() => void flow.reveal(report.dest_dir)}
          >
            Show in Finder
          </button>
          {report.missing.length > 0 ? (
            <div className="missing-line err-text">
              <b>{report.missing.length} not found</b> in this folder —{" "}
              {missingLine(report.missing)}
            </div>
          ) : null}
        </section>
      ) : null}
    </div>
  );
}
