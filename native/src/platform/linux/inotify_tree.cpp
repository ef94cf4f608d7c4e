#include "platform/linux/inotify_tree.h"

#include <fmt/format.h>
#include <sys/inotify.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>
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

std::string watch_failure(int err) {
  if (err == ENOSPC) {
    return "the system's limit of inotify watches is reached (fs.inotify.max_user_watches)";
  }
  return util::os_error(err);
}

}  // namespace

bool InotifyTree::open() {
  if (inotify_fd_.get() < 0) inotify_fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  return inotify_fd_.get() >= 0;
}

void InotifyTree::close() {
  drop_all();
  inotify_fd_.reset();
}

// The listing goes through every path, those of folders it met before under another path
// included: what is mounted below a folder differs from path to path.
void InotifyTree::add_tree(const std::string& top, Walk& walk) {
  std::vector<ListedFolder> found = list_tree(top, walk.changed_since, [&](const std::string& dir) {
    int wd = -1;
    bool shown_before = false;
    if (!place_watch(dir, walk, wd, shown_before)) return FolderVisit{.action = FolderVisit::stop};
    // A folder's files count once, under its home; none where the table knew it already.
    if (walk.files == nullptr || shown_before) return FolderVisit{.action = FolderVisit::pass};
    return FolderVisit{
        .action = FolderVisit::enter,
        .only_changed = walk.previous != nullptr && wd >= 0 && walk.previous->contains(wd),
        .tag = wd};
  });
  report_files(found, walk);
}

bool InotifyTree::place_watch(const std::string& dir, Walk& walk, int& wd, bool& shown_before) {
  // Every watch can be the root's: the same folder may show at the root and elsewhere, and a
  // watch placed again takes the mask it is placed with.
  const std::uint32_t mask = kWatchMask | IN_MOVE_SELF | (dir == root_ ? 0 : IN_DONT_FOLLOW);
  wd = ::inotify_add_watch(inotify_fd_.get(), dir.c_str(), mask);
  if (wd < 0) {
    const int err = errno;
    const bool skippable = dir != root_ && (err == ENOENT || err == EACCES || err == ENOTDIR ||
                                            err == ELOOP || err == ENAMETOOLONG);
    if (!skippable) {
      std::string cause = watch_failure(err);
      if (dir != root_ || !walk.strict) cause = fmt::format("{}: {}", dir, cause);
      if (walk.failure.empty()) walk.failure = std::move(cause);
      if (walk.strict) return false;
    }
    return true;
  }
  shown_before = watches_.knows(wd) && watches_.wd_at(dir) != wd;
  if (const auto orphan = watches_.add(wd, dir, mounts_crossed(dir))) {
    ::inotify_rm_watch(inotify_fd_.get(), *orphan);
  }
  return true;
}

void InotifyTree::report_files(std::vector<ListedFolder>& found, Walk& walk) const {
  if (walk.files == nullptr) return;
  for (ListedFolder& folder : found) {
    const int wd = folder.tag;
    const std::string dir = wd < 0 ? folder.dir : watches_.home(wd).value_or(folder.dir);
    bool as_before = false;
    if (walk.previous != nullptr && wd >= 0) {
      const auto before = walk.previous->find(wd);
      as_before = before != walk.previous->end() && before->second == dir;
    }
    for (auto& [name, changed] : folder.files) {
      if (!as_before || changed) walk.files->emplace_back(util::join(dir, name));
    }
  }
}

int InotifyTree::mounts_crossed(const std::string& dir) const {
  if (known_mounts_.empty() || !dir.starts_with(root_)) return 0;
  std::string_view rest = std::string_view(dir).substr(root_.size());
  while (rest.starts_with('/')) rest.remove_prefix(1);
  if (rest.empty()) return 0;
  // The tree's paths follow no symbolic link below the root, so the real path is the rest
  // joined to the root's real path.
  const std::string real = util::join(real_root_, rest);
  int crossed = 0;
  for (std::size_t at = real_root_ == "/" ? 1 : real_root_.size() + 1; at <= real.size(); ++at) {
    if ((at == real.size() || real[at] == '/') && known_mounts_.contains(real.substr(0, at))) {
      ++crossed;
    }
  }
  return crossed;
}

void InotifyTree::forget_tree(const std::string& dir) {
  for (const auto& [wd, home] : watches_.take_tree(dir)) {
    ::inotify_rm_watch(inotify_fd_.get(), wd);
  }
}

void InotifyTree::drop_all() {
  const WatchedFolders all = watches_.take_all();
  if (inotify_fd_.get() >= 0) {
    for (const auto& [wd, home] : all) ::inotify_rm_watch(inotify_fd_.get(), wd);
  }
}

WatchedFolders InotifyTree::take_all() { return watches_.take_all(); }

void InotifyTree::drop_unplaced(const WatchedFolders& previous) {
  for (const auto& [wd, home] : previous) {
    if (!watches_.knows(wd)) ::inotify_rm_watch(inotify_fd_.get(), wd);
  }
}

MountsBelow InotifyTree::mounts_below_root() {
  const auto real = real_path(root_);
  if (!real) return {};
  real_root_ = *real;
  return mounts_.below(real_root_);
}

bool InotifyTree::rewatch_changed_mounts(Walk& walk) {
  const std::string before = real_root_;
  MountsBelow now = mounts_below_root();
  if (real_root_ != before) {
    known_mounts_ = std::move(now);
    return false;
  }
  std::set<std::string> changed;
  for (const auto& [point, what] : now) {
    const auto was = known_mounts_.find(point);
    if (was == known_mounts_.end() || was->second != what) changed.insert(point);
  }
  for (const auto& [point, what] : known_mounts_) {
    if (!now.contains(point)) changed.insert(point);
  }
  known_mounts_ = std::move(now);
  const std::string* done = nullptr;
  for (const std::string& point : changed) {
    if (done != nullptr && inside(point, *done)) continue;  // walked with the one above it
    done = &point;
    const std::size_t rest = real_root_ == "/" ? 1 : real_root_.size() + 1;
    const std::string dir = util::join(root_, point.substr(rest));
    forget_tree(dir);
    add_tree(dir, walk);
  }
  return true;
}

}  // namespace kestrune::platform
