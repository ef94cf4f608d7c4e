/*
 * Keeps one ledger file per link id under "<config>/ledger" and changes it only under that id's
 * own mutex. `ledger_mark` takes the lock, loads the ledger, merges the rows and saves it before
 * letting go, so two marks of one link cannot drop each other's rows. `remove_ledger` takes the
 * same lock before deleting, and `ledger_reset` reaches it through `remove_ledger`. `load_from`
 * takes no lock and reads any fault as an empty ledger. `save_to` takes no lock itself, so its
 * callers must hold it.
 */
#include "folders/ledger.h"

#include <fmt/format.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>

#include "folders/links.h"
#include "util/atomic_save.h"
#include "util/dirs.h"
#include "util/os_error.h"
#include "util/read_file.h"

namespace kestrune::ledger {
namespace {

// One mutex per link id, made on first use and kept for the life of the process (one per link
// ever touched: a handful). The map's own lock is held only to find or make an entry.
std::mutex& lock_of(std::string_view link_id) {
  // `std::less<>` lets `find` take the `string_view` directly, without building a `std::string`
  // for each lookup.
  static std::mutex map_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks;
  std::lock_guard guard(map_mutex);
  auto it = locks.find(link_id);
  if (it == locks.end()) {
    // A string key is built only when an id is seen for the first time; no entry is ever erased.
    it = locks.emplace(std::string(link_id), std::make_unique<std::mutex>()).first;
  }
  // The reference outlives `guard`. This is sound only because entries are never removed, so the
  // mutex a caller locks stays where it is.
  return *it->second;
}

// Gives the same text `update_link` uses for an unknown id, so callers see one message for both
// cases.
std::unexpected<std::string> no_ledger(std::string_view link_id) {
  return std::unexpected(fmt::format("no watched folder {}", link_id));
}

std::filesystem::path ledger_dir(const std::filesystem::path& dir) { return dir / "ledger"; }

}  // namespace

// Members are written in this order because `OrderedJson` keeps insertion order.
void to_json(util::OrderedJson& j, const Pending& p) {
  j = util::OrderedJson{{"path", p.path},
                        {"rel_path", p.rel_path},
                        {"size", p.size},
                        {"mtime_ms", p.mtime_ms},
                        {"retry", p.retry}};
}

// Checks the elements in order and returns the first one's error. For example, ["a.jpg", 10, -1,
// "ok"] fails on the third element, and the fourth is never read.
std::expected<LedgerRow, std::string> decode(const util::Json& v, decoding::Tag<LedgerRow>) {
  if (!v.is_array()) return std::unexpected(decoding::invalid_type(v, "a tuple of size 4"));
  if (v.size() != 4) {
    return std::unexpected(fmt::format("invalid length {}, expected a tuple of size 4", v.size()));
  }
  auto rel_path = decoding::decode(v[0], decoding::Tag<std::string>{});
  if (!rel_path) return std::unexpected(rel_path.error());
  auto size = decoding::decode(v[1], decoding::Tag<std::uint64_t>{});
  if (!size) return std::unexpected(size.error());
  auto mtime = decoding::decode(v[2], decoding::Tag<std::uint64_t>{});
  if (!mtime) return std::unexpected(mtime.error());
  auto status = decoding::decode(v[3], decoding::Tag<std::string>{});
  if (!status) return std::unexpected(status.error());
  return LedgerRow{std::move(*rel_path), *size, *mtime, std::move(*status)};
}

bool names_ledger(std::string_view link_id) {
  return link_id.find('/') == std::string_view::npos &&
         link_id.find('\0') == std::string_view::npos;
}

std::filesystem::path ledger_path(const std::filesystem::path& dir, std::string_view link_id) {
  return ledger_dir(dir) / (std::string(link_id) + ".json");
}

// The id is checked before any path is built, so an id with "/" can never reach a file outside the
// ledger folder.
Ledger load_from(const std::filesystem::path& dir, std::string_view link_id) {
  if (!names_ledger(link_id)) return {};
  auto text = util::read_file(ledger_path(dir, link_id));
  if (!text) return {};
  // A text that does not parse gives the same empty ledger as a missing file, and no error reaches
  // the caller.
  return parse_ledger(*text).value_or(Ledger{});
}

std::expected<void, std::string> save_to(const std::filesystem::path& dir, std::string_view link_id,
                                         const Ledger& ledger) {
  if (!names_ledger(link_id)) return no_ledger(link_id);
  // The folder is made first, because the temporary file is written inside it.
  if (auto made = util::make_dirs(ledger_dir(dir)); !made)
    return std::unexpected(util::os_error(made.error()));
  std::string bytes;
  // Encoding is wrapped so that an exception, such as running out of memory on a large ledger,
  // comes back as an error text rather than escaping.
  try {
    bytes = encode_ledger(ledger);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("encode ledger: {}", e.what()));
  }
  const auto target = ledger_path(dir, link_id);
  // The temporary name sits in the same folder as the target, next to "<id>.json".
  const auto temp = ledger_dir(dir) / (std::string(link_id) + ".json.tmp");
  return util::atomic_save(target, temp, bytes, "commit ledger");
}

void remove_ledger(const std::filesystem::path& dir, std::string_view link_id) {
  if (!names_ledger(link_id)) return;
  // Waits for a `ledger_mark` of the same id that is under way, so a delete cannot be undone by a
  // save that finishes after it.
  std::lock_guard lock(lock_of(link_id));
  (void)::unlink(ledger_path(dir, link_id).c_str());
}

std::expected<std::uint64_t, std::string> ledger_mark(AppHandle& app, const std::string& link_id,
                                                      const std::vector<LedgerRow>& entries) {
  if (!names_ledger(link_id)) return no_ledger(link_id);
  auto dir = links::config_dir(app);
  if (!dir) return std::unexpected(dir.error());
  // The lock covers load, merge and save together. Without it, two marks could each load the old
  // file, and the later save would lose the other's rows.
  std::lock_guard lock(lock_of(link_id));
  Ledger ledger = load_from(*dir, link_id);
  // Example: the ledger holds {a}, and the rows are [b size 1, b size 2]. Then b ends with size 2
  // and the result is 2.
  for (const auto& row : entries) {
    ledger.insert_or_assign(row.rel_path, Entry{row.size, row.mtime_ms, row.status});
  }
  // On failure the merged map is dropped, and the file on disk still holds what was loaded.
  if (auto saved = save_to(*dir, link_id, ledger); !saved) return std::unexpected(saved.error());
  return static_cast<std::uint64_t>(ledger.size());
}

std::expected<void, std::string> ledger_reset(AppHandle& app, const std::string& link_id) {
  // The id is checked before the config folder is looked up, so a bad id fails without creating
  // that folder.
  if (!names_ledger(link_id)) return no_ledger(link_id);
  auto dir = links::config_dir(app);
  if (!dir) return std::unexpected(dir.error());
  remove_ledger(*dir, link_id);
  return {};
}

}  // namespace kestrune::ledger
