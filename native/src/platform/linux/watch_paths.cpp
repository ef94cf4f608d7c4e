/*
 * Keeps two maps in step: `held_` from a watch descriptor to its paths, home first, and `wd_at_`
 * from a path to its descriptor, sorted so that the paths below a folder lie together. `add` and
 * `drop_path` keep the home at the front through `put_home_first`. `take_tree`, `forget` and
 * `take_all` remove paths from both maps and report the watches left with none.
 */
#include "platform/linux/watch_paths.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace kestrune::platform {

void WatchPaths::put_home_first(std::vector<Held>& held) {
  // Example: "/t/b/c" through 0 mounts beats "/t/x" through 1; with equal mounts "/t/b" beats
  // "/t/ab" by length.
  const auto home = std::ranges::min_element(held, [](const Held& a, const Held& b) {
    return std::tuple(a.mounts, a.path.size(), std::string_view(a.path)) <
           std::tuple(b.mounts, b.path.size(), std::string_view(b.path));
  });
  // Only the front is fixed; the order of the other paths is not kept.
  std::iter_swap(held.begin(), home);
}

std::optional<int> WatchPaths::add(int wd, const std::string& path, int mounts) {
  std::optional<int> orphan;
  if (const auto before = wd_at_.find(path); before != wd_at_.end()) {
    // The same path added again for the same watch changes nothing and adds no duplicate.
    if (before->second == wd) return std::nullopt;
    const int other = before->second;
    // The path now belongs to `wd`; its former watch is returned only if this was its last path.
    if (drop_path(other, path)) orphan = other;
  }
  wd_at_[path] = wd;
  auto& held = held_[wd];
  held.push_back(Held{path, mounts});
  put_home_first(held);
  return orphan;
}

bool WatchPaths::drop_path(int wd, const std::string& path) {
  const auto found = held_.find(wd);
  if (found == held_.end()) return false;
  auto& held = found->second;
  const auto at = std::ranges::find(held, path, &Held::path);
  if (at == held.end()) return false;
  const bool was_home = at == held.begin();
  held.erase(at);
  if (held.empty()) {
    held_.erase(found);
    return true;
  }
  // Removing a path that was not the home leaves the home in place.
  if (was_home) put_home_first(held);
  return false;
}

std::optional<std::string> WatchPaths::home(int wd) const {
  const auto found = held_.find(wd);
  if (found == held_.end()) return std::nullopt;
  return found->second.front().path;
}

std::vector<std::string> WatchPaths::paths(int wd) const {
  std::vector<std::string> out;
  if (const auto found = held_.find(wd); found != held_.end()) {
    for (const Held& h : found->second) out.push_back(h.path);
  }
  return out;
}

std::optional<int> WatchPaths::wd_at(const std::string& path) const {
  const auto found = wd_at_.find(path);
  if (found == wd_at_.end()) return std::nullopt;
  return found->second;
}

WatchedFolders WatchPaths::take_tree(const std::string& dir) {
  WatchedFolders left;
  const auto take = [&](std::map<std::string, int>::iterator it) {
    const int wd = it->second;
    std::string path = it->first;
    wd_at_.erase(it);
    if (drop_path(wd, path)) left.emplace(wd, std::move(path));
  };
  if (const auto at = wd_at_.find(dir); at != wd_at_.end()) take(at);
  // The paths below lie together; "dir 2" or "dir-x" sort between `dir` and them.
  const std::string below = dir == "/" ? dir : dir + '/';
  for (auto it = wd_at_.lower_bound(below); it != wd_at_.end() && it->first.starts_with(below);) {
    // The iterator is advanced before `take` erases its entry, which keeps it valid.
    take(it++);
  }
  return left;
}

std::vector<std::string> WatchPaths::forget(int wd) {
  // The paths are copied before erasing, so they can still be returned.
  std::vector<std::string> out = paths(wd);
  for (const std::string& path : out) wd_at_.erase(path);
  held_.erase(wd);
  return out;
}

WatchedFolders WatchPaths::take_all() {
  WatchedFolders all;
  // Each watch is handed out with its current home only.
  for (const auto& [wd, held] : held_) all.emplace(wd, held.front().path);
  held_.clear();
  wd_at_.clear();
  return all;
}

}  // namespace kestrune::platform
