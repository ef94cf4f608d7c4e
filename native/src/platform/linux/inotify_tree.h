// The watch table of the inotify notifier. inotify watches single folders, so a tree is watched
// folder by folder: this table places a watch on every folder of a part of the tree while the
// notifier's listing (tree_listing.h) goes through it, knows which folders each watch descriptor
// stands for (one folder can show at several paths of the tree through bind mounts; watch_paths.h),
// drops the watches of a part that left the tree, and follows the system's mount table, since
// inotify says nothing of mounts. It owns the inotify instance the watches belong to. Not
// thread-safe: the notifier's reading thread owns it once the first watch is placed.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/mount_table.h"
#include "platform/linux/watch_paths.h"
#include "platform/tree_listing.h"
#include "util/fd.h"

namespace kestrune::platform {

class InotifyTree {
 public:
  // Takes an inotify instance (IN_NONBLOCK | IN_CLOEXEC) with no watches yet.
  explicit InotifyTree(util::Fd&& inotify_fd) : inotify_fd_(std::move(inotify_fd)) {}

  // The watched folder, as given (symbolic links in it unresolved); every folder of the table
  // lies at or below it, and every path the table names is formed from it. Set before the first
  // walk.
  void set_root(std::string root) { root_ = std::move(root); }
  [[nodiscard]] const std::string& root() const { return root_; }

  // The inotify instance to read events from; -1 after `close` until `open` succeeds.
  [[nodiscard]] const util::Fd& fd() const { return inotify_fd_; }
  // Makes a new inotify instance when there is none; false when the system refuses one.
  [[nodiscard]] bool open();
  // Drops every watch and gives up the inotify instance (after it failed).
  void close();

  // One walk over a part of the tree.
  struct Walk {
    // The initial watch: the first folder that cannot be watched, other than one that vanished
    // or cannot be read, stops the walk with `failure` set. Otherwise every such folder is
    // noted (the first in `failure`) and the walk goes on, so that its files still count.
    bool strict = false;
    // Where the paths of everything but folders go; none: nothing is reported. A folder whose
    // watch the table held before under another path (a bind mount shows it there too) has
    // its files reported by nobody: they are the same files, seen there. A folder reached
    // under several paths in one walk has them reported once, under its home path.
    std::vector<std::filesystem::path>* files = nullptr;
    // A repair after lost notifications: the watches held before it. In a folder watched then
    // with the same home path, only files changed since `changed_since` are reported; every
    // other folder (new, or moved within the tree) is reported whole.
    const WatchedFolders* previous = nullptr;
    timespec changed_since{};
    // The first folder that could not be watched, with its cause; empty when there was none.
    std::string failure;
  };

  // Watches `top` and every folder below it, every path that bind mounts make included,
  // reporting into `walk.files`. Symbolic links to folders are not entered, nor are folders
  // whose path is too long. Several walks may share one `walk`: its `failure` keeps the first.
  void add_tree(const std::string& top, Walk& walk);

  // Forgets `dir` and every path below it (a folder moved out of the tree, a mount point whose
  // mount changed). A watch is removed only once none of its paths is left: a folder that a
  // bind mount also showed there stays watched at its own place. The kernel's answers for the
  // watches removed (IN_IGNORED) then name watches the table no longer knows.
  void forget_tree(const std::string& dir);

  // Drops every watch: the tree is no longer the one at the watched path.
  void drop_all();

  // Hands out every watch held, leaving the table empty but the watches in place: a walk given
  // them as `previous` places them again; `drop_unplaced` then removes those it did not.
  [[nodiscard]] WatchedFolders take_all();
  void drop_unplaced(const WatchedFolders& previous);

  // The path the events of a watch are reported under (its folder's home, watch_paths.h); none
  // for a watch the table does not know.
  [[nodiscard]] std::optional<std::string> folder_of(int wd) const { return watches_.home(wd); }
  // Every path of the tree at which the folder of `wd` shows, the home first.
  [[nodiscard]] std::vector<std::string> paths_of(int wd) const { return watches_.paths(wd); }
  // Forgets one watch the kernel has removed (IN_IGNORED); returns its paths, home first.
  std::vector<std::string> forget_watch(int wd) { return watches_.forget(wd); }
  // Whether the watched folder itself holds a watch, and whether `wd` is that watch.
  [[nodiscard]] bool watches_root() const { return watches_.holds(root_); }
  [[nodiscard]] bool is_root_watch(int wd) const { return watches_.wd_at(root_) == wd; }

  // The descriptor to poll for POLLPRI: the mount table changed (not open where it cannot be
  // read).
  [[nodiscard]] const util::Fd& mounts_fd() const { return mounts_.fd(); }
  // Reads which mounts lie inside the tree now, as the base the next change is compared to.
  void read_mounts() { known_mounts_ = mounts_below_root(); }
  // The mount table changed. A folder of the tree on which something was mounted, unmounted or
  // replaced holds a tree that nobody has seen (a card put in, pulled, swapped): its watches go
  // and it is walked anew with `walk`. False, with nothing walked, when the tree's path resolves
  // elsewhere now: the tree at the watched path is then no longer the one watched.
  [[nodiscard]] bool rewatch_changed_mounts(Walk& walk);

 private:
  // Places the watch of `dir`; false when a strict walk must stop. `wd` is -1 where the folder
  // could not be watched, and `shown_before` says that the table knew its watch already.
  [[nodiscard]] bool place_watch(const std::string& dir, Walk& walk, int& wd, bool& shown_before);
  // Hands what a walk's folders hold to `walk.files`, each under its folder's home path.
  void report_files(std::vector<ListedFolder>& found, Walk& walk) const;
  // How many mount points inside the tree the path `dir` of the tree passes through.
  [[nodiscard]] int mounts_crossed(const std::string& dir) const;
  // The mount points strictly inside the tree, as real paths; none when the tree's path cannot
  // be resolved.
  [[nodiscard]] MountsBelow mounts_below_root();

  util::Fd inotify_fd_;
  std::string root_;
  WatchPaths watches_;
  MountTable mounts_;
  // The tree's path with symbolic links resolved, and the mounts inside the tree, as last read.
  std::string real_root_;
  MountsBelow known_mounts_;
};

}  // namespace kestrune::platform
