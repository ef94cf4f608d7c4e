// What the frame and the views reach outside React: settings, the command wrappers they send
// themselves, and the platform's dialogs. main.tsx builds the real one; tests build fakes.
import { createContext, useContext } from "react";

import type {
  CompressResult,
  ExtractReport,
  FavPicks,
  LoginOut,
  QualityTier,
  RenamePlan,
  UpFile,
  UpResult,
} from "../api/records";
import type { Settings } from "../api/settings";

export type { ExtractReport, FavPicks, RenamePlan, Settings };

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface Services {
  loadSettings(): Settings;
  saveSettings(settings: Settings): Promise<void>;
  apiBaseEditable: boolean;
  otpRequest(base: string, identifier: string): Promise<null>;
  otpVerify(base: string, identifier: string, code: string): Promise<LoginOut>;
  scopeStale(): Promise<string[]>;
  scopeRegrant(linkId: string, path: string): Promise<null>;
  fetchClientFavorites(base: string, token: string, eventId: string): Promise<FavPicks>;
  favouritesDest(parentDir: string, client: string | null): Promise<string>;
  extractClientFavourites(
    names: string[],
    parentDir: string,
    client: string | null,
    matchByStem: boolean,
  ): Promise<ExtractReport>;
  parseFavoritesCsv(path: string): Promise<string[]>;
  compressTier(srcPath: string, tier: QualityTier): Promise<CompressResult>;
  createSession(
    base: string,
    token: string,
    eventId: string,
    totalFiles: number,
    totalBytes: number,
  ): Promise<string>;
  uploadFiles(
    base: string,
    token: string,
    eventId: string,
    sessionId: string,
    files: UpFile[],
  ): Promise<UpResult[]>;
  planRename(dir: string, prefix: string, start: number, pad: number): Promise<RenamePlan[]>;
  applyRename(plan: RenamePlan[]): Promise<number>;
  /** One folder; null when cancelled. */
  openFolder(options: { title?: string; defaultPath?: string }): Promise<string | null>;
  /** One or several files; null when cancelled. */
  openFiles(options: {
    title?: string;
    multiple: boolean;
    filters?: FileFilter[];
  }): Promise<string[] | null>;
  /** A native message box that does not wait to be dismissed. */
  message(text: string, title?: string): Promise<void>;
  revealPath(path: string): Promise<void>;
}

export const ServicesContext = createContext<Services | null>(null);

export function useServices(): Services {
  const services = useContext(ServicesContext);
  if (!services) throw new Error("useServices outside <ServicesContext>");
  return services;
}
