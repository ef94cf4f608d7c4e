#include "folders/scope.h"

#include "util/not_built.h"

namespace kestrune::scope {

std::expected<std::vector<std::string>, std::string> scope_stale(ScopeState& state) {
  std::lock_guard lock(state.mutex);
  return std::vector<std::string>(state.stale.begin(), state.stale.end());
}

std::expected<void, std::string> scope_regrant(AppHandle&, ScopeState&, const std::string&,
                                               const std::string&) {
  return util::not_built("scope_regrant");
}

std::vector<std::string> rehydrate(AppHandle&, ScopeState&) { return {}; }

}  // namespace kestrune::scope
