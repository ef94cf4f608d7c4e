// What the frame and the views reach outside React: settings, the command wrappers they send
// themselves, and the platform's dialogs. frame/wiring.ts builds the real one; tests build fakes.
import { createContext, useContext } from "react";

import type { ExtractReport, FavPicks, LoginOut, RenamePlan } from "../api/records";
import type { Settings } from "../api/settings";
import type { EngineApi } from "../engine/types";

export type { ExtractReport, FavPicks, RenamePlan, Settings };

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface Services extends Pick<
  EngineApi,
  "compressTier" | "createSession" | "uploadFiles"
> {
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
