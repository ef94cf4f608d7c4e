// The folder walk and the scan of a linked folder against its ledger.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "folders/ingest.h"
#include "folders/ledger.h"
#include "folders/links.h"

namespace kestrune::ledger {
namespace {

struct FolderId {
  dev_t device;
  ino_t inode;
  bool operator==(const FolderId&) const = default;
};

std::string join(const std::string& folder, std::string_view name) {
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out += folder;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Lists the open folder `fd` (which this call owns) whose path is `path`; `descent` holds the
// folders from the walk's start down to this one.
void walk_open(int fd, const std::string& path, std::vector<FolderId>& descent,
               std::vector<std::string>& out) {
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return;
  }
  while (const struct ::dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string full = join(path, name);
    const unsigned char type = entry->d_type;
    // Only folders, links and unknown kinds need a look at their metadata.
    if (type != DT_DIR && type != DT_LNK && type != DT_UNKNOWN) {
      out.push_back(std::move(full));
      continue;
    }
    struct ::stat st {};
    if (::fstatat(::dirfd(listing), entry->d_name, &st, 0) != 0 || !S_ISDIR(st.st_mode)) {
      out.push_back(std::move(full));
      continue;
    }
    const FolderId id{st.st_dev, st.st_ino};
    if (std::find(descent.begin(), descent.end(), id) != descent.end()) continue;
    const int child = ::openat(::dirfd(listing), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (child < 0) continue;
    descent.push_back(id);
    walk_open(child, full, descent, out);
    descent.pop_back();
  }
  ::closedir(listing);
}

}  // namespace

void walk(const std::string& folder, std::vector<std::string>& out) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  std::vector<FolderId> descent{{st.st_dev, st.st_ino}};
  walk_open(fd, folder, descent, out);
}

std::vector<Pending> scan_new(const std::string& root, const Ledger& ledger) {
  std::vector<std::string> paths;
  walk(root, paths);
  std::vector<Pending> offered;
  for (auto& path : paths) {
    if (!ingest::should_ingest(path)) continue;
    struct ::stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t mtime = ingest::mtime_ms(st.st_mtim);
    std::string rel = ingest::relative_path(root, path);
    const auto it = ledger.find(rel);
    bool retry = false;
    if (it != ledger.end()) {
      const Entry& e = it->second;
      if (e.status != "error" && e.size == size && e.mtime_ms == mtime) continue;
      retry = true;
    }
    offered.push_back(Pending{ingest::to_valid_utf8(path), std::move(rel), size, mtime, retry});
  }
  std::stable_sort(offered.begin(), offered.end(),
                   [](const Pending& a, const Pending& b) { return a.rel_path < b.rel_path; });
  return offered;
}

std::expected<std::vector<Pending>, std::string> scan_folder(AppHandle& app,
                                                             const std::string& link_id) {
  if (!names_ledger(link_id)) return std::unexpected(fmt::format("no watched folder {}", link_id));
  auto dir = links::config_dir(app);
  if (!dir) return std::unexpected(dir.error());
  const auto list = links::load_from(*dir);
  const auto it = std::find_if(list.begin(), list.end(),
                               [&](const links::FolderLink& l) { return l.id == link_id; });
  if (it == list.end()) return std::unexpected(fmt::format("no watched folder {}", link_id));
  struct ::stat st {};
  if (::stat(it->path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(
        fmt::format("folder is not reachable: {} — is the drive plugged in?", it->path));
  }
  return scan_new(it->path, load_from(*dir, link_id));
}

}  // namespace kestrune::ledger
