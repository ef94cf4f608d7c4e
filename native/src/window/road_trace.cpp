/*
 * Keeps per-call timestamps in one mutex-guarded map keyed by the page's trace id. received
 * creates an entry, and routed, worker_done and answered stamp its legs. A later message that
 * lists the id as settled prints the five leg durations and removes the entry; calls never
 * reported settled stay in the map. Draw and event counters and the page's last commit count print
 * every second once watch_view starts the timer.
 */
#include "window/road_trace.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

namespace kestrune::shell::road_trace {
namespace {

// Wall-clock stamps in ms for one call; a leg left at 0 was not reached.
struct Legs {
  std::string name;
  double sent = 0, received = 0, routed = 0, worker = 0, answered = 0;
};

struct State {
  std::mutex mutex;
  std::map<std::uint64_t, Legs> calls;
  long long commits = 0, draws = 0, events = 0;
};

State& state() {
  static State s;
  return s;
}

double number(const util::Json& value) { return value.is_number() ? value.get<double>() : 0.0; }

// Prints the differences of consecutive stamps: sent 100, received 102, routed 103, worker 110,
// answered 111 and settled at 115 print 2 1 7 1 4.
void settled(std::uint64_t id, double at) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.calls.find(id);
  if (it == s.calls.end()) return;
  const Legs& l = it->second;
  // A command answered on the main thread (a service) has no worker leg.
  const double worker = l.worker > 0 ? l.worker : l.answered;
  fmt::print(stderr, "kestrune road: command {} {:.3f} {:.3f} {:.3f} {:.3f} {:.3f}\n", l.name,
             l.received - l.sent, l.routed - l.received, worker - l.routed, l.answered - worker,
             at - l.answered);
  s.calls.erase(it);
}

gboolean print_totals(gpointer) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  fmt::print(stderr, "kestrune road: totals {:.0f} {} {} {}\n", now_ms(), s.commits, s.draws,
             s.events);
  std::fflush(stderr);
  return G_SOURCE_CONTINUE;
}

gboolean count_draw(GtkWidget*, cairo_t*, gpointer) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  ++s.draws;
  // Returning FALSE lets the view's own drawing go ahead after the count.
  return FALSE;
}

}  // namespace

bool on() {
  // Read once, so setting the variable after the first call has no effect.
  static const bool enabled = std::getenv("KESTRUNE_ROAD_TRACE") != nullptr;
  return enabled;
}

double now_ms() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Realtime clock, so these stamps can be subtracted from the page's stamps, which are wall-clock
  // ms too.
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

std::uint64_t received(const std::string& name, const util::Json& message) {
  if (!on() || !message.contains("trace") || !message.at("trace").is_object()) return 0;
  const util::Json& trace = message.at("trace");
  const double at = now_ms();
  // Settled reports are handled before this function takes the lock, since settled locks the same
  // non-recursive mutex itself.
  if (trace.contains("done") && trace.at("done").is_array()) {
    for (const auto& done : trace.at("done")) {
      if (done.is_array() && done.size() == 2 && done[0].is_number_unsigned()) {
        settled(done[0].get<std::uint64_t>(), number(done[1]));
      }
    }
  }
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // The page sends its running total, so the count is replaced, not added to.
  if (trace.contains("commits")) s.commits = static_cast<long long>(number(trace.at("commits")));
  if (!trace.contains("id") || !trace.at("id").is_number_unsigned()) return 0;
  const auto id = trace.at("id").get<std::uint64_t>();
  Legs legs;
  legs.name = name;
  // Without a sent stamp the to-shell leg comes out as 0.
  legs.sent = trace.contains("sent") ? number(trace.at("sent")) : at;
  legs.received = at;
  s.calls[id] = legs;
  return id;
}

void routed(std::uint64_t id) {
  if (id == 0) return;
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (auto it = s.calls.find(id); it != s.calls.end()) it->second.routed = now_ms();
}

void worker_done(std::uint64_t id) {
  if (id == 0) return;
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (auto it = s.calls.find(id); it != s.calls.end()) it->second.worker = now_ms();
}

void answered(std::uint64_t id) {
  if (id == 0) return;
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (auto it = s.calls.find(id); it != s.calls.end()) it->second.answered = now_ms();
}

void watch_view(WebKitWebView* view) {
  if (!on()) return;
  g_signal_connect(view, "draw", G_CALLBACK(count_draw), nullptr);
  // print_totals keeps its source alive, so the totals print every 1000 ms from this call on.
  g_timeout_add(1000, print_totals, nullptr);
}

void event_delivered(std::size_t count) {
  if (!on()) return;
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.events += static_cast<long long>(count);
}

}  // namespace kestrune::shell::road_trace
