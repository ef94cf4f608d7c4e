// The inotify notifier. inotify watches single folders, so the tree is watched folder by
// folder: every folder gets its own watch, a folder that appears gets one as soon as its
// creation is read (and is then listed, since files may have landed in it before its watch
// existed), a folder moved out loses its watches, and lost notifications are repaired by
// walking the tree again. All of that state belongs to the reading thread alone once
// `watch` has returned.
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
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "util/os_error.h"

namespace kestrune::platform {
namespace {

// Every change that can make a file new or different, plus what the tree's shape needs.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO |
                                     IN_MOVED_FROM | IN_ATTRIB | IN_ONLYDIR | IN_EXCL_UNLINK;

std::string join(const std::string& dir, const char* name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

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
  InotifyNotifier(int inotify_fd, int wake_fd, NotifierHandler handler)
      : inotify_fd_(inotify_fd), wake_fd_(wake_fd), handler_(std::move(handler)) {}

  ~InotifyNotifier() override {
    if (reader_.joinable()) {
      const std::uint64_t one = 1;
      // An eventfd write of 1 cannot fail short of an overflow of its counter.
      (void)!::write(wake_fd_, &one, sizeof one);
      reader_.join();
    }
    ::close(inotify_fd_);
    ::close(wake_fd_);
  }

  std::expected<void, std::string> watch(const std::filesystem::path& root) override {
    if (reader_.joinable()) return std::unexpected(std::string("already watching a folder"));
    root_ = root.string();
    caught_up_ = wall_clock();
    Walk walk;
    walk.strict = true;
    add_tree(root_, walk);
    if (!walk.failure.empty()) {
      // Never a partial watch: what was added goes again.
      for (const auto& [wd, dir] : dir_of_wd_) ::inotify_rm_watch(inotify_fd_, wd);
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

  // Watches `dir` and every folder below it, reporting into `walk.files`.
  void add_tree(const std::string& dir, Walk& walk) {
    std::uint32_t mask = kWatchMask;
    if (dir != root_) mask |= IN_DONT_FOLLOW;
    const int wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), mask);
    bool known = false;
    if (wd < 0) {
      const int err = errno;
      const bool skippable =
          dir != root_ && (err == ENOENT || err == EACCES || err == ENOTDIR || err == ELOOP);
      if (!skippable) {
        std::string cause = watch_failure(err);
        if (dir != root_ || !walk.strict) cause = fmt::format("{}: {}", dir, cause);
        if (walk.failure.empty()) walk.failure = std::move(cause);
        if (walk.strict) return;
      }
    } else {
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
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        std::string path = join(dir, name);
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
    for (const auto& folder : folders) {
      add_tree(folder, walk);
      if (walk.strict && !walk.failure.empty()) return;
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
    while (it != wd_of_dir_.end() &&
           (it->first == dir ||
            (it->first.size() > dir.size() && it->first.compare(0, dir.size(), dir) == 0 &&
             it->first[dir.size()] == '/'))) {
      // The kernel's answer for this watch (IN_IGNORED) then names a forgotten watch.
      ::inotify_rm_watch(inotify_fd_, it->second);
      dir_of_wd_.erase(it->second);
      it = wd_of_dir_.erase(it);
    }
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
      if (!dir_of_wd_.contains(wd)) ::inotify_rm_watch(inotify_fd_, wd);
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

    if ((event.mask & IN_IGNORED) != 0) {
      dir_of_wd_.erase(found);
      wd_of_dir_.erase(dir);
      // A folder that still exists lost its watch without being removed (its file system was
      // unmounted, for one): whatever it holds now has not been seen.
      if (is_directory(dir)) {
        flush(pending);
        deliver(NotifierError{fmt::format("watch of {} was lost; listing it again", dir)});
        relist(dir);
      }
      return;
    }
    if (event.len == 0) return;  // about the watched folder itself
    const std::string path = join(dir, event.name);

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
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        deliver(NotifierError{fmt::format("notifier: {}", util::os_error(errno))});
        return;
      }
      if ((fds[1].revents & POLLIN) != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const timespec reading = wall_clock();
      const ssize_t got = ::read(inotify_fd_, buffer, kWords * sizeof(std::uint64_t));
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        deliver(NotifierError{fmt::format("notifier: {}", util::os_error(errno))});
        return;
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

  const int inotify_fd_;
  const int wake_fd_;
  NotifierHandler handler_;
  std::string root_;
  // The start of the last read that emptied the kernel's queue.
  timespec caught_up_{};
  std::unordered_map<int, std::string> dir_of_wd_;
  std::map<std::string, int> wd_of_dir_;
  std::thread reader_;
};

}  // namespace

std::expected<std::unique_ptr<Notifier>, std::string> make_notifier(NotifierHandler handler) {
  const int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd < 0) {
    const int err = errno;
    if (err == EMFILE) {
      return std::unexpected(
          std::string("the limit of inotify instances or of open files is reached "
                      "(fs.inotify.max_user_instances)"));
    }
    return std::unexpected(util::os_error(err));
  }
  const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    const int err = errno;
    ::close(inotify_fd);
    return std::unexpected(util::os_error(err));
  }
  try {
    return std::make_unique<InotifyNotifier>(inotify_fd, wake_fd, std::move(handler));
  } catch (...) {
    ::close(inotify_fd);
    ::close(wake_fd);
    return std::unexpected(std::string("out of memory"));
  }
}

}  // namespace kestrune::platform
