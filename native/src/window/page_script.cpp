#include "window/shell.h"

namespace kestrune::shell {

// Added to the page at document start, before any of its own scripts:
// - a failed bridge call rejects with the failure text;
// - with the dialog service, alert(text) asks for a native message dialog and returns at once;
// - with the opener's link-click takeover, a primary-button click on a link that opens a new window
// (target "_blank", or Control or
//   Shift held) to an http, https, mailto or tel address, with neither Meta nor Alt held and
//   not handled by the page, goes to the system's handler instead.
std::string page_script(const PageScriptParts& parts) {
  std::string script = R"js((() => {
  const handler = window.webkit && window.webkit.messageHandlers &&
    window.webkit.messageHandlers.kestrune;
  if (!handler) return;
  // A refused call rejects with its failure text itself, not with an Error around it.
  const postMessage = handler.postMessage.bind(handler);
  handler.postMessage = (message) => postMessage(message).catch((error) => {
    throw error instanceof Error ? error.message : error;
  });
  const post = (cmd, args) => handler.postMessage({ cmd, args });
)js";
  if (parts.road_trace) {
    // Each message tells when it was sent, which earlier calls settled when, and how many DOM
    // commits the page has made; the shell reads only `cmd` and `args` for the call itself.
    script += R"js(
  const stamp = () => performance.timeOrigin + performance.now();
  let traceId = 0, settled = [], commits = 0;
  new MutationObserver(() => { commits += 1; }).observe(document,
    { subtree: true, childList: true, characterData: true, attributes: true });
  const untraced = handler.postMessage;
  handler.postMessage = (message) => {
    const id = ++traceId;
    const trace = { id, sent: stamp(), done: settled, commits };
    settled = [];
    const call = untraced({ ...message, trace });
    call.then(() => settled.push([id, stamp()]), () => settled.push([id, stamp()]));
    return call;
  };
)js";
  }
  if (parts.alert) {
    script += R"js(
  window.alert = (message) => {
    post("plugin:dialog|message", { message: message === undefined ? "" : String(message) })
      .catch(() => {});
  };
)js";
  }
  if (parts.link_takeover) {
    script += R"js(
  const schemes = ["http:", "https:", "mailto:", "tel:"];
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const start = event.target instanceof Element ? event.target : null;
    const link = start ? start.closest("a[href], area[href]") : null;
    if (!link || !link.href) return;
    if (link.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try { url = new URL(link.href); } catch { return; }
    if (!schemes.includes(url.protocol)) return;
    event.preventDefault();
    post("plugin:opener|open_url", { url: url.href }).catch(() => {});
  });
)js";
  }
  return script + "})();";
}

}  // namespace kestrune::shell
