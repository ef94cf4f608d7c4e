// The road trace, for the volume benchmark: with KESTRUNE_ROAD_TRACE set, the shell times every
// command of the page in its legs and counts what the window draws; without it, nothing of this
// runs and the page sees no difference.
//
// Lines on the standard error stream, times in ms on the wall clock (the page's clock too):
//   "kestrune road: command NAME TO_SHELL HELD ON_WORKER BACK_TO_MAIN TO_PAGE" once the page
//     reports that the call's promise settled (the page script's trace part sends, with each
//     message, when it was sent and which earlier calls settled when);
//   "kestrune road: totals MS COMMITS DRAWS EVENTS" once a second: the page's DOM commits (its
//     mutation-observer batches), the times the view was drawn in the window, the events
//     delivered to the page, all counted since the start.
// Threads: everything on the main thread, except `worker_done`, which any thread may call.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <string>

#include "util/json.h"

namespace kestrune::shell::road_trace {

[[nodiscard]] bool on();
[[nodiscard]] double now_ms();

// A call received from the page: `message` is the whole bridge message; gives its trace id, or
// 0 when the message carries none.
[[nodiscard]] std::uint64_t received(const std::string& name, const util::Json& message);
void routed(std::uint64_t id);
void worker_done(std::uint64_t id);
void answered(std::uint64_t id);

// Starts counting the view's draws and printing the totals.
void watch_view(WebKitWebView* view);
void event_delivered(std::size_t count);

}  // namespace kestrune::shell::road_trace
