// The shoot-folder walk of the favourites tools.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "filetools/favorites.h"
#include "filetools/names.h"

namespace kestrune::favorites {
namespace {

// Folders holding the system's own output (and the user's "Selected" picks), never sources.
constexpr std::array<std::string_view, 4> kSkippedFolders = {
    "Selected", "Client Favourites", "Kestrune-compressed", "Kestrune-watermarked"};

struct FolderId {
  dev_t device;
  ino_t inode;
};

struct Entry {
  std::string name;
  bool is_folder;
};

// Whether an entry counts as a folder (links followed); nothing when it cannot be read.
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

// Reads the whole listing and closes the folder before descending, so that a deep tree never
// holds more than one folder open.
bool list_folder(const std::string& path, std::vector<FolderId>& descent,
                 std::vector<Entry>& entries) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat self {};
  if (::fstat(fd, &self) != 0) {
    ::close(fd);
    return false;
  }
  const bool is_loop = std::any_of(descent.begin(), descent.end(), [&](const FolderId& id) {
    return id.device == self.st_dev && id.inode == self.st_ino;
  });
  if (is_loop) {
    ::close(fd);
    return false;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const auto is_folder = classify(fd, *entry);
    if (!is_folder) continue;
    entries.push_back(Entry{std::string(name), *is_folder});
  }
  ::closedir(dir);
  descent.push_back(FolderId{self.st_dev, self.st_ino});
  return true;
}

void walk_folder(const std::string& path, std::vector<FolderId>& descent,
                 std::vector<std::string>& out) {
  std::vector<Entry> entries;
  if (!list_folder(path, descent, entries)) return;
  for (const Entry& entry : entries) {
    if (!entry.is_folder) {
      out.push_back(names::join(path, entry.name));
    } else if (std::find(kSkippedFolders.begin(), kSkippedFolders.end(), entry.name) ==
               kSkippedFolders.end()) {
      walk_folder(names::join(path, entry.name), descent, out);
    }
  }
  descent.pop_back();
}

}  // namespace

void walk(const std::string& folder, std::vector<std::string>& out) {
  std::vector<FolderId> descent;
  walk_folder(folder, descent, out);
}

}  // namespace kestrune::favorites
