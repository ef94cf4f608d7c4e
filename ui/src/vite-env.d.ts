/// <reference types="vite/client" />

interface ImportMetaEnv {
  /** The service base URL built into the page. */
  readonly VITE_KESTRUNE_BASE_URL?: string;
  /** "1" lets the user edit the base URL in the settings dialog. */
  readonly VITE_KESTRUNE_API_BASE_EDITABLE?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
