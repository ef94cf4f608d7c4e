// Compress a hand-picked set of photos at a tier and, with an event, upload them in one session.
import { useState } from "react";

import { baseName, formatKbOrMb } from "../api/format";
import type { QualityTier } from "../api/records";
import { QUALITY_OPTIONS } from "../api/tiers";
import { EventForm, EventPicker, useEventCreation } from "../components/EventPicker";
import { LabelledField } from "../components/LabelledField";
import { Picker } from "../components/Picker";
import type { BatchStep } from "../engine/batch";
import { BatchFailure, compressAndUploadBatch } from "../engine/batch";
import type { UpResult } from "../engine/types";
import { failureText } from "../shared/failure";
import { useEngine } from "../frame/EngineProvider";
import { useServices } from "../frame/services";
import { CauseRow } from "./CauseRow";

type RowState = "queued" | "compressing" | "uploading" | "done" | "dup" | "error";

interface Row {
  name: string;
  st: RowState;
  note?: string;
}

export const IMAGE_FILTER = {
  name: "Images",
  extensions: ["jpg", "jpeg", "png", "tif", "tiff", "webp", "heic"],
};

const COMPRESS_ONLY = { value: "", label: "Compress only (no event)" };

function detail(row: Row): string {
  switch (row.st) {
    case "queued":
      return "queued";
    case "compressing":
      return "compressing";
    case "uploading":
      return row.note ?? "";
    case "done":
      return `[ok] ${row.note ?? ""}`;
    case "dup":
      return `[dup] ${row.note ?? ""}`;
    case "error":
      return row.note ?? "";
  }
}

export function CompressUploadTab() {
  const { engine, snapshot } = useEngine();
  const services = useServices();
  const [rows, setRows] = useState<Row[]>([]);
  const [tier, setTier] = useState<QualityTier>("standard");
  const [eventId, setEventId] = useState("");
  const [busy, setBusy] = useState(false);
  const creation = useEventCreation({
    createEvent: (request) => engine.createEvent(request),
    onCreated: (created) => setEventId(created.id),
    setBusy,
  });

  const { baseUrl, token } = snapshot.account;
  const uploadMode = Boolean(token) && eventId !== "";

  const update = (index: number, change: Partial<Row>) =>
    setRows((old) => old.map((r, i) => (i === index ? { ...r, ...change } : r)));

  const applyResults = (results: UpResult[], sentIds: (string | undefined)[]) => {
    setRows((old) =>
      old.map((row, i) => {
        const sent = sentIds[i];
        const result =
          sent === undefined ? undefined : results.find((r) => r.client_file_id === sent);
        if (!result) return row;
        if (result.status === "uploaded") return { ...row, st: "done", note: "uploaded" };
        if (result.status === "duplicate") return { ...row, st: "dup", note: "already uploaded" };
        return { ...row, st: "error", note: result.error || "upload failed" };
      }),
    );
  };

  // Once the batch has ended, no row may still read as waiting for its upload.
  const endUploading = (note: string) =>
    setRows((old) => old.map((r) => (r.st === "uploading" ? { ...r, st: "error", note } : r)));

  const runBatch = async () => {
    const chosen = await services.openFiles({ multiple: true, filters: [IMAGE_FILTER] });
    if (!chosen || chosen.length === 0) return;
    setBusy(true);
    const names = chosen.map((p) => baseName(p));
    setRows(names.map((name) => ({ name, st: "queued" })));
    const upload = uploadMode;
    // The id each row's file went out with, as the batch made it unique.
    const sentIds: (string | undefined)[] = names.map(() => undefined);
    const onStep = (index: number, step: BatchStep) => {
      if (step.step === "compressing") update(index, { st: "compressing" });
      else if (step.step === "compressed") {
        sentIds[index] = step.clientFileId;
        update(index, {
          st: upload ? "uploading" : "done",
          note: `→ ${formatKbOrMb(step.result.compressed_bytes)}`,
        });
      } else update(index, { st: "error", note: step.text });
    };
    try {
      const results = await compressAndUploadBatch(services, {
        base: baseUrl,
        token: token ?? "",
        eventId,
        items: chosen.map((p) => ({ srcPath: p, relPath: baseName(p) })),
        tier,
        upload,
        onStep,
      });
      if (upload) applyResults(results, sentIds);
      endUploading("upload failed");
    } catch (error) {
      const failure =
        error instanceof BatchFailure ? error : new BatchFailure([], failureText(error));
      applyResults(failure.results, sentIds);
      endUploading(failure.text);
    }
    setBusy(false);
  };

  return (
    <div className="view">
      <div className="controls-row">
        <LabelledField label="Uploads to" size="wide">
          <EventPicker
            events={snapshot.events}
            first={COMPRESS_ONLY}
            value={eventId}
            onChange={setEventId}
            disabled={busy}
            creation={creation}
            busy={busy}
          />
        </LabelledField>
        <LabelledField label="Quality" size="wide">
          <Picker
            ariaLabel="Quality"
            value={tier}
            options={QUALITY_OPTIONS}
            onChange={(t) => setTier(t as QualityTier)}
            disabled={busy}
          />
        </LabelledField>
        <button
          type="button"
          className="btn primary"
          disabled={busy}
          onClick={() => void runBatch()}
        >
          {busy
            ? "Working…"
            : uploadMode
              ? "Choose photos → compress & upload"
              : "Choose photos → compress"}
        </button>
      </div>
      <EventForm className="standalone" creation={creation} busy={busy} />
      {!uploadMode ? (
        <div className="hint-line">
          {snapshot.signedIn
            ? "No event chosen — files will be compressed locally only."
            : "Sign in from Settings to upload."}
        </div>
      ) : null}
      {rows.length > 0 ? (
        <ul className="rows">
          {rows.map((row, i) =>
            row.st === "error" ? (
              <CauseRow key={i} className="error" name={row.name} text={detail(row)} />
            ) : (
              <li key={i} className={`row${row.st === "done" ? " done" : ""}`}>
                <span className="row-name" title={row.name}>
                  {row.name}
                </span>
                <span className="row-detail" title={detail(row)}>
                  {detail(row)}
                </span>
              </li>
            ),
          )}
        </ul>
      ) : (
        <div className="empty-note">
          Choose photos to compress into <code>Kestrune-compressed/</code>.
        </div>
      )}
    </div>
  );
}
