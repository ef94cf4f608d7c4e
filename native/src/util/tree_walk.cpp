#include "util/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <utility>

#include "util/file_identity.h"
#include "util/text.h"

namespace kestrune::util {
namespace {

struct Entry {
  std::string name;
  bool is_folder;
};

// One listed folder of the walk: its entries are read whole and the folder closed before the
// walk goes deeper, so that a deep tree never holds more than one folder open (it would
// otherwise run out of descriptors).
struct Frame {
  std::string path;
  std::vector<Entry> entries;
  std::size_t next = 0;
};

// Whether an entry counts as a folder (links followed); nothing when it cannot be read. Only a
// look at its metadata: a pipe or device is never opened.
std::optional<bool> classify(DIR* folder, const dirent& entry) {
  switch (entry.d_type) {
    case DT_DIR:
      return true;
    case DT_REG:
    case DT_FIFO:
    case DT_SOCK:
    case DT_CHR:
    case DT_BLK:
      return false;
    default:
      break;
  }
  const int at = ::dirfd(folder);
  struct stat target {};
  if (::fstatat(at, entry.d_name, &target, 0) == 0) return S_ISDIR(target.st_mode);
  // A link that leads nowhere is listed like a file; anything else unreadable is skipped.
  if (::fstatat(at, entry.d_name, &target, AT_SYMLINK_NOFOLLOW) == 0) return false;
  return std::nullopt;
}

// Opens and lists a folder that this walk has not entered yet; nothing when it has, or when it
// cannot be listed. O_DIRECTORY refuses anything put in the folder's place since its entry was
// read, before it is opened; the identity is taken from the open folder, so it is the one listed.
std::optional<Frame> enter(std::string path, std::set<FileIdentity, ByFile>& entered) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat self {};
  if (::fstat(fd, &self) != 0 || !entered.insert(identity_of(self)).second) {
    ::close(fd);
    return std::nullopt;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  Frame frame{std::move(path), {}, 0};
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const auto is_folder = classify(dir, *entry);
    if (!is_folder) continue;
    frame.entries.push_back(Entry{std::string(name), *is_folder});
  }
  ::closedir(dir);
  return frame;
}

}  // namespace

// Depth first with a stack of its own.
void walk_tree(const std::string& folder, const SkipFolder& skip, std::vector<std::string>& out) {
  std::set<FileIdentity, ByFile> entered;
  std::vector<Frame> stack;
  if (auto top = enter(folder, entered)) stack.push_back(std::move(*top));
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.entries.size()) {
      stack.pop_back();
      continue;
    }
    const Entry& entry = frame.entries[frame.next++];
    if (!entry.is_folder) {
      out.push_back(join(frame.path, entry.name));
    } else if (!skip || !skip(entry.name)) {
      // `frame` is not used past this point: the push may move it.
      if (auto child = enter(join(frame.path, entry.name), entered)) {
        stack.push_back(std::move(*child));
      }
    }
  }
}

}  // namespace kestrune::util
