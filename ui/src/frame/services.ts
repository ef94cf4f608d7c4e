// What the frame and the views reach outside React: settings, the command wrappers they send
// themselves, and the platform's dialogs. frame/wiring.ts builds the real one; tests build fakes.
import { createContext, useContext } from "react";

import type { Commands } from "../api/commands";
import type { ExtractReport, FavPicks, RenamePlan } from "../api/records";
import type { Settings } from "../api/settings";

export type { ExtractReport, FavPicks, RenamePlan, Settings };

export interface FileFilter {
  name: string;
  extensions: string[];
}

/** The commands the frame and the views send themselves, with the wrappers' signatures. */
export type ViewCommands = Pick<
  Commands,
  | "otpRequest"
  | "otpVerify"
  | "scopeStale"
  | "scopeRegrant"
  | "fetchClientFavorites"
  | "favouritesDest"
  | "extractClientFavourites"
  | "parseFavoritesCsv"
  | "compressTier"
  | "createSession"
  | "uploadFiles"
  | "planRename"
  | "applyRename"
>;

export interface Services extends ViewCommands {
  loadSettings(): Settings;
  saveSettings(settings: Settings): Promise<void>;
  apiBaseEditable: boolean;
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
