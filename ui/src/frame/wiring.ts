// The real services and engine environment, over the command wrappers and the platform module.
import * as api from "../api/commands";
import { API_BASE_EDITABLE } from "../api/config";
import type { QualityTier } from "../api/records";
import { loadSettings, saveSettings } from "../api/settings";
import { listen, pickFiles, pickFolder, revealItemInDir, showMessage } from "../platform";
import type { EngineEnv } from "../engine/types";
import type { Services } from "./services";

// The commands a derivation-and-upload needs, shared by the engine and the batch view.
const batchCommands: Pick<Services, "compressTier" | "createSession" | "uploadFiles"> = {
  compressTier: (srcPath, tier) => api.compressTier(srcPath, tier as QualityTier),
  createSession: (base, token, eventId, files, bytes) =>
    api.createSession({ base, token }, eventId, files, bytes),
  uploadFiles: (base, token, eventId, sessionId, files) =>
    api.uploadFiles({ base, token }, eventId, sessionId, files),
};

export function realServices(): Services {
  return {
    loadSettings,
    saveSettings,
    apiBaseEditable: API_BASE_EDITABLE,
    otpRequest: api.otpRequest,
    otpVerify: api.otpVerify,
    scopeStale: api.scopeStale,
    scopeRegrant: api.scopeRegrant,
    fetchClientFavorites: (base, token, eventId) =>
      api.fetchClientFavorites({ base, token }, eventId),
    favouritesDest: api.favouritesDest,
    extractClientFavourites: api.extractClientFavourites,
    parseFavoritesCsv: api.parseFavoritesCsv,
    ...batchCommands,
    planRename: api.planRename,
    applyRename: api.applyRename,
    openFolder: (options) => pickFolder(options),
    openFiles: ({ multiple, filters, title }) => pickFiles({ multiple, filters, title }),
    message: (text, title) => showMessage(text, title === undefined ? {} : { title }),
    revealPath: revealItemInDir,
  };
}

export function realEngineEnv(): EngineEnv {
  return {
    api: {
      listLinks: api.listLinks,
      addLink: api.addLink,
      updateLink: api.updateLink,
      removeLink: api.removeLink,
      scanFolder: api.scanFolder,
      ledgerMark: api.ledgerMark,
      startWatch: api.startWatch,
      stopWatch: api.stopWatch,
      stopAllWatches: api.stopAllWatches,
      activeWatches: api.activeWatches,
      listEvents: (base, token) => api.listEvents({ base, token }),
      createEvent: (base, token, request) => api.createEvent({ base, token }, request),
      ...batchCommands,
      moveIngested: api.moveIngested,
    },
    settings: () => {
      const { baseUrl, token } = loadSettings();
      return { baseUrl, token };
    },
    listen: (event, handler) => listen(event, handler),
  };
}
