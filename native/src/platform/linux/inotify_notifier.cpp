// The inotify notifier: one reading thread per notifier, turning the events of the watch table
// (inotify_tree.h) into notifications, and repairing what inotify cannot tell. A folder that
// appears gets its watches as soon as its creation is read, and is then listed, since files may
// have landed in it before its watch existed; lost notifications are repaired by walking the
// tree again. The watched folder itself is checked about twice a second (and at once when an
// event says it moved, went or was unmounted): when the folder at its path is no longer the one
// watched, every watch goes and the tree at the path, once there is one, is watched anew. A
// change of the mount table under the tree has the changed folders watched anew. All of that
// state belongs to the reading thread alone once `watch` has returned.
#include <fmt/format.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/linux/inotify_tree.h"
#include "platform/notifier.h"
#include "util/dirs.h"
#include "util/fd.h"
#include "util/file_identity.h"
#include "util/os_error.h"
#include "util/text.h"

namespace kestrune::platform {
namespace {

// Which folder stands at a path (symbolic links followed): its device and inode tell it.
std::optional<util::FileIdentity> folder_at(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return util::identity_of(st);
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

// Whole events only ever come out of a read; 256 KiB holds thousands of them.
constexpr std::size_t kReadWords = std::size_t{32} * 1024;
constexpr std::size_t kReadBytes = kReadWords * sizeof(std::uint64_t);

// What the reading thread does about one event.
enum class Reaction {
  relist_all,      // notifications were lost: the whole tree is walked again
  check_root,      // the watched folder moved, or its file system went
  watch_lost,      // the kernel removed a watch
  folder_arrived,  // a folder created or moved in: watched and listed
  folder_left,     // a folder moved out: its watches go
  file_changed,    // a file changed as the rule's kind says
};

// Which events a rule takes, besides carrying one of its bits.
enum class About {
  queue,         // the kernel's queue itself (no watch)
  root,          // the watch of the watched folder
  any_watch,     // any watch the table knows
  named_folder,  // an entry of a watched folder that is a folder
  named_file,    // an entry of a watched folder that is not a folder
};

struct EventRule {
  std::uint32_t bits;
  About about;
  Reaction reaction;
  ChangeKind kind = ChangeKind::created;  // of `file_changed`
};

// The first rule that takes an event decides; an event that none takes (a file moved away, the
// watched folder's own attributes, a watch nobody knows) changes nothing.
constexpr std::array kEventRules{
    EventRule{IN_Q_OVERFLOW, About::queue, Reaction::relist_all},
    EventRule{IN_MOVE_SELF | IN_UNMOUNT, About::root, Reaction::check_root},
    EventRule{IN_IGNORED, About::any_watch, Reaction::watch_lost},
    EventRule{IN_CREATE | IN_MOVED_TO, About::named_folder, Reaction::folder_arrived},
    EventRule{IN_MOVED_FROM, About::named_folder, Reaction::folder_left},
    EventRule{IN_CREATE, About::named_file, Reaction::file_changed, ChangeKind::created},
    EventRule{IN_CLOSE_WRITE, About::named_file, Reaction::file_changed, ChangeKind::written},
    EventRule{IN_MODIFY, About::named_file, Reaction::file_changed, ChangeKind::modified},
    EventRule{IN_MOVED_TO, About::named_file, Reaction::file_changed, ChangeKind::moved_in},
    EventRule{IN_ATTRIB, About::named_file, Reaction::file_changed, ChangeKind::attributes},
};

// What the table knows of the watch an event is about.
struct EventWatch {
  bool known = false;  // the table knows the watch
  bool root = false;   // it is the watch of the watched folder
};

bool takes(const EventRule& rule, const inotify_event& event, EventWatch watch) {
  if ((event.mask & rule.bits) == 0) return false;
  const bool named = watch.known && event.len != 0;
  switch (rule.about) {
    case About::queue:
      return true;
    case About::root:
      return watch.root;
    case About::any_watch:
      return watch.known;
    case About::named_folder:
      return named && (event.mask & IN_ISDIR) != 0;
    case About::named_file:
      return named && (event.mask & IN_ISDIR) == 0;
  }
  return false;
}

const EventRule* rule_for(const inotify_event& event, EventWatch watch) {
  for (const EventRule& rule : kEventRules) {
    if (takes(rule, event, watch)) return &rule;
  }
  return nullptr;
}

class InotifyNotifier final : public Notifier {
 public:
  InotifyNotifier(util::Fd&& inotify_fd, util::Fd&& wake_fd, NotifierHandler handler)
      : tree_(std::move(inotify_fd)), wake_fd_(std::move(wake_fd)), handler_(std::move(handler)) {}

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
    tree_.set_root(root.string());
    // The system would see a shorter path than the one every report is built from.
    if (tree_.root().find('\0') != std::string::npos) {
      return std::unexpected(std::string("the folder path holds a NUL byte"));
    }
    root_id_ = folder_at(tree_.root());
    caught_up_ = wall_clock();
    // Read before the walk: a mount that comes during it is then re-watched, never missed.
    tree_.read_mounts();
    InotifyTree::Walk walk;
    walk.strict = true;
    tree_.add_tree(tree_.root(), walk);
    if (!walk.failure.empty()) {
      tree_.drop_all();  // never a partial watch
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

  // Delivers what walks found: the first folder they could not watch, then the files as `kind`.
  void report(const InotifyTree::Walk& walk, std::vector<std::filesystem::path>& files,
              ChangeKind kind) {
    if (!walk.failure.empty()) deliver(NotifierError{fmt::format("watch {}", walk.failure)});
    if (!files.empty()) deliver(Notification{kind, std::move(files)});
  }

  // Every watch goes: the tree is no longer the one at the watched path. Their kernel answers
  // (IN_IGNORED) then name watches nobody knows.
  void drop_all() {
    tree_.drop_all();
    root_id_.reset();
  }

  // Whether the folder at the watched path is still the one watched; when it is not, drops the
  // old tree and, when a folder stands there now, watches it and reports all it holds.
  void check_root() {
    check_root_ = false;
    last_root_check_ = std::chrono::steady_clock::now();
    const auto now_there = folder_at(tree_.root());
    if (root_id_ && now_there && root_id_->same_file(*now_there)) return;
    if (root_id_) {
      drop_all();
      deliver(NotifierError{
          now_there ? fmt::format("{} was replaced; watching it again", tree_.root())
                    : fmt::format("{} is gone; waiting for it to come back", tree_.root())});
    }
    if (!now_there) return;
    if (!tree_.open()) return;  // tried again at the next check
    root_id_ = now_there;
    tree_.read_mounts();
    InotifyTree::Walk walk;
    std::vector<std::filesystem::path> files;
    walk.files = &files;
    tree_.add_tree(tree_.root(), walk);
    // Not watched after all: tried again at the next check.
    if (!tree_.watches_root()) drop_all();
    report(walk, files, ChangeKind::restored);
  }

  // The mount table changed: the folders of the tree where something was mounted, unmounted or
  // replaced are watched anew and reported whole as `restored`, so that what was announced
  // before is told apart.
  void check_mounts() {
    if (!root_id_) return;  // nothing watched now: the next check of the folder sees to it
    InotifyTree::Walk walk;
    std::vector<std::filesystem::path> files;
    walk.files = &files;
    if (!tree_.rewatch_changed_mounts(walk)) {
      // The tree's path resolves elsewhere now: the check of the watched folder decides.
      check_root_ = true;
      return;
    }
    report(walk, files, ChangeKind::restored);
  }

  // Reading failed: this inotify instance is given up, and a new one watches the tree afresh
  // at the next check of the watched folder.
  void restart_after(int err) {
    deliver(NotifierError{fmt::format("notifier: {}; starting over", util::os_error(err))});
    root_id_.reset();
    tree_.close();
  }

  // Watches and lists a part of the tree that may hold files nobody has reported.
  void relist(const std::string& dir, InotifyTree::Walk walk) {
    std::vector<std::filesystem::path> files;
    walk.files = &files;
    tree_.add_tree(dir, walk);
    report(walk, files, ChangeKind::listed);
  }

  // After lost notifications: walk the whole tree again, watch what is new, drop the watches
  // of folders that have left it, and report what may have changed meanwhile. Every way a
  // file can arrive in or change in a folder (create, write, rename, link, attributes) sets its
  // change time, so files changed before the notifier was last caught up are not reported
  // again (that would announce the whole tree anew); folders that arrived are reported whole.
  void relist_all(Notification& pending) {
    flush(pending);
    deliver(NotifierError{fmt::format(
        "inotify queue overflow: notifications were lost; listing {} again", tree_.root())});
    const WatchedFolders previous = tree_.take_all();
    InotifyTree::Walk walk;
    walk.previous = &previous;
    walk.changed_since = caught_up_;
    walk.changed_since.tv_sec -= kClockSlackSeconds;
    relist(tree_.root(), walk);
    tree_.drop_unplaced(previous);
  }

  // The kernel removed the watch `wd`.
  void watch_lost(int wd, Notification& pending) {
    const std::vector<std::string> paths = tree_.forget_watch(wd);
    if (std::ranges::find(paths, tree_.root()) != paths.end()) {
      // The watched folder itself lost its watch: whatever stands at its path now is watched
      // anew and reported whole.
      flush(pending);
      drop_all();
      deliver(NotifierError{
          fmt::format("watch of {} was lost; watching it anew once it is there", tree_.root())});
      check_root_ = true;
      return;
    }
    // A folder that still exists lost its watch without being removed (its file system was
    // unmounted, for one): whatever it holds now has not been seen, at each of its paths.
    std::vector<std::string> still_there;
    std::ranges::copy_if(paths, std::back_inserter(still_there),
                         [](const std::string& dir) { return util::is_directory(dir); });
    if (still_there.empty()) return;
    flush(pending);
    deliver(
        NotifierError{fmt::format("watch of {} was lost; listing it again", still_there.front())});
    InotifyTree::Walk walk;
    std::vector<std::filesystem::path> files;
    walk.files = &files;
    for (const std::string& dir : still_there) tree_.add_tree(dir, walk);
    report(walk, files, ChangeKind::listed);
  }

  // A folder created in or moved into the folder of `wd`: watched and listed at every path at
  // which that folder shows, its files reported once.
  void folder_arrived(int wd, const char* name, Notification& pending) {
    flush(pending);
    InotifyTree::Walk walk;
    std::vector<std::filesystem::path> files;
    walk.files = &files;
    for (const std::string& dir : tree_.paths_of(wd)) tree_.add_tree(util::join(dir, name), walk);
    report(walk, files, ChangeKind::listed);
  }

  void folder_left(int wd, const char* name) {
    for (const std::string& dir : tree_.paths_of(wd)) tree_.forget_tree(util::join(dir, name));
  }

  // Files changed one after another in the same way travel in one notification.
  void file_changed(ChangeKind kind, std::string path, Notification& pending) {
    if (!pending.paths.empty() && pending.kind != kind) flush(pending);
    pending.kind = kind;
    pending.paths.emplace_back(std::move(path));
  }

  void handle(const inotify_event& event, Notification& pending) {
    // A folder that shows at several paths is reported at its home (inotify_tree.h).
    const std::optional<std::string> dir = tree_.folder_of(event.wd);
    const EventRule* rule =
        rule_for(event, EventWatch{dir.has_value(), dir && tree_.is_root_watch(event.wd)});
    if (rule == nullptr) return;
    switch (rule->reaction) {
      case Reaction::relist_all:
        return relist_all(pending);
      case Reaction::check_root:
        check_root_ = true;
        return;
      case Reaction::watch_lost:
        return watch_lost(event.wd, pending);
      case Reaction::folder_arrived:
        return folder_arrived(event.wd, event.name, pending);
      case Reaction::folder_left:
        return folder_left(event.wd, event.name);
      case Reaction::file_changed:
        return file_changed(rule->kind, util::join(*dir, event.name), pending);
    }
  }

  // One read of the kernel's queue, every event of it handled in order.
  void read_events(char* buffer) {
    const timespec reading = wall_clock();
    const ssize_t got = ::read(tree_.fd().get(), buffer, kReadBytes);
    if (got < 0) {
      if (errno != EINTR && errno != EAGAIN) restart_after(errno);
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
    if (static_cast<std::size_t>(got) + sizeof(inotify_event) + NAME_MAX + 1 <= kReadBytes) {
      caught_up_ = reading;
    }
  }

  void read_loop() {
    const auto storage = std::make_unique<std::uint64_t[]>(kReadWords);
    char* const buffer = reinterpret_cast<char*>(storage.get());
    last_root_check_ = std::chrono::steady_clock::now();
    for (;;) {
      if (check_root_ || std::chrono::steady_clock::now() - last_root_check_ >= kRootCheck) {
        check_root();
      }
      // A descriptor of -1 (no inotify instance just now, no mount table) is passed over by
      // poll. The mount table is always readable; only POLLPRI says that it changed.
      pollfd fds[3] = {{tree_.fd().get(), POLLIN, 0},
                       {wake_fd_.get(), POLLIN, 0},
                       {tree_.mounts_fd().get(), POLLPRI, 0}};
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
      } else if ((fds[0].revents & POLLIN) != 0) {
        read_events(buffer);
      }
    }
  }

  // Its inotify instance is gone between a failed read and the next check of the watched folder.
  InotifyTree tree_;
  const util::Fd wake_fd_;
  NotifierHandler handler_;
  // The folder watched at the root; none while nothing stands there (or it is not watched).
  std::optional<util::FileIdentity> root_id_;
  bool check_root_ = false;
  std::chrono::steady_clock::time_point last_root_check_{};
  // The start of the last read that emptied the kernel's queue.
  timespec caught_up_{};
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
