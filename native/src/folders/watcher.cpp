#include "folders/watcher.h"

#include "util/not_built.h"

namespace kestrune::watcher {

std::expected<void, std::string> start_watch(AppHandle&, WatcherState&, const std::string&,
                                             const std::string&, std::uint64_t) {
  return util::not_built("start_watch");
}
std::expected<void, std::string> stop_watch(WatcherState&, const std::string&) {
  return util::not_built("stop_watch");
}
std::expected<void, std::string> stop_all_watches(WatcherState&) {
  return util::not_built("stop_all_watches");
}
std::expected<std::vector<std::string>, std::string> active_watches(WatcherState&) {
  return util::not_built("active_watches");
}

}  // namespace kestrune::watcher
