/*
 * Keeps a table of inotify watches over a folder tree in two maps kept in step, folder by watch
 * descriptor and descriptor by folder. add_tree walks the tree depth first: place_watch adds and
 * records each folder's watch, and list_folder collects its subfolders and, when the walk asks,
 * its files. For a walk after lost events, take_all hands over the old table as `walk.previous`,
 * so folders found again at the same path report only recently changed files; drop_unplaced then
 * removes old watches not placed again. rewatch_changed_mounts compares the mounts below the
 * root's real path with the known ones and walks each changed mount point anew. open must have
 * succeeded before any watch is placed.
 */
#include "platform/inotify_tree.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <utility>

#include "util/os_error.h"
#include "util/text.h"

namespace kestrune::platform {
namespace {

// Every change that can make a file new or different, plus what the tree's shape needs.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO |
                                     IN_MOVED_FROM | IN_ATTRIB | IN_ONLYDIR | IN_EXCL_UNLINK;

// Whether `path` is `dir` or lies below it.
bool inside(const std::string& path, const std::string& dir) {
  // Checking the byte after the prefix keeps "/a/bc" from counting as inside "/a/b"; a path equal
  // to `dir` counts as inside.
  return path.size() >= dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         (path.size() == dir.size() || path[dir.size()] == '/');
}

// `path` with symbolic links resolved; none when it cannot be resolved.
std::optional<std::string> real_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);  // NOLINT(cppcoreguidelines-no-malloc): realpath allocates with malloc
  return out;
}

// Compares seconds, then nanoseconds; equal times count, so {5, 0} against {5, 0} is true.
bool not_before(const timespec& t, const timespec& since) {
  return t.tv_sec > since.tv_sec || (t.tv_sec == since.tv_sec && t.tv_nsec >= since.tv_nsec);
}

// Whether the entry at `path`, or what a symbolic link there leads to, changed at or after
// `since`. An entry that cannot be read counts as changed: let the reader decide.
bool changed_since(const std::string& path, const timespec& since) {
  struct stat st {};
  // lstat gives the entry's own change time, so a symbolic link that was itself replaced counts as
  // changed.
  if (::lstat(path.c_str(), &st) != 0 || not_before(st.st_ctim, since)) return true;
  if (!S_ISLNK(st.st_mode)) return false;
  // For a link, the change time of what it leads to also counts, and a broken link counts as
  // changed.
  return ::stat(path.c_str(), &st) != 0 || not_before(st.st_ctim, since);
}

// ENOSPC from inotify_add_watch means the per-user watch limit, so the text names the setting to
// raise.
std::string watch_failure(int err) {
  if (err == ENOSPC) {
    return "the system's limit of inotify watches is reached (fs.inotify.max_user_watches)";
  }
  return util::os_error(err);
}

bool is_dot_or_dot_dot(const char* name) {
  // name[2] is read only when name[1] is '.', so a one-character name is never read past its
  // terminator.
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

bool InotifyTree::open() {
  // An instance already held is kept; a new one is made only when none is open, as after close.
  if (inotify_fd_.get() < 0) inotify_fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  return inotify_fd_.get() >= 0;
}

void InotifyTree::close() {
  // The watches are removed while the descriptor is still open.
  drop_all();
  inotify_fd_.reset();
}

// Depth first with a stack of its own, so a deep tree costs no thread stack.
void InotifyTree::add_tree(const std::string& top, Walk& walk) {
  std::vector<std::string> to_visit{top};
  std::unordered_set<int> placed;
  std::vector<std::string> folders;
  while (!to_visit.empty()) {
    const std::string dir = std::move(to_visit.back());
    to_visit.pop_back();
    const Placed watch = place_watch(dir, walk, placed);
    // Only a strict walk stops; `already` means this walk reached the same watch by another path,
    // and that folder is not entered twice.
    if (watch == Placed::stop) return;
    if (watch == Placed::already) continue;
    folders.clear();
    // `as_before` limits the files reported here to those changed since `walk.changed_since`.
    list_folder(dir, walk, watch == Placed::as_before, folders);
    // Reversed onto the stack, so folders are entered in listing order.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) to_visit.push_back(*it);
  }
}

InotifyTree::Placed InotifyTree::place_watch(const std::string& dir, Walk& walk,
                                             std::unordered_set<int>& placed) {
  // Only the root gets IN_MOVE_SELF, so a move of the watched folder itself is seen;
  // IN_DONT_FOLLOW below the root means no symbolic link there is followed, while the root may
  // itself be a link.
  const std::uint32_t mask = kWatchMask | (dir == root_ ? IN_MOVE_SELF : IN_DONT_FOLLOW);
  const int wd = ::inotify_add_watch(inotify_fd_.get(), dir.c_str(), mask);
  if (wd < 0) {
    const int err = errno;
    // Below the root, a folder that vanished, cannot be read, is not a folder, is a link or has
    // too long a path is skipped without a failure; at the root every failure counts.
    const bool skippable = dir != root_ && (err == ENOENT || err == EACCES || err == ENOTDIR ||
                                            err == ELOOP || err == ENAMETOOLONG);
    if (!skippable) {
      std::string cause = watch_failure(err);
      // In a strict walk the caller knows the root's path, so only other failures are prefixed
      // with theirs.
      if (dir != root_ || !walk.strict) cause = fmt::format("{}: {}", dir, cause);
      if (walk.failure.empty()) walk.failure = std::move(cause);
      if (walk.strict) return Placed::stop;
    }
    // A failure that does not stop the walk returns `anew`, so the folder is still listed and
    // entered even without a watch.
    return Placed::anew;
  }
  if (!placed.insert(wd).second) return Placed::already;
  bool as_before = false;
  if (walk.previous != nullptr) {
    const auto before = walk.previous->find(wd);
    // The folder counts as before only when the previous table had this same descriptor at this
    // same path.
    as_before = before != walk.previous->end() && before->second == dir;
  }
  remember(wd, dir);
  return as_before ? Placed::as_before : Placed::anew;
}

void InotifyTree::list_folder(const std::string& dir, const Walk& walk, bool as_before,
                              std::vector<std::string>& folders) {
  DIR* listing = ::opendir(dir.c_str());
  // A folder that cannot be opened adds neither folders nor files.
  if (listing == nullptr) return;
  while (const dirent* entry = ::readdir(listing)) {
    if (is_dot_or_dot_dot(entry->d_name)) continue;
    std::string path = util::join(dir, entry->d_name);
    bool folder = entry->d_type == DT_DIR;
    // When the file system leaves the type unknown, lstat decides, without following links, so a
    // link to a folder is treated as a file.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      folder = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (folder) {
      folders.push_back(std::move(path));
    } else if (walk.files != nullptr && (!as_before || changed_since(path, walk.changed_since))) {
      walk.files->emplace_back(std::move(path));
    }
  }
  ::closedir(listing);
}

// When `wd` was known under another path, that path's reverse entry goes first, so `wd_of_dir_`
// keeps no path for a descriptor that now names another folder.
void InotifyTree::remember(int wd, const std::string& dir) {
  auto found = dir_of_wd_.find(wd);
  if (found != dir_of_wd_.end()) {
    if (found->second == dir) return;
    wd_of_dir_.erase(found->second);
  }
  dir_of_wd_[wd] = dir;
  wd_of_dir_[dir] = wd;
}

void InotifyTree::forget_tree(const std::string& dir) {
  // Starts at `dir` in the ordered map and removes, from the kernel and both maps, each entry in
  // turn while it lies inside `dir`.
  auto it = wd_of_dir_.lower_bound(dir);
  while (it != wd_of_dir_.end() && inside(it->first, dir)) {
    ::inotify_rm_watch(inotify_fd_.get(), it->second);
    dir_of_wd_.erase(it->second);
    it = wd_of_dir_.erase(it);
  }
}

void InotifyTree::drop_all() {
  if (inotify_fd_.get() >= 0) {
    // The kernel watches are removed only while an instance is open; the maps are cleared in
    // either case.
    for (const auto& [wd, dir] : dir_of_wd_) ::inotify_rm_watch(inotify_fd_.get(), wd);
  }
  dir_of_wd_.clear();
  wd_of_dir_.clear();
}

WatchedFolders InotifyTree::take_all() {
  // The moved-from map is cleared so its state is definite; the returned table is what a later
  // walk receives as `walk.previous`.
  auto previous = std::move(dir_of_wd_);
  dir_of_wd_.clear();
  wd_of_dir_.clear();
  return previous;
}

void InotifyTree::drop_unplaced(const WatchedFolders& previous) {
  for (const auto& [wd, dir] : previous) {
    // A watch from the old table that the new walk did not place belongs to a folder no longer in
    // the tree.
    if (!dir_of_wd_.contains(wd)) ::inotify_rm_watch(inotify_fd_.get(), wd);
  }
}

std::optional<std::string> InotifyTree::folder_of(int wd) const {
  const auto found = dir_of_wd_.find(wd);
  if (found == dir_of_wd_.end()) return std::nullopt;
  return found->second;
}

// Only the table forgets the watch; nothing is asked of the kernel.
void InotifyTree::forget_watch(int wd) {
  const auto found = dir_of_wd_.find(wd);
  if (found == dir_of_wd_.end()) return;
  wd_of_dir_.erase(found->second);
  dir_of_wd_.erase(found);
}

// Updates `real_root_` as it goes; an unresolvable root yields no mounts and leaves `real_root_`
// as it was.
MountsBelow InotifyTree::mounts_below_root() {
  const auto real = real_path(root_);
  if (!real) return {};
  real_root_ = *real;
  return mounts_.below(real_root_);
}

bool InotifyTree::rewatch_changed_mounts(Walk& walk) {
  const std::string before = real_root_;
  MountsBelow now = mounts_below_root();
  // The root's path now leads elsewhere: the new mounts are kept and nothing is walked, and the
  // caller decides what to do.
  if (real_root_ != before) {
    known_mounts_ = std::move(now);
    return false;
  }
  std::set<std::string> changed;
  for (const auto& [point, what] : now) {
    const auto was = known_mounts_.find(point);
    // A mount point counts as changed when it is new or what is mounted there differs; the next
    // loop adds those that went.
    if (was == known_mounts_.end() || was->second != what) changed.insert(point);
  }
  for (const auto& [point, what] : known_mounts_) {
    if (!now.contains(point)) changed.insert(point);
  }
  known_mounts_ = std::move(now);
  const std::string* done = nullptr;
  for (const std::string& point : changed) {
    // `changed` is ordered, so a mount point below one just walked comes after it: with "/r/m" and
    // "/r/m/n", only "/r/m" is walked.
    if (done != nullptr && inside(point, *done)) continue;  // walked with the one above it
    done = &point;
    // Strips the real root and its slash: with `real_root_` "/srv/r" and point "/srv/r/m/n",
    // `rest` is 7, leaving "m/n", which is joined to the root's own path.
    const std::size_t rest = real_root_ == "/" ? 1 : real_root_.size() + 1;
    const std::string dir = util::join(root_, point.substr(rest));
    // The old watches below the mount point go first, so the walk places fresh ones for what is
    // mounted there now.
    forget_tree(dir);
    add_tree(dir, walk);
  }
  return true;
}

}  // namespace kestrune::platform
