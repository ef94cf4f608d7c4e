// Per-link ledgers of finished files, and the folder scan against them.
//
// A ledger is "<config>/ledger/<link id>.json": one compact JSON object from `rel_path` to
// {"size","mtime_ms","status"}. Reads take no lock and are lenient (any fault reads as empty);
// every change of one ledger (`ledger_mark`, `ledger_reset`, `remove_ledger`) runs under that
// link id's own mutex, so overlapping changes keep every row. Saves replace the file by a
// rename, so a reader or a killed writer never leaves or sees a partial ledger.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/app_handle.h"
#include "util/decode.h"
#include "util/json.h"

namespace kestrune::ledger {

// A file that a scan offers for sending.
struct Pending {
  std::string path;
  std::string rel_path;
  std::uint64_t size = 0;
  std::uint64_t mtime_ms = 0;
  bool retry = false;

  bool operator==(const Pending&) const = default;
};
void to_json(util::OrderedJson& j, const Pending& p);

// One row of `ledger_mark`: [rel_path, size, mtime_ms, status].
struct LedgerRow {
  std::string rel_path;
  std::uint64_t size = 0;
  std::uint64_t mtime_ms = 0;
  std::string status;
};
// Exactly four items of the right types; anything else fails.
[[nodiscard]] std::expected<LedgerRow, std::string> decode(const util::Json& v,
                                                           decoding::Tag<LedgerRow>);

// One ledger entry; `status` is stored as given ("uploaded", "duplicate", "error", ...).
struct Entry {
  std::uint64_t size = 0;
  std::uint64_t mtime_ms = 0;
  std::string status;

  bool operator==(const Entry&) const = default;
};

// The ledger of one link, keyed by `rel_path`.
using Ledger = std::unordered_map<std::string, Entry>;

// Whether a link id names a ledger file: one plain file name, so no "/" (and no NUL byte,
// which the system would cut the name at).
[[nodiscard]] bool names_ledger(std::string_view link_id);

// `ledger_path`: <dir>/ledger/<link id>.json. Only for ids that `names_ledger` accepts.
[[nodiscard]] std::filesystem::path ledger_path(const std::filesystem::path& dir,
                                                std::string_view link_id);

// The ledger file's text for a ledger, compact, members in no fixed order.
[[nodiscard]] std::string encode_ledger(const Ledger& ledger);

// Parses a ledger file's text; nothing when the text breaks any rule (not UTF-8, not one JSON
// object followed only by white space, an entry that is not an object holding "size" and
// "mtime_ms" as non-negative integers and "status" as text, a member repeated inside an
// entry, nesting deeper than `util::kMaxDepth` inside an ignored member). Other members of an
// entry are ignored; a `rel_path` given twice keeps its last value.
[[nodiscard]] std::optional<Ledger> parse_ledger(std::string_view text);

// `ledger::load_from`: the link's ledger; empty when the file is missing, unreadable or
// malformed. Never fails.
[[nodiscard]] Ledger load_from(const std::filesystem::path& dir, std::string_view link_id);

// `ledger::save_to`: writes the whole ledger through "<link id>.json.tmp".
// Failures: "mkdir {}: {}", "encode ledger: {}", "write {}: {}", "commit ledger: {}".
// Callers changing a ledger hold its lock (see `ledger_mark`).
[[nodiscard]] std::expected<void, std::string> save_to(const std::filesystem::path& dir,
                                                       std::string_view link_id,
                                                       const Ledger& ledger);

// Deletes the link's ledger file, waiting for any change of it under way and keeping others
// out meanwhile. A failure, a missing file included, is ignored; an id that names no ledger
// deletes nothing. Used by `remove_link` after it has released the link store's lock: no lock
// is taken while another is held.
void remove_ledger(const std::filesystem::path& dir, std::string_view link_id);

// `ledger::walk`: appends to `out` every non-folder entry below `folder`, depth first in the
// file system's listing order. Symbolic links to folders are followed, but each folder (same
// device and inode) is entered once per walk: a folder reached again, by a second route or by
// a loop back up the tree, is neither entered nor listed again. Folders that cannot be listed
// (a path too long for the system among them) and entries that cannot be read contribute
// nothing. The depth of the tree costs no stack.
void walk(const std::string& folder, std::vector<std::string>& out);

// Whether the ledger records the file under `rel_path` with exactly this size and time and a
// status other than "error": such a file is done and is not offered again.
[[nodiscard]] bool recorded_as_done(const Ledger& ledger, const std::string& rel_path,
                                    std::uint64_t size, std::uint64_t mtime_ms);

// `scan_new`: the photos below `root` that need sending: absent from `ledger` (retry false),
// or marked "error" or differing in size or modification time (retry true). Only regular files
// (symbolic links followed) are offered. Sorted stably by the bytes of `rel_path`.
[[nodiscard]] std::vector<Pending> scan_new(const std::string& root, const Ledger& ledger);

// `scan_folder`: `scan_new` of the link's stored path against its ledger.
// Failures: config dir texts, "no watched folder {link_id}", "folder is not reachable: {path} —
// is the drive plugged in?".
[[nodiscard]] std::expected<std::vector<Pending>, std::string> scan_folder(
    AppHandle& app, const std::string& link_id);

// `ledger_mark`: merges the rows into the link's ledger (a later row for the same `rel_path`
// wins) and saves it; returns the number of entries now in it. Creates the ledger of an id no
// link has. Failures: config dir texts, "no watched folder {link_id}" for an id that names no
// ledger, and the texts of `save_to` (the file keeps its former content).
[[nodiscard]] std::expected<std::uint64_t, std::string> ledger_mark(
    AppHandle& app, const std::string& link_id, const std::vector<LedgerRow>& entries);

// `ledger_reset`: deletes the link's ledger; a failure to delete is ignored.
// Failures: config dir texts, "no watched folder {link_id}" for an id that names no ledger.
[[nodiscard]] std::expected<void, std::string> ledger_reset(AppHandle& app,
                                                            const std::string& link_id);

}  // namespace kestrune::ledger
