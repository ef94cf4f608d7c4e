// Folder access grants: the stale-link set and restoring access to linked folders.
#pragma once

#include <expected>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/app_handle.h"

namespace kestrune::scope {

// The stale-link set: link ids whose folder access must be granted again, sorted by bytes.
// Created empty at start-up; one instance per process.
struct ScopeState {
  std::mutex mutex;
  std::set<std::string> stale;
};

// `scope_stale`: the stale link ids in byte order.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> scope_stale(ScopeState& state);

// `scope_regrant`: grants access to `path` again for the link `link_id`.
[[nodiscard]] std::expected<void, std::string> scope_regrant(AppHandle& app, ScopeState& state,
                                                             const std::string& link_id,
                                                             const std::string& path);

// The start-up step: restores access to every linked folder and fills `state`; returns the
// link ids it marked stale. Cannot fail.
std::vector<std::string> rehydrate(AppHandle& app, ScopeState& state);

}  // namespace kestrune::scope
