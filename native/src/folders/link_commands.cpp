// The link commands: add, change and remove folder links under the link store's lock.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "folders/ledger.h"
#include "folders/links.h"
#include "platform/bookmark.h"
#include "util/clock.h"
#include "util/dirs.h"
#include "util/text.h"

namespace kestrune::links {

// Compares normalized paths and refuses a folder equal to a linked one, inside one, or containing
// one. Example: "/p/a" against "/p/a/b" gives parent "/p/a", prefix "/p/a/", and a refusal.
// "/p/ab" against "/p/a" passes, because "/p/ab" does not start with "/p/a/".
std::optional<std::string> check_addable(const std::vector<FolderLink>& links,
                                         std::string_view path) {
  const std::string wanted = normalize(path);
  for (const auto& link : links) {
    const std::string have = normalize(link.path);
    if (have == wanted) {
      // A link with no title is named by its event id instead.
      const std::string& name = link.event_title.empty() ? link.event_id : link.event_title;
      return fmt::format(
          "This folder is already watched — it uploads to \"{}\". One folder feeds one event.",
          name);
    }
    // Only the shorter path can contain the longer one, so the shorter is taken as the candidate
    // parent.
    const bool wanted_is_parent = wanted.size() <= have.size();
    const std::string& parent = wanted_is_parent ? wanted : have;
    const std::string& child = wanted_is_parent ? have : wanted;
    // The root "/" already ends in '/', so its prefix stays "/" rather than "//".
    const std::string prefix = parent.ends_with('/') ? parent : parent + "/";
    if (child.starts_with(prefix)) {
      return fmt::format(
          "This folder overlaps \"{}\", which is already watched. Nested folders would upload "
          "every photo twice.",
          link.path);
    }
  }
  return std::nullopt;
}

std::expected<FolderLink, std::string> add_link(AppHandle& app, const std::string& path,
                                                const std::string& event_id,
                                                const std::string& event_title,
                                                const std::string& quality) {
  // The folder and event are checked before the lock is taken, since neither needs the store.
  if (!util::is_directory(path)) return std::unexpected(fmt::format("folder not found: {}", path));
  if (util::is_blank(event_id, util::IllFormed::kReadLoosely))
    return std::unexpected(std::string("pick an event for this folder"));

  // Held from load to save, so two adds cannot both pass `check_addable` against the same old
  // list.
  std::lock_guard lock(store_mutex());
  auto dir = config_dir(app);
  if (!dir) return std::unexpected(dir.error());
  auto store = load_for_change(*dir);
  if (auto refusal = check_addable(store.links, path)) return std::unexpected(std::move(*refusal));

  FolderLink link;
  // The id comes from the normalized path, so the same folder always gets the same id.
  link.id = link_id(path);
  link.path = path;
  link.event_id = event_id;
  link.event_title = event_title;
  link.quality = normalize_quality(quality);
  // A link without a bookmark still works outside a sandbox; the failure is not the user's.
  if (auto made = platform::bookmark(path)) link.bookmark = std::move(*made);
  store.links.push_back(link);
  if (auto saved = save_change(*dir, store); !saved) return std::unexpected(saved.error());
  return link;
}

std::expected<FolderLink, std::string> update_link(
    AppHandle& app, const std::string& id, std::optional<bool> active,
    const std::optional<std::string>& quality, const std::optional<std::string>& event_id,
    const std::optional<std::string>& event_title, std::optional<bool> file_originals,
    std::optional<std::uint64_t> add_uploaded, std::optional<bool> touch_sync) {
  std::lock_guard lock(store_mutex());
  auto dir = config_dir(app);
  if (!dir) return std::unexpected(dir.error());
  auto store = load_for_change(*dir);
  // Each optional argument below changes its field only when it is given, so a call with all of
  // them empty just saves the link unchanged.
  auto it = std::find_if(store.links.begin(), store.links.end(),
                         [&](const FolderLink& link) { return link.id == id; });
  if (it == store.links.end()) return std::unexpected(fmt::format("no watched folder {}", id));

  if (active) it->active = *active;
  if (quality) it->quality = normalize_quality(*quality);
  if (event_id) it->event_id = *event_id;
  if (event_title) it->event_title = *event_title;
  if (file_originals) it->file_originals = *file_originals;
  if (add_uploaded) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // A saturating add. Example: with uploaded at max − 1, adding 5 gives max instead of wrapping
    // to 3.
    it->uploaded = *add_uploaded > kMax - it->uploaded ? kMax : it->uploaded + *add_uploaded;
  }
  // Stamps the time only for true; false or no value leaves `last_sync_ms` as it was.
  if (touch_sync.value_or(false)) it->last_sync_ms = util::now_ms();
  if (auto saved = save_change(*dir, store); !saved) return std::unexpected(saved.error());
  // Returns a copy of the saved record.
  return *it;
}

// An unknown id is not an error: the store is saved without change and the ledger delete finds
// nothing.
std::expected<void, std::string> remove_link(AppHandle& app, const std::string& id) {
  auto dir = config_dir(app);
  if (!dir) return std::unexpected(dir.error());
  {
    std::lock_guard lock(store_mutex());
    auto store = load_for_change(*dir);
    // Erases every record with this id.
    std::erase_if(store.links, [&](const FolderLink& link) { return link.id == id; });
    if (auto saved = save_change(*dir, store); !saved) return std::unexpected(saved.error());
  }
  // The store's lock is released first: no lock is ever taken while another is held.
  ledger::remove_ledger(*dir, id);
  return {};
}

}  // namespace kestrune::links
