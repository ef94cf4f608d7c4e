// The link store "folders.json": linked folders, their ids, and the configuration directory.
//
// The store has no copy in memory. Readers load the whole file and take no lock (every save
// replaces the file by a rename). Writers hold `store_mutex()` for the whole read, change and
// save, and take no other lock while holding it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/app_handle.h"
#include "util/json.h"

namespace kestrune::links {

struct FolderLink {
  std::string id;
  std::string path;
  std::string event_id;
  std::string event_title;
  std::string quality = "standard";
  bool active = true;
  bool file_originals = false;
  std::uint64_t uploaded = 0;
  std::optional<std::uint64_t> last_sync_ms;
  std::optional<std::string> bookmark;

  bool operator==(const FolderLink&) const = default;
};

// The record's keys in store order; `bookmark` left out when there is none, `last_sync_ms`
// written as null when unset.
void to_json(util::OrderedJson& j, const FolderLink& link);

// `config_dir`: the configuration directory, created on demand.
// Failures: "config dir: {}" when the handle has none, "mkdir {}: {}".
[[nodiscard]] std::expected<std::filesystem::path, std::string> config_dir(const AppHandle& app);

// `links::load_from`: the links in `dir`/folders.json. Never fails: a missing, unreadable or
// malformed file (one bad entry, a key given twice, trailing text, nesting deeper than
// `util::kMaxDepth`) reads as the empty list.
[[nodiscard]] std::vector<FolderLink> load_from(const std::filesystem::path& dir);

// The links in a store's text, or nothing when it is not a valid store: not one strict JSON
// array (`util::parse_strict`), or an entry without "id", "path" or "event_id" as text, or any
// known key of an entry ill-typed. `load_from` and `load_for_change` read files through it;
// `parse_store(encode_store(links))` gives `links` back.
[[nodiscard]] std::optional<std::vector<FolderLink>> parse_store(std::string_view text);

// What a writer read (call with `store_mutex()` held): the links, and whether a "folders.json"
// exists that could not be read or parsed (then `links` is empty). Reading changes nothing on
// disk, so a command that fails, or finds nothing to change, leaves a damaged store as it was.
struct StoreForChange {
  std::vector<FolderLink> links;
  bool unreadable = false;
};
[[nodiscard]] StoreForChange load_for_change(const std::filesystem::path& dir);

// Saves what a writer changed (`save_to`). When the store it read was unreadable, the old file
// is first kept as "folders.json.unreadable-{ms}", so the save never silently drops the links
// in it; if the save then fails, "folders.json" is left as it was. Failures: "commit links: {}"
// when the old file cannot be kept aside, else those of `save_to`.
[[nodiscard]] std::expected<void, std::string> save_change(const std::filesystem::path& dir,
                                                           const StoreForChange& store);

// `links::save_to`: writes the whole list in the pretty layout through "folders.json.tmp".
// Failures: "mkdir {}: {}", "encode links: {}", "write {}: {}", "commit links: {}".
[[nodiscard]] std::expected<void, std::string> save_to(const std::filesystem::path& dir,
                                                       const std::vector<FolderLink>& links);

// The exact bytes that `save_to` writes.
[[nodiscard]] std::string encode_store(const std::vector<FolderLink>& links);

// `normalize`: backslashes to "/", trailing "/" removed, "" becomes "/". Nothing else changes.
[[nodiscard]] std::string normalize(std::string_view path);

// `link_id`: the first 12 lower-case hex characters of SHA-256 of `normalize(path)`.
[[nodiscard]] std::string link_id(std::string_view path);

// `normalize_quality`: the id of the tier that `quality::parse_tier` reads from `text`: one of
// "standard", "high_resolution", "maximum", "original".
[[nodiscard]] std::string normalize_quality(std::string_view text);

// `default_quality`: the tier of a link whose quality key is missing on read.
[[nodiscard]] inline std::string default_quality() { return "standard"; }

// The one process-wide lock of the link store's writers.
[[nodiscard]] std::mutex& store_mutex();

// `list_links`: every link in store order.
[[nodiscard]] std::expected<std::vector<FolderLink>, std::string> list_links(AppHandle& app);

// `check_addable`: nothing when a folder at `path` may be linked beside `links`, else the
// refusal text of the first link in store order that it equals or nests with (compared in
// normal form, byte for byte, case-sensitive, without resolving links, "." or "..").
[[nodiscard]] std::optional<std::string> check_addable(const std::vector<FolderLink>& links,
                                                       std::string_view path);

// The link commands. The three writers hold `store_mutex()` from loading to the end of saving;
// a failed command leaves the store as it was.
//
// `add_link`: fails "folder not found: {path}" (not a folder, links followed), then "pick an
// event for this folder" (blank event id), then with `check_addable`'s refusal or the save's
// text. The new link gets a bookmark when one can be made.
//
// `update_link`: applies each given field in order; "no watched folder {id}" when no link has
// the id. The upload counter saturates at the largest 64-bit value.
//
// `remove_link`: drops every link with the id (an unknown id is no fault), saves, releases the
// store's lock and only then deletes the link's ledger under that ledger's own lock, so the two
// locks are never held at once; a failure to delete is ignored.
[[nodiscard]] std::expected<FolderLink, std::string> add_link(AppHandle& app,
                                                              const std::string& path,
                                                              const std::string& event_id,
                                                              const std::string& event_title,
                                                              const std::string& quality);
[[nodiscard]] std::expected<FolderLink, std::string> update_link(
    AppHandle& app, const std::string& id, std::optional<bool> active,
    const std::optional<std::string>& quality, const std::optional<std::string>& event_id,
    const std::optional<std::string>& event_title, std::optional<bool> file_originals,
    std::optional<std::uint64_t> add_uploaded, std::optional<bool> touch_sync);
[[nodiscard]] std::expected<void, std::string> remove_link(AppHandle& app, const std::string& id);

}  // namespace kestrune::links
