// A hand-picked batch: derive every photo, then upload the derivatives in one session.
import { clientFileIdOf } from "../api/format";
import { failureText } from "../shared/failure";
import type { CompressResult, EngineApi, UpFile, UpResult } from "./types";
import { compressForUpload } from "./uploadQueue";

export const UPLOAD_SLICE = 500;

export type BatchStep =
  | { step: "compressing" }
  | { step: "compressed"; result: CompressResult; clientFileId: string }
  | { step: "error"; text: string };

/** The three commands a batch sends, with the engine's signatures. */
export type BatchCommands = Pick<EngineApi, "compressTier" | "createSession" | "uploadFiles">;

export interface BatchInput {
  base: string;
  token: string;
  eventId: string;
  items: { srcPath: string; relPath: string }[];
  tier: string;
  upload: boolean;
  onStep: (index: number, step: BatchStep) => void;
}

/** Thrown when a session or upload call fails: the results gathered before it and the text. */
export class BatchFailure extends Error {
  constructor(
    readonly results: UpResult[],
    readonly text: string,
  ) {
    super(text);
  }
}

/**
 * Photos of the same name from different folders must not share an id, or every one of them
 * would be matched to the first one's result: later ones take " (2)", " (3)", … at the end.
 */
function uniqueId(id: string, taken: Set<string>): string {
  let candidate = id;
  for (let n = 2; taken.has(candidate); n++) candidate = clientFileIdOf(`${id} (${n})`);
  return candidate;
}

export async function compressAndUploadBatch(
  commands: BatchCommands,
  input: BatchInput,
): Promise<UpResult[]> {
  const files: UpFile[] = [];
  const ids = new Set<string>();
  let totalBytes = 0;
  for (const [index, item] of input.items.entries()) {
    input.onStep(index, { step: "compressing" });
    try {
      const { result, file } = await compressForUpload(
        (src, tier) => commands.compressTier(src, tier),
        item.srcPath,
        item.relPath,
        input.tier,
      );
      file.client_file_id = uniqueId(file.client_file_id, ids);
      ids.add(file.client_file_id);
      files.push(file);
      totalBytes += result.compressed_bytes;
      input.onStep(index, { step: "compressed", result, clientFileId: file.client_file_id });
    } catch (error) {
      input.onStep(index, { step: "error", text: failureText(error) });
    }
  }
  if (files.length === 0 || !input.upload) return [];
  const results: UpResult[] = [];
  try {
    const auth = { base: input.base, token: input.token };
    const session = await commands.createSession(auth, input.eventId, files.length, totalBytes);
    for (let i = 0; i < files.length; i += UPLOAD_SLICE) {
      const slice = files.slice(i, i + UPLOAD_SLICE);
      results.push(...(await commands.uploadFiles(auth, input.eventId, session, slice)));
    }
  } catch (error) {
    throw new BatchFailure(results, failureText(error));
  }
  return results;
}
