// The inotify notifier. inotify watches single folders, so the tree is watched folder by
// folder: every folder gets its own watch, a folder that appears gets one as soon as its
// creation is read (and is then listed, since files may have landed in it before its watch
// existed), a folder moved out loses its watches, and lost notifications are repaired by
// walking the tree again. The watched folder itself is checked about twice a second (and at
// once when an event says it moved, went or was unmounted): when the folder at its path is no
// longer the one watched, every watch goes and the tree at the path, once there is one, is
// watched anew. inotify says nothing of mounts, so the mount table is followed as well: a
// folder of the tree on which something was mounted, unmounted or replaced is watched anew.
// All of that state belongs to the reading thread alone once `watch` has returned.
#include "platform/notifier.h"

#include <dirent.h>
#include <fmt/format.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/mount_table.h"
#include "util/fd.h"
#include "util/file_ops.h"
#include "util/os_error.h"
#include "util/text.h"

namespace kestrune::platform {
namespace {

// Every change that can make a file new or different, plus what the tree's shape needs.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO |
                                     IN_MOVED_FROM | IN_ATTRIB | IN_ONLYDIR | IN_EXCL_UNLINK;

// Which folder stands at a path (symbolic links followed).
struct FolderId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FolderId&) const = default;
};

std::optional<FolderId> folder_at(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return FolderId{st.st_dev, st.st_ino};
}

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

// How often the watched folder is looked for at its path.
constexpr std::chrono::milliseconds kRootCheck{500};

timespec wall_clock() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

// File systems stamp change times from a coarse clock; this much earlier still counts.
constexpr time_t kClockSlackSeconds = 2;

bool not_before(const timespec& t, const timespec& since) {
  return t.tv_sec > since.tv_sec || (t.tv_sec == since.tv_sec && t.tv_nsec >= since.tv_nsec);
}

// Whether the entry at `path`, or what a symbolic link there leads to, changed at or after
// `since`. An entry that cannot be read counts as changed: let the reader decide.
bool changed_since(const std::string& path, const timespec& since) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || not_before(st.st_ctim, since)) return true;
  if (!S_ISLNK(st.st_mode)) return false;
  return ::stat(path.c_str(), &st) != 0 || not_before(st.st_ctim, since);
}

std::string watch_failure(int err) {
  if (err == ENOSPC) {
    return "the system's limit of inotify watches is reached (fs.inotify.max_user_watches)";
  }
  return util::os_error(err);
}

class InotifyNotifier final : public Notifier {
 public:
  InotifyNotifier(util::Fd&& inotify_fd, util::Fd&& wake_fd, NotifierHandler handler)
      : inotify_fd_(std::move(inotify_fd)),
        wake_fd_(std::move(wake_fd)),
        handler_(std::move(handler)) {}

  ~InotifyNotifier() override {
    if (reader_.joinable()) {
      const std::uint64_t one = 1;
      // An eventfd write of 1 cannot fail short of an overflow of its counter.
      (void)!::write(wake_fd_.get(), &one, sizeof one);
      reader_.join();
    }
  }

  std::expected<void, std::string> watch(const std::filesystem::path& root) override {
    if (reader_.joinable()) return std::unexpected(std::string("already watching a folder"));
    root_ = root.string();
    // The system would see a shorter path than the one every report is built from.
    if (root_.find('\0') != std::string::npos) {
      return std::unexpected(std::string("the folder path holds a NUL byte"));
    }
    root_id_ = folder_at(root_);
    caught_up_ = wall_clock();
    // Read before the walk: a mount that comes during it is then re-watched, never missed.
    known_mounts_ = mounts_below_root();
    Walk walk;
    walk.strict = true;
    add_tree(root_, walk);
    if (!walk.failure.empty()) {
      // Never a partial watch: what was added goes again.
      for (const auto& [wd, dir] : dir_of_wd_) ::inotify_rm_watch(inotify_fd_.get(), wd);
      dir_of_wd_.clear();
      wd_of_dir_.clear();
      return std::unexpected(walk.failure);
    }
    try {
      reader_ = std::thread([this] { read_loop(); });
    } catch (const std::system_error& e) {
      return std::unexpected(fmt::format("notifier thread: {}", e.code().message()));
    }
    return {};
  }

 private:
  // One walk over a part of the tree.
  struct Walk {
    // The initial watch: the first folder that cannot be watched, other than one that vanished
    // or cannot be read, stops the walk with `failure` set. Otherwise every such folder is
    // noted (the first in `failure`) and the walk goes on, so that its files still count.
    bool strict = false;
    // Where the paths of everything but folders go; none: nothing is reported.
    std::vector<std::filesystem::path>* files = nullptr;
    // A repair after lost notifications: the watches held before it. In a folder watched then
    // under the same path, only files changed since `changed_since` are reported; every other
    // folder (new, or moved within the tree) is reported whole.
    const std::unordered_map<int, std::string>* previous = nullptr;
    timespec changed_since{};
    std::string failure;
  };

  // Watches `top` and every folder below it, reporting into `walk.files`. Depth first with a
  // stack of its own, so a deep tree costs no thread stack; a folder whose watch this walk has
  // already placed (a bind mount of a folder above it) is not listed again.
  void add_tree(const std::string& top, Walk& walk) {
    std::vector<std::string> to_visit{top};
    std::unordered_set<int> placed;
    while (!to_visit.empty()) {
      const std::string dir = std::move(to_visit.back());
      to_visit.pop_back();
      std::uint32_t mask = kWatchMask;
      if (dir == root_) {
        mask |= IN_MOVE_SELF;
      } else {
        mask |= IN_DONT_FOLLOW;
      }
      const int wd = ::inotify_add_watch(inotify_fd_.get(), dir.c_str(), mask);
      bool known = false;
      if (wd < 0) {
        const int err = errno;
        const bool skippable = dir != root_ && (err == ENOENT || err == EACCES || err == ENOTDIR ||
                                                err == ELOOP || err == ENAMETOOLONG);
        if (!skippable) {
          std::string cause = watch_failure(err);
          if (dir != root_ || !walk.strict) cause = fmt::format("{}: {}", dir, cause);
          if (walk.failure.empty()) walk.failure = std::move(cause);
          if (walk.strict) return;
        }
      } else {
        if (!placed.insert(wd).second) continue;
        if (walk.previous != nullptr) {
          const auto before = walk.previous->find(wd);
          known = before != walk.previous->end() && before->second == dir;
        }
        remember(wd, dir);
      }

      std::vector<std::string> folders;
      if (DIR* listing = ::opendir(dir.c_str())) {
        while (const dirent* entry = ::readdir(listing)) {
          const char* name = entry->d_name;
          if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
            continue;
          }
          std::string path = util::join(dir, name);
          bool folder = entry->d_type == DT_DIR;
          if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            folder = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
          }
          if (folder) {
            folders.push_back(std::move(path));
          } else if (walk.files != nullptr && (!known || changed_since(path, walk.changed_since))) {
            walk.files->emplace_back(std::move(path));
          }
        }
        ::closedir(listing);
      }
      // Reversed onto the stack, so folders are entered in listing order.
      for (auto it = folders.rbegin(); it != folders.rend(); ++it) to_visit.push_back(*it);
    }
  }

  void remember(int wd, const std::string& dir) {
    auto found = dir_of_wd_.find(wd);
    if (found != dir_of_wd_.end()) {
      if (found->second == dir) return;
      wd_of_dir_.erase(found->second);
    }
    dir_of_wd_[wd] = dir;
    wd_of_dir_[dir] = wd;
  }

  // Drops the watches of `dir` and of every folder below it (a folder moved out of the tree).
  void forget_tree(const std::string& dir) {
    auto it = wd_of_dir_.lower_bound(dir);
    while (it != wd_of_dir_.end() && inside(it->first, dir)) {
      // The kernel's answer for this watch (IN_IGNORED) then names a forgotten watch.
      ::inotify_rm_watch(inotify_fd_.get(), it->second);
      dir_of_wd_.erase(it->second);
      it = wd_of_dir_.erase(it);
    }
  }

  // Every watch goes: the tree is no longer the one at the watched path. Their kernel answers
  // (IN_IGNORED) then name watches nobody knows.
  void drop_all() {
    if (inotify_fd_.get() >= 0) {
      for (const auto& [wd, dir] : dir_of_wd_) ::inotify_rm_watch(inotify_fd_.get(), wd);
    }
    dir_of_wd_.clear();
    wd_of_dir_.clear();
    root_id_.reset();
  }

  // Whether the folder at the watched path is still the one watched; when it is not, drops the
  // old tree and, when a folder stands there now, watches it and reports all it holds.
  void check_root() {
    check_root_ = false;
    last_root_check_ = std::chrono::steady_clock::now();
    const auto now_there = folder_at(root_);
    if (root_id_ && now_there && *root_id_ == *now_there) return;
    if (root_id_) {
      drop_all();
      deliver(NotifierError{now_there
                                ? fmt::format("{} was replaced; watching it again", root_)
                                : fmt::format("{} is gone; waiting for it to come back", root_)});
    }
    if (!now_there) return;
    if (inotify_fd_.get() < 0) {
      inotify_fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
      if (inotify_fd_.get() < 0) return;  // tried again at the next check
    }
    root_id_ = now_there;
    known_mounts_ = mounts_below_root();
    Walk walk;
    std::vector<std::filesystem::path> files;
    walk.files = &files;
    add_tree(root_, walk);
    // Not watched after all: tried again at the next check.
    if (!wd_of_dir_.contains(root_)) drop_all();
    if (!walk.failure.empty()) deliver(NotifierError{fmt::format("watch {}", walk.failure)});
    if (!files.empty()) deliver(Notification{ChangeKind::restored, std::move(files)});
  }

  // The mount points strictly inside the tree, as real paths; none when the tree's path cannot
  // be resolved (it has gone: the check of the watched folder sees to that).
  MountsBelow mounts_below_root() {
    const auto real = real_path(root_);
    if (!real) return {};
    real_root_ = *real;
    return mounts_.below(real_root_);
  }

  // The mount table changed. A folder of the tree on which something was mounted, unmounted or
  // replaced holds a tree that nobody has seen (a card put in, pulled, swapped): it is watched
  // anew and reported whole as `restored`, so that what was announced before is told apart.
  void check_mounts() {
    if (!root_id_) return;  // nothing watched now: the next check of the folder sees to it
    const std::string before = real_root_;
    MountsBelow now = mounts_below_root();
    if (real_root_ != before) {
      // The tree's path resolves elsewhere now: the check of the watched folder decides.
      known_mounts_ = std::move(now);
      check_root_ = true;
      return;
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
    std::vector<std::filesystem::path> files;
    std::string failure;
    const std::string* done = nullptr;
    for (const std::string& point : changed) {
      if (done != nullptr && inside(point, *done)) continue;  // walked with the one above it
      done = &point;
      const std::size_t rest = real_root_ == "/" ? 1 : real_root_.size() + 1;
      const std::string dir = util::join(root_, point.substr(rest));
      forget_tree(dir);
      Walk walk;
      walk.files = &files;
      add_tree(dir, walk);
      if (failure.empty()) failure = std::move(walk.failure);
    }
    if (!failure.empty()) deliver(NotifierError{fmt::format("watch {}", failure)});
    if (!files.empty()) deliver(Notification{ChangeKind::restored, std::move(files)});
  }

  // Reading failed: this inotify instance is given up, and a new one watches the tree afresh
  // at the next check of the watched folder.
  void restart_after(int err) {
    deliver(NotifierError{fmt::format("notifier: {}; starting over", util::os_error(err))});
    drop_all();
    inotify_fd_.reset();
  }

  void deliver(NotifierMessage message) {
    try {
      handler_(std::move(message));
    } catch (...) {
      // The handler's own failure must not end the notifications.
    }
  }

  void flush(Notification& pending) {
    if (pending.paths.empty()) return;
    deliver(std::move(pending));
    pending = Notification{};
  }

  // Watches and lists a part of the tree that may hold files nobody has reported.
  void relist(const std::string& dir) { relist(dir, Walk()); }
  void relist(const std::string& dir, Walk walk) {
    std::vector<std::filesystem::path> files;
    walk.files = &files;
    add_tree(dir, walk);
    if (!walk.failure.empty()) deliver(NotifierError{fmt::format("watch {}", walk.failure)});
    if (!files.empty()) deliver(Notification{ChangeKind::listed, std::move(files)});
  }

  // After lost notifications: walk the whole tree again, watch what is new, drop the watches
  // of folders that have left it, and report what may have changed meanwhile. Every way a
  // file can arrive in or change in a folder (create, write, rename, link, attributes) sets its
  // change time, so files changed before the notifier was last caught up are not reported
  // again (that would announce the whole tree anew); folders that arrived are reported whole.
  void repair_all() {
    Walk walk;
    auto previous = std::move(dir_of_wd_);
    dir_of_wd_.clear();
    wd_of_dir_.clear();
    walk.previous = &previous;
    walk.changed_since = caught_up_;
    walk.changed_since.tv_sec -= kClockSlackSeconds;
    relist(root_, walk);
    for (const auto& [wd, dir] : previous) {
      if (!dir_of_wd_.contains(wd)) ::inotify_rm_watch(inotify_fd_.get(), wd);
    }
  }

  void handle(const inotify_event& event, Notification& pending) {
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      flush(pending);
      deliver(NotifierError{
          fmt::format("inotify queue overflow: notifications were lost; listing {} again", root_)});
      repair_all();
      return;
    }
    auto found = dir_of_wd_.find(event.wd);
    if (found == dir_of_wd_.end()) return;
    const std::string dir = found->second;

    if ((event.mask & (IN_MOVE_SELF | IN_UNMOUNT)) != 0 && dir == root_) {
      check_root_ = true;
      return;
    }
    if ((event.mask & IN_IGNORED) != 0) {
      dir_of_wd_.erase(found);
      wd_of_dir_.erase(dir);
      if (dir == root_) {
        // The watched folder itself lost its watch: whatever stands at its path now is
        // watched anew and reported whole.
        flush(pending);
        drop_all();
        deliver(NotifierError{
            fmt::format("watch of {} was lost; watching it anew once it is there", root_)});
        check_root_ = true;
        return;
      }
      // A folder that still exists lost its watch without being removed (its file system was
      // unmounted, for one): whatever it holds now has not been seen.
      if (util::is_directory(dir)) {
        flush(pending);
        deliver(NotifierError{fmt::format("watch of {} was lost; listing it again", dir)});
        relist(dir);
      }
      return;
    }
    if (event.len == 0) return;  // about the watched folder itself
    const std::string path = util::join(dir, event.name);

    if ((event.mask & IN_ISDIR) != 0) {
      if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
        flush(pending);
        relist(path);
      } else if ((event.mask & IN_MOVED_FROM) != 0) {
        forget_tree(path);
      }
      return;
    }

    ChangeKind kind;
    if ((event.mask & IN_CREATE) != 0) {
      kind = ChangeKind::created;
    } else if ((event.mask & IN_CLOSE_WRITE) != 0) {
      kind = ChangeKind::written;
    } else if ((event.mask & IN_MODIFY) != 0) {
      kind = ChangeKind::modified;
    } else if ((event.mask & IN_MOVED_TO) != 0) {
      kind = ChangeKind::moved_in;
    } else if ((event.mask & IN_ATTRIB) != 0) {
      kind = ChangeKind::attributes;
    } else {
      return;  // a file moved away
    }
    if (!pending.paths.empty() && pending.kind != kind) flush(pending);
    pending.kind = kind;
    pending.paths.emplace_back(path);
  }

  void read_loop() {
    // Whole events only ever come out of a read; 256 KiB holds thousands of them.
    constexpr std::size_t kWords = std::size_t{32} * 1024;
    const auto storage = std::make_unique<std::uint64_t[]>(kWords);
    char* const buffer = reinterpret_cast<char*>(storage.get());
    last_root_check_ = std::chrono::steady_clock::now();
    for (;;) {
      if (check_root_ || std::chrono::steady_clock::now() - last_root_check_ >= kRootCheck) {
        check_root();
      }
      // A descriptor of -1 (no inotify instance just now, no mount table) is passed over by
      // poll. The mount table is always readable; only POLLPRI says that it changed.
      pollfd fds[3] = {
          {inotify_fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}, {mounts_.fd(), POLLPRI, 0}};
      const int ready = ::poll(fds, 3, static_cast<int>(kRootCheck.count()));
      if (ready < 0) {
        if (errno == EINTR) continue;
        restart_after(errno);
        std::this_thread::sleep_for(kRootCheck);
        continue;
      }
      if ((fds[1].revents & POLLIN) != 0) return;
      if ((fds[2].revents & (POLLPRI | POLLERR)) != 0) check_mounts();
      if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) {
        restart_after(EIO);
        continue;
      }
      if ((fds[0].revents & POLLIN) == 0) continue;
      const timespec reading = wall_clock();
      const ssize_t got = ::read(inotify_fd_.get(), buffer, kWords * sizeof(std::uint64_t));
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        restart_after(errno);
        continue;
      }
      Notification pending;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        handle(*event, pending);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
      flush(pending);
      // A read that left room for the largest event emptied the queue: everything that
      // happened before it started has been seen.
      if (static_cast<std::size_t>(got) + sizeof(inotify_event) + NAME_MAX + 1 <=
          kWords * sizeof(std::uint64_t)) {
        caught_up_ = reading;
      }
    }
  }

  // -1 between a failed read and the next check of the watched folder.
  util::Fd inotify_fd_;
  const util::Fd wake_fd_;
  NotifierHandler handler_;
  std::string root_;
  // The folder watched at `root_`; none while nothing stands there (or it is not watched).
  std::optional<FolderId> root_id_;
  bool check_root_ = false;
  std::chrono::steady_clock::time_point last_root_check_{};
  // The start of the last read that emptied the kernel's queue.
  timespec caught_up_{};
  std::unordered_map<int, std::string> dir_of_wd_;
  std::map<std::string, int> wd_of_dir_;
  MountTable mounts_;
  // The tree's path with symbolic links resolved, and the mounts inside the tree, as last read.
  std::string real_root_;
  MountsBelow known_mounts_;
  std::thread reader_;
};

}  // namespace

std::expected<std::unique_ptr<Notifier>, std::string> make_notifier(NotifierHandler handler) {
  util::Fd inotify_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (inotify_fd.get() < 0) {
    const int err = errno;
    if (err == EMFILE) {
      return std::unexpected(
          std::string("the limit of inotify instances or of open files is reached "
                      "(fs.inotify.max_user_instances)"));
    }
    return std::unexpected(util::os_error(err));
  }
  util::Fd wake_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (wake_fd.get() < 0) {
    const int err = errno;
    return std::unexpected(util::os_error(err));
  }
  try {
    return std::make_unique<InotifyNotifier>(std::move(inotify_fd), std::move(wake_fd),
                                             std::move(handler));
  } catch (...) {
    return std::unexpected(std::string("out of memory"));
  }
}

}  // namespace kestrune::platform
