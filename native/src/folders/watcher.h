// Folder watching: the watch registry and the watch commands.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_handle.h"

namespace kestrune::watcher {

// One running watch, owned by the registry.
struct Running {};

// The watch registry: a shared handle to one map from link id to Running behind one lock.
// Copies of the handle reach the same map.
struct WatcherState {
  struct Registry {
    std::mutex mutex;
    std::map<std::string, Running> running;
  };
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
};

[[nodiscard]] std::expected<void, std::string> start_watch(AppHandle& app, WatcherState& state,
                                                           const std::string& link_id,
                                                           const std::string& root,
                                                           std::uint64_t stable_ms);
[[nodiscard]] std::expected<void, std::string> stop_watch(WatcherState& state,
                                                          const std::string& link_id);
[[nodiscard]] std::expected<void, std::string> stop_all_watches(WatcherState& state);
[[nodiscard]] std::expected<std::vector<std::string>, std::string> active_watches(
    WatcherState& state);

}  // namespace kestrune::watcher
