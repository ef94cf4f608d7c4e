// The real services and engine environment, over the command wrappers and the platform module.
import { commands } from "../api/commands";
import { API_BASE_EDITABLE } from "../api/config";
import { loadSettings, saveSettings } from "../api/settings";
import {
  beforeWindowClose,
  listen,
  pickFiles,
  pickFolder,
  revealItemInDir,
  showMessage,
} from "../platform";
import type { EngineEnv } from "../engine/types";
import type { Services } from "./services";

export function realServices(): Services {
  return {
    ...commands,
    loadSettings,
    saveSettings,
    apiBaseEditable: API_BASE_EDITABLE,
    openFolder: (options) => pickFolder(options),
    openFiles: ({ multiple, filters, title }) => pickFiles({ multiple, filters, title }),
    message: (text, title) => showMessage(text, title === undefined ? {} : { title }),
    revealPath: revealItemInDir,
  };
}

export function realEngineEnv(): EngineEnv {
  return {
    api: commands,
    settings: () => {
      const { baseUrl, token, userName } = loadSettings();
      return { baseUrl, token, userName };
    },
    listen: (event, handler) => listen(event, handler),
    beforeClose: (flush) => beforeWindowClose(flush),
  };
}
