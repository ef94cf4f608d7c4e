// Folder watching: the watch registry and the watch commands. A running watch is a recursive
// notifier on the linked folder plus one watch thread (watch_loop.h) that announces each photo
// once its size has held for the stability time, with "watcher://file-ready".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/notifier.h"
#include "util/app_handle.h"

namespace kestrune::watcher {

// One running watch, owned by the registry: the notifier that feeds its thread, and the stop
// flag shared with that thread. Destroying it stops the watch: the flag is set first, then the
// notifier released, so that the thread finds the flag set when its channel closes. Destroy it
// outside the registry lock (releasing a notifier waits for the notifier's thread).
struct Running {
  std::unique_ptr<platform::Notifier> notifier;
  std::shared_ptr<std::atomic<bool>> stop;

  Running() = default;
  Running(std::unique_ptr<platform::Notifier> n, std::shared_ptr<std::atomic<bool>> s)
      : notifier(std::move(n)), stop(std::move(s)) {}
  Running(Running&&) noexcept = default;
  Running& operator=(Running&&) noexcept;
  ~Running();
};

// The watch registry: a shared handle to one map from link id to Running behind one lock.
// Copies of the handle reach the same map. Default-constructed empty.
struct WatcherState {
  struct Registry {
    std::mutex mutex;
    // Set when an operation failed while holding the lock; the map is not trusted after that
    // and every command answers "watch registry poisoned".
    bool poisoned = false;
    std::map<std::string, Running> running;
    // Starts under way, by ticket: the link id, and whether a stop of the link (or of all
    // watches, or a newer start of the link) came while it was being set up; a cancelled
    // start enters nothing, so no watch outlives a stop that overlapped its start.
    struct Starting {
      std::string link_id;
      bool cancelled = false;
    };
    std::map<std::uint64_t, Starting> starting;
    std::uint64_t next_ticket = 0;
  };
  // How many watch threads have not yet ended; they outlive their registry entry by up to one
  // turn. Its own lock: it is never taken together with the registry's.
  struct Threads {
    std::mutex mutex;
    std::condition_variable ended;
    int live = 0;
  };
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  std::shared_ptr<Threads> threads = std::make_shared<Threads>();
};

// Starts a watch of `root` for `link_id`, replacing the link's running watch. A stop of the
// link (or of all watches) that comes while the start is being set up wins: the start then
// enters nothing and answers as if its watch had been stopped at once. Fails with
// "watch folder not found: {root}" (leaving any running watch alone), "watcher init: {cause}",
// "watch {root}: {cause}", "watch thread: {cause}" or "watch registry poisoned"; after the
// middle three the link has no watch. The application handle must outlive the watch thread.
[[nodiscard]] std::expected<void, std::string> start_watch(AppHandle& app, WatcherState& state,
                                                           const std::string& link_id,
                                                           const std::string& root,
                                                           std::uint64_t stable_ms);
// Stops the link's watch, if any. Fails only with "watch registry poisoned".
[[nodiscard]] std::expected<void, std::string> stop_watch(WatcherState& state,
                                                          const std::string& link_id);
// Stops every watch. Fails only with "watch registry poisoned".
[[nodiscard]] std::expected<void, std::string> stop_all_watches(WatcherState& state);
// The link ids with a running watch, in no particular order.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> active_watches(
    WatcherState& state);

// Removes and stops the link's watch, if any; the thread ends on its own within about a turn.
[[nodiscard]] std::expected<void, std::string> stop_one(WatcherState& state,
                                                        const std::string& link_id);

// Waits until every watch thread started through `state` has ended, at most `limit`; true when
// none runs any more. For orderly ends of tests and tools; the program itself never waits.
[[nodiscard]] bool wait_for_watch_threads(const WatcherState& state,
                                          std::chrono::milliseconds limit);

}  // namespace kestrune::watcher
