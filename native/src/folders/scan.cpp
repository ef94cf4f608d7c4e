// The folder walk and the scan of a linked folder against its ledger.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "folders/ingest.h"
#include "folders/ledger.h"
#include "folders/links.h"
#include "util/litter.h"
#include "util/text.h"

namespace kestrune::ledger {
namespace {

struct FolderId {
  dev_t device;
  ino_t inode;
  auto operator<=>(const FolderId&) const = default;
};

// One listed folder of the walk: its path and its entries, read whole so that no folder stays
// open while the walk goes deeper (a deep tree would otherwise run out of descriptors).
struct Frame {
  std::string path;
  std::vector<std::pair<std::string, unsigned char>> entries;
  std::size_t next = 0;
};

// Lists the folder `fd` (which this call owns) into a frame; nothing when it cannot be listed.
std::optional<Frame> list_open(int fd, std::string path) {
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  Frame frame{std::move(path), {}, 0};
  while (const struct ::dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    frame.entries.emplace_back(std::string(name), entry->d_type);
  }
  ::closedir(listing);
  return frame;
}

}  // namespace

// Depth first with a stack of its own, so that the depth of a tree costs heap, never the
// thread's stack. Every folder is entered at most once per walk (by device and inode), however
// many routes (links) lead to it: a second route is neither entered nor listed, which also ends
// loops and keeps a link to a huge pseudo file system from being walked over and over.
void walk(const std::string& folder, std::vector<std::string>& out) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  std::set<FolderId> entered{{st.st_dev, st.st_ino}};
  std::vector<Frame> stack;
  if (auto top = list_open(fd, folder)) stack.push_back(std::move(*top));
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.entries.size()) {
      stack.pop_back();
      continue;
    }
    const auto& [name, type] = frame.entries[frame.next++];
    std::string full = util::join(frame.path, name);
    // Only folders, links and unknown kinds need a look at their metadata.
    if (type != DT_DIR && type != DT_LNK && type != DT_UNKNOWN) {
      out.push_back(std::move(full));
      continue;
    }
    if (::stat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      out.push_back(std::move(full));
      continue;
    }
    if (!entered.insert(FolderId{st.st_dev, st.st_ino}).second) continue;
    const int child = ::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (child < 0) continue;
    if (auto listed = list_open(child, std::move(full))) stack.push_back(std::move(*listed));
  }
}

bool recorded_as_done(const Ledger& ledger, const std::string& rel_path, std::uint64_t size,
                      std::uint64_t mtime_ms) {
  const auto it = ledger.find(rel_path);
  if (it == ledger.end()) return false;
  const Entry& e = it->second;
  return e.status != "error" && e.size == size && e.mtime_ms == mtime_ms;
}

namespace {

// What killed copies and writes left in the tree (the outcome, derivatives and favourites folders
// lie inside it): their temporary files go, and a filed original that was taken aside to be
// removed goes back under its name. True when such an original came back, so that the walk that
// found it is out of date.
bool sweep_litter(const std::vector<std::string>& paths) {
  std::set<std::string> folders;
  bool restored = false;
  for (const std::string& path : paths) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = std::string_view(path).substr(slash + 1);
    if (slash == std::string::npos || !util::is_dead_litter(name)) continue;
    folders.insert(path.substr(0, slash));
    restored = restored || util::parse_aside(name).has_value();
  }
  for (const std::string& folder : folders) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    util::sweep_folder(fd);
    ::close(fd);
  }
  return restored;
}

}  // namespace

std::vector<Pending> scan_new(const std::string& root, const Ledger& ledger) {
  std::vector<std::string> paths;
  walk(root, paths);
  if (sweep_litter(paths)) {
    paths.clear();
    walk(root, paths);
  }
  std::vector<Pending> offered;
  for (auto& path : paths) {
    if (!ingest::should_ingest(path)) continue;
    struct ::stat st {};
    // Only regular files are photos: a pipe or device named like one is never offered.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t mtime = ingest::mtime_ms(st.st_mtim);
    std::string rel = ingest::relative_path(root, path);
    if (recorded_as_done(ledger, rel, size, mtime)) continue;
    const bool retry = ledger.contains(rel);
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
