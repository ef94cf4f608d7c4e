// The shoot-folder walk of the favourites tools.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "filetools/favorites.h"
#include "filetools/names.h"
#include "util/text.h"

namespace kestrune::favorites {
namespace {

// Folders holding the system's own output (and the user's "Selected" picks), never sources.
constexpr std::array<std::string_view, 4> kSkippedFolders = {
    "Selected", "Client Favourites", "Kestrune-compressed", "Kestrune-watermarked"};

struct FolderId {
  dev_t device;
  ino_t inode;
  auto operator<=>(const FolderId&) const = default;
};

struct Entry {
  std::string name;
  bool is_folder;
};

// One listed folder of the walk: its entries are read whole and the folder closed before the
// walk goes deeper, so that a deep tree never holds more than one folder open.
struct Frame {
  std::string path;
  std::vector<Entry> entries;
  std::size_t next = 0;
};

// Whether an entry counts as a folder (links followed); nothing when it cannot be read. Only a
// look at its metadata: a pipe or device is never opened.
std::optional<bool> classify(int folder_fd, const dirent& entry) {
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
  struct stat target {};
  if (::fstatat(folder_fd, entry.d_name, &target, 0) == 0) return S_ISDIR(target.st_mode);
  // A link that leads nowhere is listed like a file; anything else unreadable is skipped.
  if (::fstatat(folder_fd, entry.d_name, &target, AT_SYMLINK_NOFOLLOW) == 0) return false;
  return std::nullopt;
}

// Opens and lists a folder that this walk has not entered yet; nothing when it has, or when it
// cannot be listed. O_DIRECTORY refuses anything put in the folder's place since its entry was
// read, before it is opened.
std::optional<Frame> enter(std::string path, std::set<FolderId>& entered) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat self {};
  if (::fstat(fd, &self) != 0 || !entered.insert(FolderId{self.st_dev, self.st_ino}).second) {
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
    const auto is_folder = classify(fd, *entry);
    if (!is_folder) continue;
    frame.entries.push_back(Entry{std::string(name), *is_folder});
  }
  ::closedir(dir);
  return frame;
}

}  // namespace

// Depth first with a stack of its own, so that the depth of a tree costs heap, never the
// thread's stack. Every folder is entered at most once per walk (by device and inode), however
// many routes (links) lead to it: this ends loops, keeps a pick reached two ways from being
// copied twice, and keeps a link to a pseudo file system full of links from being walked over
// and over.
void walk(const std::string& folder, std::vector<std::string>& out) {
  std::set<FolderId> entered;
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
      out.push_back(util::join(frame.path, entry.name));
    } else if (std::find(kSkippedFolders.begin(), kSkippedFolders.end(), entry.name) ==
               kSkippedFolders.end()) {
      // `frame` is not used past this point: the push may move it.
      if (auto child = enter(util::join(frame.path, entry.name), entered)) {
        stack.push_back(std::move(*child));
      }
    }
  }
}

}  // namespace kestrune::favorites
