// A recursive file-system change notifier for one folder tree, the interface every platform's
// backend implements. On Linux it is built on inotify (platform/linux/inotify_notifier.cpp: one
// inotify instance and one reading thread per notifier); a macOS build would put FSEvents behind
// the same interface. A backend repairs what it could not follow by listing the tree again
// (tree_listing.h).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace kestrune::platform {

// What happened to the paths of one notification. `listed` names files that the notifier found
// by listing a folder: one that appeared in the tree after the watch began (created or moved
// in, with whatever it already held), or a part of the tree re-listed after notifications were
// lost.
// `restored` names every file of the whole tree when the watched folder came back at its path
// after it had gone (removed, renamed away, its drive unmounted) or after the notifier had to
// start over, and every file below a folder of the tree on which a file system was mounted,
// unmounted or replaced (a card put in, pulled, swapped); the tree may be another one than
// before, so nothing of it counts as seen.
enum class ChangeKind { created, written, modified, moved_in, attributes, listed, restored };

// One notification: a kind and the absolute paths concerned, each formed from the watched root
// as given (symbolic links in it are not resolved). Only paths that are not folders are named.
// A folder that bind mounts show at several paths of the tree (a folder bound onto another, the
// tree mounted again inside itself) is one folder to the system, so its files are named at one
// path only, its own place: the path that passes through the fewest mount points inside the
// tree, then the shortest. Which path a change was made through is not known to the notifier.
// Files that a bind mount shows again at another path are not reported: they are the ones seen.
struct Notification {
  ChangeKind kind = ChangeKind::created;
  std::vector<std::filesystem::path> paths;
};

// Something the notifier could not do while running: notifications were lost (a queue
// overflow), a watch was lost, a new folder could not be watched, the watched folder itself
// went away, or reading failed. Each is followed by a repair where one is possible: the
// affected tree is listed again and what it holds reported as `listed`, so no file that landed
// in the meantime is silently missed. The watched folder going away (or a failed reader) is
// repaired once a folder stands at its path again (looked for about twice a second): the new
// tree is watched and reported whole as `restored`. A change of the system's mount table under
// the watched folder is followed at once, as said of `restored`.
struct NotifierError {
  std::string message;
};

using NotifierMessage = std::variant<Notification, NotifierError>;

// Called on the notifier's own thread, one message at a time, in the order things happened. It
// must return promptly (the notifier reads nothing while it runs) and must not release the
// notifier that calls it.
using NotifierHandler = std::function<void(NotifierMessage)>;

class Notifier {
 public:
  // Releasing the notifier stops the notifications: when the destructor returns, the handler
  // has returned for the last time, the notifier's thread has ended, and the handler (with
  // everything it holds) has been destroyed.
  virtual ~Notifier() = default;

  // Watches `root` (following a symbolic link at root itself) and every folder below it,
  // folders created or moved in later included; symbolic links to folders inside the tree are
  // not entered, and neither are folders whose path is too long for the system. Files already
  // in the tree are not reported. Call at most once. Fails with a one-line cause when any
  // folder of the tree cannot be watched for a reason other than having vanished or being
  // unreadable, for example when the system's limit of watches is reached, or when `root`
  // holds a NUL byte; no watch is then kept. Called before any notification is delivered.
  [[nodiscard]] virtual std::expected<void, std::string> watch(
      const std::filesystem::path& root) = 0;
};

// Creates a notifier that will deliver to `handler`; nothing is watched yet. Fails with a
// one-line cause when the system refuses the notifier (for example too many notifiers).
[[nodiscard]] std::expected<std::unique_ptr<Notifier>, std::string> make_notifier(
    NotifierHandler handler);

}  // namespace kestrune::platform
