// The folder walk and the scan of a linked folder against its ledger.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "folders/ingest.h"
#include "folders/ledger.h"
#include "folders/links.h"
#include "platform/litter.h"
#include "util/text.h"
#include "util/tree_walk.h"
#include "util/utf8.h"

namespace kestrune::ledger {

// Every folder is walked: the reserved folders are passed over by `should_ingest`, but the
// litter in the program's own folders is swept.
void walk(const std::string& folder, std::vector<std::string>& out) {
  util::walk_tree(folder, nullptr, out);
}

bool recorded_as_done(const Ledger& ledger, const std::string& rel_path, std::uint64_t size,
                      std::uint64_t mtime_ms) {
  const auto it = ledger.find(rel_path);
  if (it == ledger.end()) return false;
  const Entry& e = it->second;
  return e.status != "error" && e.size == size && e.mtime_ms == mtime_ms;
}

std::vector<Pending> scan_new(const std::string& root, const Ledger& ledger) {
  std::vector<std::string> paths;
  walk(root, paths);
  // What killed copies and writes left in the program's folders goes; a filed original that was
  // taken aside to be removed comes back under its name, and the walk is then out of date.
  if (platform::sweep_listed(paths)) {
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
    offered.push_back(Pending{util::to_valid_utf8(path), std::move(rel), size, mtime, retry});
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
