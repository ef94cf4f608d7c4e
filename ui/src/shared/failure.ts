// The one rule for turning a failure into the one-line text the page shows; every layer uses it,
// the platform's bridges included, so it depends on nothing.

/**
 * The text of a failure, whatever form it arrived in: the core's and shell's failures come as an
 * Error whose message is the text (WebKit) or as the bare text (older bridges, tests).
 */
export function failureText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  if (reason === undefined || reason === null) return "unknown failure";
  try {
    // undefined for a function or a symbol, which carry no text either.
    return JSON.stringify(reason) ?? "unreadable failure";
  } catch {
    return "unreadable failure";
  }
}
