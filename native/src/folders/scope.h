// Folder access grants: restoring access to every linked folder at start-up, and the
// stale-link set of links whose access the user must grant again.
//
// Lock order: the link store's lock is always released before the set's lock is taken, and the
// set's lock is held only to copy, replace or shrink its content.
#pragma once

#include <expected>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "util/app_handle.h"

namespace kestrune::scope {

// The stale-link set: link ids whose folder access must be granted again, each once, in
// ascending byte order. One instance per process, created empty at start-up.
//
// `poisoned` is set when a holder of the lock failed (threw) halfway through a change; from
// then on readers refuse the set and writers leave it alone, so nobody sees a half-made set.
struct ScopeState {
  std::mutex mutex;
  std::set<std::string> stale;
  bool poisoned = false;
};

// `scope_stale`: a copy of the set in byte order. Failure: "scope state poisoned".
[[nodiscard]] std::expected<std::vector<std::string>, std::string> scope_stale(ScopeState& state);

// `scope_regrant`: stores a new bookmark of `path` and `path` itself in the link `link_id`
// (its id stays), then drops the id from the set. Runs no test on `path` and claims nothing:
// the user's pick in the folder dialog has just given the process access.
// Failures: "no such watched folder: {link_id}", "bookmark {path}: {cause}", and the texts of
// `links::config_dir` and `links::save_to`; on failure the set keeps the id.
[[nodiscard]] std::expected<void, std::string> scope_regrant(AppHandle& app, ScopeState& state,
                                                             const std::string& link_id,
                                                             const std::string& path);

// `rehydrate`, the start-up step: claims every link's bookmark, adopts the path of a folder
// found elsewhere, renews stale bookmarks, saves the store once when anything changed, and
// replaces the set with the links that need a new grant. Returns their ids in store order.
// Never fails: a failing claim makes its link stale, other faults are ignored. A link without a
// bookmark is stale only when the environment holds APP_SANDBOX_CONTAINER_ID.
std::vector<std::string> rehydrate(AppHandle& app, ScopeState& state);

// The same-folder test of `rehydrate`: equal canonical paths when both can be made canonical,
// else equal normal forms.
[[nodiscard]] bool same_folder(const std::string& a, const std::string& b);

}  // namespace kestrune::scope
