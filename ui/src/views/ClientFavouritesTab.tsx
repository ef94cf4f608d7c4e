// Copies the photos an event's clients marked out of the shoot folder, in three steps.
import { useEffect, useMemo, useRef, useState } from "react";

import { baseName, formatBytes } from "../api/format";
import { eventOptions } from "../components/EventPicker";
import { PathLabel } from "../components/PathLabel";
import type { PickerOption } from "../components/Picker";
import { Picker } from "../components/Picker";
import { ToggleCheck } from "../components/ToggleCheck";
import { failureText } from "../shared/failure";
import { useEngine } from "../frame/EngineProvider";
import type { ExtractReport, FavPicks } from "../frame/services";
import { useServices } from "../frame/services";

const EVERYONE = "__all__";
const BROWSE = "__browse__";

export function missingLine(missing: string[]): string {
  const more = missing.length > 8 ? ` +${missing.length - 8} more` : "";
  return `${missing.slice(0, 8).join(", ")}${more}`;
}

export function ClientFavouritesTab() {
  const { engine, snapshot } = useEngine();
  const services = useServices();
  const [eventId, setEventId] = useState("");
  const [picks, setPicks] = useState<FavPicks | null>(null);
  const [client, setClient] = useState(EVERYONE);
  const [csvNames, setCsvNames] = useState<string[] | null>(null);
  const [csvFile, setCsvFile] = useState<string | null>(null);
  const [shoot, setShoot] = useState<string | null>(null);
  const [dest, setDest] = useState("");
  const [raw, setRaw] = useState(true);
  const [subFolder, setSubFolder] = useState(false);
  const [report, setReport] = useState<ExtractReport | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // What the answers under way are checked against: the event chosen now, and the number of
  // the latest request for a list of names (picks or a CSV); an older answer is dropped.
  const chosenEvent = useRef("");
  const sourceAsked = useRef(0);

  useEffect(() => {
    if (engine.getSnapshot().events.length === 0) void engine.refreshEvents();
  }, [engine]);

  const linked = useMemo(
    () => snapshot.links.filter((l) => l.event_id === eventId),
    [snapshot.links, eventId],
  );

  // A new event starts afresh; its first linked folder is the likely shoot.
  const chooseEvent = (id: string) => {
    if (id === eventId) return;
    chosenEvent.current = id;
    setEventId(id);
    setPicks(null);
    setReport(null);
    setClient(EVERYONE);
    const first = snapshot.links.find((l) => l.event_id === id);
    if (first) setShoot(first.path);
  };

  const clientArg = subFolder && client !== EVERYONE ? client : null;

  useEffect(() => {
    if (!shoot) return;
    let gone = false;
    services.favouritesDest(shoot, clientArg).then(
      (d) => {
        if (!gone) setDest(d);
      },
      () => {
        if (!gone) setDest("");
      },
    );
    return () => {
      gone = true;
    };
  }, [services, shoot, clientArg]);

  const names: string[] = csvNames
    ? csvNames
    : picks
      ? client === EVERYONE
        ? picks.all
        : (picks.groups.find((g) => g.client === client)?.filenames ?? [])
      : [];
  const hasSource = picks !== null || csvNames !== null;

  const eventChoices = eventOptions(snapshot.events);

  const fetchPicks = async () => {
    const { baseUrl, token } = engine.getSnapshot().account;
    if (!token || !eventId) return;
    const asked = ++sourceAsked.current;
    const current = () => asked === sourceAsked.current && chosenEvent.current === eventId;
    setBusy(true);
    setError(null);
    setReport(null);
    try {
      const got = await services.fetchClientFavorites({ base: baseUrl, token }, eventId);
      if (!current()) return;
      setPicks(got);
      setCsvNames(null);
      setCsvFile(null);
      if (got.all.length === 0) setError("No favourites marked for this event yet.");
    } catch (e) {
      if (current()) setError(failureText(e));
    } finally {
      setBusy(false);
    }
  };

  const loadCsv = async () => {
    const chosen = await services.openFiles({
      multiple: false,
      filters: [{ name: "CSV", extensions: ["csv", "txt"] }],
    });
    const file = chosen?.length === 1 ? chosen[0] : undefined;
    if (file === undefined) return;
    const asked = ++sourceAsked.current;
    setError(null);
    try {
      const got = await services.parseFavoritesCsv(file);
      if (asked !== sourceAsked.current) return;
      setCsvNames(got);
      setCsvFile(baseName(file));
      setPicks(null);
      setReport(null);
    } catch (e) {
      if (asked === sourceAsked.current) setError(failureText(e));
    }
  };

  const browse = async () => {
    const chosen = await services.openFolder({ title: "Folder holding the full-res shoot" });
    if (typeof chosen !== "string") return;
    setShoot(chosen);
    setReport(null);
  };

  const copy = async () => {
    if (!shoot || names.length === 0) return;
    setBusy(true);
    setError(null);
    try {
      setReport(await services.extractClientFavourites(names, shoot, clientArg, raw));
    } catch (e) {
      setError(failureText(e));
    }
    setBusy(false);
  };

  const reveal = async (path: string) => {
    try {
      await services.revealPath(path);
    } catch (e) {
      setError(failureText(e));
    }
  };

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
              onChange={chooseEvent}
              placeholder="Choose an event…"
              searchable={snapshot.events.length > 6}
              searchPlaceholder="Search your events"
            />
          </div>
          <button
            type="button"
            className="btn primary small"
            disabled={!eventId || busy || !snapshot.signedIn}
            onClick={() => void fetchPicks()}
          >
            {busy && !report ? "Loading…" : "Get favourites"}
          </button>
          <button type="button" className="btn ghost small" onClick={() => void loadCsv()}>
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
              onChange={setClient}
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
                    if (v === BROWSE) void browse();
                    else setShoot(v);
                  }}
                />
              </div>
              <button type="button" className="btn ghost small" onClick={() => void browse()}>
                Browse…
              </button>
            </>
          ) : (
            <button
              type="button"
              className="picker-button folder-button"
              onClick={() => void browse()}
            >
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
        <ToggleCheck on={raw} onChange={setRaw}>
          bring the RAW alongside each JPEG
        </ToggleCheck>
        {client !== EVERYONE ? (
          <ToggleCheck on={subFolder} onChange={setSubFolder}>
            put them in a sub-folder named after the client
          </ToggleCheck>
        ) : null}
        <button
          type="button"
          className="btn primary"
          disabled={busy || !shoot || names.length === 0}
          onClick={() => void copy()}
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
            onClick={() => void reveal(report.dest_dir)}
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
