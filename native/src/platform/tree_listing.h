// Listing a part of a watched tree by the notifier's rules, for any notifier backend. Where a
// backend cannot tell what changed (notifications were lost, a folder arrived with whatever it
// already held, the watched folder came back), it lists that part here and reports what it
// finds, instead of walking the tree its own way. The backend keeps a say over each folder (an
// inotify backend places its watch there first); a backend with nothing to do per folder passes
// a visitor that always answers `enter`. Any thread may call this; nothing is shared between
// calls.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kestrune::platform {

// What the backend does with one folder of a listing, asked before the folder is listed.
struct FolderVisit {
  enum Action {
    stop,   // the listing ends here; this folder is not listed
    enter,  // its files are named and its folders entered
    pass,   // its folders are entered, but its files are not named (they are known already)
  } action = enter;
  // Files are named with whether they changed at or after the listing's `changed_since`;
  // otherwise every file counts as changed.
  bool only_changed = false;
  // The backend's own number for the folder (the inotify backend: its watch), kept with it.
  int tag = -1;
};
using FolderVisitor = std::function<FolderVisit(const std::string& dir)>;

// The files of one folder that a listing named.
struct ListedFolder {
  std::string dir;  // the path it was listed under
  int tag = -1;     // as its visit said
  // Every entry that is not a folder (files, links to anything, special files) by name, and
  // whether it, or what a symbolic link there leads to, changed at or after `changed_since`
  // (always true where the visit did not ask). An entry that cannot be read counts as changed.
  std::vector<std::pair<std::string, bool>> files;
};

// Lists `top` and every folder below it, depth first in the file system's listing order, with a
// stack of its own (a deep tree costs heap, not thread stack), asking `visit` about each folder
// before listing it. Every path is walked: a folder that shows at two paths (a bind mount) is
// visited at both, and the visitor decides what that means. Symbolic links to folders are not
// entered; folders that cannot be listed (gone, unreadable, a path too long for the system)
// list nothing. File systems stamp change times from a coarse clock: a caller that asks for
// changes since the moment it was last caught up should pass a time somewhat earlier. Returns
// the folders visited with `enter`, in visiting order.
[[nodiscard]] std::vector<ListedFolder> list_tree(const std::string& top, timespec changed_since,
                                                  const FolderVisitor& visit);

}  // namespace kestrune::platform
