// Build settings of the page (Vite environment variables, fixed when the page is built).

/** The service base URL used unless the base may be edited; the stand-in service by default. */
export const BUILT_IN_BASE_URL: string =
  import.meta.env.VITE_KESTRUNE_BASE_URL || "http://127.0.0.1:1431";

/** `apiBaseEditable`: on only when the page is built with the flag set to "1". */
export const API_BASE_EDITABLE: boolean = import.meta.env.VITE_KESTRUNE_API_BASE_EDITABLE === "1";
