/*
 * Stores the folder links as a pretty-printed JSON array in "folders.json" in the app config
 * folder. `parse_store` rejects the whole file if any record fails `read_link`, and `to_json` with
 * `encode_store` writes records back in a form `read_link` accepts. `load_from` reads leniently
 * for listing. `load_for_change` tells a missing store from an unreadable one, so that
 * `save_change` can keep an unreadable file under a second name before replacing it. Callers
 * changing links hold `store_mutex` from `load_for_change` through `save_change`.
 */
#include "folders/links.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "util/atomic_save.h"
#include "util/clock.h"
#include "util/dirs.h"
#include "util/os_error.h"
#include "util/quality_tier.h"
#include "util/read_file.h"
#include "util/sha256.h"

namespace kestrune::links {
namespace {

constexpr const char* kStoreName = "folders.json";
constexpr const char* kTempName = "folders.json.tmp";

// Reads one stored record; nothing when a required key is missing or any value is ill-typed.
std::optional<FolderLink> read_link(const util::OrderedJson& object) {
  if (!object.is_object()) return std::nullopt;
  FolderLink link;
  // A missing optional key leaves the field as `FolderLink` sets it; a value of the wrong type
  // fails the whole record.
  auto text = [&](const char* key, std::string& out, bool required) {
    auto it = object.find(key);
    if (it == object.end()) return !required;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  // A missing flag keeps the default, while a non-boolean value fails the record.
  auto flag = [&](const char* key, bool& out) {
    auto it = object.find(key);
    if (it == object.end()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  if (!text("id", link.id, true) || !text("path", link.path, true) ||
      !text("event_id", link.event_id, true) || !text("event_title", link.event_title, false) ||
      !text("quality", link.quality, false) || !flag("active", link.active) ||
      !flag("file_originals", link.file_originals)) {
    return std::nullopt;
  }
  if (auto it = object.find("uploaded"); it != object.end()) {
    // A negative or fractional count is refused rather than cut to fit.
    if (!it->is_number_unsigned()) return std::nullopt;
    link.uploaded = it->get<std::uint64_t>();
  }
  // Null counts as absent, matching the null that `to_json` writes when there is no sync time.
  if (auto it = object.find("last_sync_ms"); it != object.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) return std::nullopt;
    link.last_sync_ms = it->get<std::uint64_t>();
  }
  if (auto it = object.find("bookmark"); it != object.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    link.bookmark = it->get<std::string>();
  }
  return link;
}

}  // namespace

// An empty array gives an empty list, not nothing, which keeps "no links" apart from "bad file".
std::optional<std::vector<FolderLink>> parse_store(std::string_view text) {
  auto parsed = util::parse_strict(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<FolderLink> out;
  out.reserve(parsed->size());
  for (const auto& item : *parsed) {
    auto link = read_link(item);
    if (!link) return std::nullopt;
    out.push_back(std::move(*link));
  }
  return out;
}

void to_json(util::OrderedJson& j, const FolderLink& link) {
  j = util::OrderedJson::object();
  j["id"] = link.id;
  j["path"] = link.path;
  j["event_id"] = link.event_id;
  j["event_title"] = link.event_title;
  j["quality"] = link.quality;
  j["active"] = link.active;
  j["file_originals"] = link.file_originals;
  j["uploaded"] = link.uploaded;
  // Writes null when there is no sync time, and leaves `bookmark` out entirely when it is unset;
  // both read back as absent.
  j["last_sync_ms"] = link.last_sync_ms ? util::OrderedJson(*link.last_sync_ms) : nullptr;
  if (link.bookmark) j["bookmark"] = *link.bookmark;
}

// Creates the config folder as well as naming it, so every later save and ledger write has a
// folder to write into.
std::expected<std::filesystem::path, std::string> config_dir(const AppHandle& app) {
  auto dir = app.app_config_dir();
  if (!dir) return std::unexpected(fmt::format("config dir: {}", dir.error()));
  if (auto made = util::make_dirs(*dir); !made)
    return std::unexpected(util::os_error(made.error()));
  return *dir;
}

// Missing or malformed text reads as no links; this path takes no lock.
std::vector<FolderLink> load_from(const std::filesystem::path& dir) {
  auto text = util::read_file(dir / kStoreName);
  if (!text) return {};
  return parse_store(*text).value_or(std::vector<FolderLink>{});
}

StoreForChange load_for_change(const std::filesystem::path& dir) {
  const auto store = dir / kStoreName;
  std::error_code ec;
  // A missing store is an ordinary empty list, not an unreadable one, so the first save writes it
  // plainly.
  if (!std::filesystem::exists(std::filesystem::symlink_status(store, ec))) return {};
  if (auto text = util::read_file(store)) {
    if (auto parsed = parse_store(*text)) return {.links = std::move(*parsed)};
  }
  // The file exists but cannot be read or parsed, so `save_change` must keep it before writing
  // over it.
  return {.links = {}, .unreadable = true};
}

std::expected<void, std::string> save_change(const std::filesystem::path& dir,
                                             const StoreForChange& store) {
  // Readable stores are saved directly, with nothing kept aside.
  if (!store.unreadable) return save_to(dir, store.links);
  const auto current = dir / kStoreName;
  // The aside name carries the current millisecond time, so successive saves of unreadable files
  // use different names.
  const auto aside = dir / fmt::format("folders.json.unreadable-{}", util::now_ms());
  // A second name for the old file keeps it whole while the save replaces "folders.json", and
  // is simply dropped again when the save fails. Where hard links are not to be had, the file
  // is moved aside instead (and moved back on failure); an existing name is never replaced.
  const bool linked = ::link(current.c_str(), aside.c_str()) == 0;
  // EEXIST means the aside name is already taken, and the save stops without moving anything.
  // Other failures of `link` fall back to a rename.
  if (!linked && (errno == EEXIST || ::rename(current.c_str(), aside.c_str()) != 0)) {
    return std::unexpected(fmt::format("commit links: {}", util::os_error(errno)));
  }
  // Only after the old file is kept under the aside name is "folders.json" replaced.
  auto saved = save_to(dir, store.links);
  if (!saved) {
    if (linked) {
      (void)::unlink(aside.c_str());
    } else {
      (void)::rename(aside.c_str(), current.c_str());
    }
  }
  return saved;
}

std::string encode_store(const std::vector<FolderLink>& links) {
  util::OrderedJson array = util::OrderedJson::array();
  for (const auto& link : links) array.push_back(link);
  return util::dump_pretty(array);
}

std::expected<void, std::string> save_to(const std::filesystem::path& dir,
                                         const std::vector<FolderLink>& links) {
  // The folder is made before writing, because the temporary file goes next to the store.
  if (auto made = util::make_dirs(dir); !made) return std::unexpected(util::os_error(made.error()));
  std::string bytes;
  // An exception during encoding comes back as an error text.
  try {
    bytes = encode_store(links);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("encode links: {}", e.what()));
  }
  return util::atomic_save(dir / kStoreName, dir / kTempName, bytes, "commit links");
}

// Turns backslashes into "/" and drops trailing slashes, leaving "/" when nothing remains.
// Examples: "C:\p\a\" gives "C:/p/a", and "///" or "" gives "/".
std::string normalize(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (out.empty()) return "/";
  return out;
}

std::string link_id(std::string_view path) {
  // The first 12 hex characters of the hash of the normalized path, so "/p/a/" and "/p/a" share
  // one id.
  return util::sha256_hex(normalize(path)).substr(0, 12);
}

std::string normalize_quality(std::string_view text) {
  // Runs the text through `parse_tier` and back, so the stored value is always one that `tier_id`
  // returns.
  return std::string(quality::tier_id(quality::parse_tier(text)));
}

std::mutex& store_mutex() {
  // A function-local static: one mutex for the whole process, made on first call.
  static std::mutex mutex;
  return mutex;
}

// Reads without taking `store_mutex`, and a bad store lists as empty.
std::expected<std::vector<FolderLink>, std::string> list_links(AppHandle& app) {
  auto dir = config_dir(app);
  if (!dir) return std::unexpected(dir.error());
  return load_from(*dir);
}

}  // namespace kestrune::links
