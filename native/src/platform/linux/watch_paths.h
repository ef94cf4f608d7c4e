// Which folders of a watched tree each inotify watch stands for. inotify keeps one watch per
// folder (per inode), so a folder that a bind mount shows at a second path of the tree, or a
// tree mounted again inside itself, shares one watch descriptor among several paths. The table
// keeps every path of a watch: a watch is given up only when the last of its paths has left
// the tree, and its events are reported under one of them, its home. Not thread-safe; owned by
// the notifier's watch table.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrune::platform {

// Watch descriptor to the home path of its folder.
using WatchedFolders = std::unordered_map<int, std::string>;

class WatchPaths {
 public:
  // Adds `path` (no trailing separator) as a path of watch `wd`, reached from the watched
  // folder through `mounts` mount points inside the tree. The home of a watch is the path
  // through the fewest mount points, then the shortest, then the first in byte order: the
  // folder's own place rather than a view of it that a bind mount adds elsewhere. inotify does
  // not say through which path a change was made, so changes are reported at the home. A path
  // held by another watch before (another folder stood there) moves to `wd`; returns that
  // other watch when it is left without a path, so that it can be removed.
  std::optional<int> add(int wd, const std::string& path, int mounts);

  // The home path of `wd`; none for a watch the table does not know.
  [[nodiscard]] std::optional<std::string> home(int wd) const;
  // Every path of `wd`, home first; empty for a watch the table does not know.
  [[nodiscard]] std::vector<std::string> paths(int wd) const;
  [[nodiscard]] bool knows(int wd) const { return held_.contains(wd); }
  [[nodiscard]] bool holds(const std::string& path) const { return wd_at_.contains(path); }
  [[nodiscard]] std::optional<int> wd_at(const std::string& path) const;

  // Takes out every path at or below `dir`; returns the watches left without a path, with the
  // home they had. Watches that another path still holds stay, and so do their events.
  [[nodiscard]] WatchedFolders take_tree(const std::string& dir);
  // Forgets `wd` (the kernel removed it); returns its paths, home first.
  std::vector<std::string> forget(int wd);
  // Takes out everything, with each watch's home.
  [[nodiscard]] WatchedFolders take_all();

 private:
  struct Held {
    std::string path;
    int mounts = 0;
  };
  static void put_home_first(std::vector<Held>& held);
  // Removes `path` from `wd`; true when `wd` is left without a path (and is then forgotten).
  bool drop_path(int wd, const std::string& path);

  // Per watch its paths, home first.
  std::unordered_map<int, std::vector<Held>> held_;
  std::map<std::string, int> wd_at_;
};

}  // namespace kestrune::platform
