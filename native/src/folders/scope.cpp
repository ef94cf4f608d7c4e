#include "folders/scope.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "folders/links.h"
#include "platform/bookmark.h"

namespace kestrune::scope {
namespace {

// Runs `change` under the set's lock; a change that throws leaves the set marked poisoned.
// Returns false when the set was already poisoned and `change` did not run.
template <typename F>
bool with_set(ScopeState& state, F&& change) {
  std::lock_guard lock(state.mutex);
  if (state.poisoned) return false;
  try {
    change(state.stale);
  } catch (...) {
    state.poisoned = true;
    return false;
  }
  return true;
}

}  // namespace

bool same_folder(const std::string& a, const std::string& b) {
  std::error_code ea, eb;
  const auto ca = std::filesystem::canonical(a, ea);
  const auto cb = std::filesystem::canonical(b, eb);
  if (!ea && !eb) return ca == cb;
  return links::normalize(a) == links::normalize(b);
}

std::expected<std::vector<std::string>, std::string> scope_stale(ScopeState& state) {
  std::vector<std::string> copy;
  const bool ok = with_set(
      state, [&](const std::set<std::string>& stale) { copy.assign(stale.begin(), stale.end()); });
  if (!ok) return std::unexpected(std::string("scope state poisoned"));
  return copy;
}

std::expected<void, std::string> scope_regrant(AppHandle& app, ScopeState& state,
                                               const std::string& link_id,
                                               const std::string& path) {
  {
    std::lock_guard store_lock(links::store_mutex());
    auto dir = links::config_dir(app);
    if (!dir) return std::unexpected(dir.error());
    auto store = links::load_for_change(*dir);
    auto it = std::find_if(store.links.begin(), store.links.end(),
                           [&](const links::FolderLink& l) { return l.id == link_id; });
    if (it == store.links.end()) {
      return std::unexpected(fmt::format("no such watched folder: {}", link_id));
    }
    auto made = platform::bookmark(path);
    if (!made) return std::unexpected(made.error());
    it->bookmark = std::move(*made);
    it->path = path;
    if (auto saved = links::save_change(*dir, store); !saved) {
      return std::unexpected(saved.error());
    }
  }
  // An unusable set stays as it is; the grant itself has been stored.
  (void)with_set(state, [&](std::set<std::string>& stale) { stale.erase(link_id); });
  return {};
}

std::vector<std::string> rehydrate(AppHandle& app, ScopeState& state) {
  auto dir = links::config_dir(app);
  if (!dir) return {};
  std::vector<std::string> stale_ids;
  {
    std::lock_guard store_lock(links::store_mutex());
    // A store that cannot be read holds no link to change, so it is never written here.
    auto store = links::load_for_change(*dir);
    const bool sandboxed = std::getenv("APP_SANDBOX_CONTAINER_ID") != nullptr;
    bool changed = false;
    for (auto& link : store.links) {
      if (!link.bookmark || link.bookmark->empty()) {
        if (sandboxed) stale_ids.push_back(link.id);
        continue;
      }
      auto claimed = platform::claim(*link.bookmark);
      if (!claimed) {
        stale_ids.push_back(link.id);
        continue;
      }
      if (!same_folder(claimed->path, link.path)) {
        link.path = claimed->path;
        changed = true;
      }
      if (claimed->stale) {
        if (auto renewed = platform::bookmark(link.path)) {
          link.bookmark = std::move(*renewed);
          changed = true;
        }
      }
    }
    // A failed save keeps the old file; the next start tries again.
    if (changed) (void)links::save_change(*dir, store);
  }
  (void)with_set(state, [&](std::set<std::string>& stale) {
    stale = std::set<std::string>(stale_ids.begin(), stale_ids.end());
  });
  return stale_ids;
}

}  // namespace kestrune::scope
