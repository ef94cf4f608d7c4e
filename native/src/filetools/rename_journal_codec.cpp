// The journal's text: reading both forms, writing the current one, and the journal folder's
// names. No file system here, so the fuzz target builds it alone.
#include <fmt/format.h>

#include <charconv>
#include <climits>
#include <limits>

#include "filetools/rename_journal.h"
#include "util/json.h"
#include "util/open.h"

namespace kestrune::rename {
namespace {

using util::OrderedJson;

// Turns journal text into a Journal and back, and reads the names of files in the journal folder,
// all without touching the file system. parse_journal reads strictly, then picks the current form
// when the root has a "folder" key and the earlier form otherwise. Both forms read fields through
// small typed getters that turn a missing or wrongly typed key into nothing, and one bad field
// refuses the whole journal. Either form keeps only plain names for `from` and `to`, so a parsed
// journal names nothing outside its folder. encode_journal writes only the current form.
constexpr std::string_view kPhaseStage = "stage";
constexpr std::string_view kPhaseFinalize = "finalize";
constexpr std::string_view kJournalEnd = ".json";
constexpr std::string_view kTempEnd = ".tmp";

// Returns null for an absent key, so each getter below can refuse a missing key and a wrongly
// typed one alike.
const OrderedJson* member(const OrderedJson& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const OrderedJson& object, std::string_view key) {
  const OrderedJson* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::uint64_t> unsigned_of(const OrderedJson& object, std::string_view key) {
  const OrderedJson* value = member(object, key);
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

// is_number_integer also holds for unsigned values, so a value such as 2^63, above INT64_MAX, is
// refused here rather than wrapped to a negative time.
std::optional<std::int64_t> signed_of(const OrderedJson& object, std::string_view key) {
  const OrderedJson* value = member(object, key);
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned() &&
      value->get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return value->get<std::int64_t>();
}

std::optional<JournalEntry> current_entry(const OrderedJson& e) {
  if (!e.is_object()) return std::nullopt;
  auto from = text_of(e, "from");
  auto to = text_of(e, "to");
  const auto size = unsigned_of(e, "size");
  const auto sec = signed_of(e, "mtime_sec");
  // The nanoseconds must stay below one second: 999999999 passes and 1000000000 refuses the entry.
  const auto nsec = unsigned_of(e, "mtime_nsec");
  if (!from || !to || !size || !sec || !nsec || *nsec >= 1'000'000'000 || !is_plain_name(*from) ||
      !is_plain_name(*to)) {
    return std::nullopt;
  }
  // Device and inode stay at their defaults here, since a current-form journal is compared by
  // stamp alone.
  JournalEntry entry{std::move(*from), std::move(*to), {}};
  entry.identity.size = *size;
  entry.identity.mtime_sec = *sec;
  entry.identity.mtime_nsec = static_cast<std::int64_t>(*nsec);
  return entry;
}

std::optional<Journal> current_form(const OrderedJson& root, const OrderedJson& entries) {
  Journal journal;
  auto folder = text_of(root, "folder");
  const auto phase = text_of(root, "phase");
  // The folder must be absolute and free of NUL, and the phase must be one of the two texts; any
  // other phase, "earlier" included, refuses the journal.
  if (!folder || !folder->starts_with('/') || util::has_nul(*folder) || !phase) return std::nullopt;
  journal.folder = std::move(*folder);
  if (*phase == kPhaseStage) {
    journal.phase = Phase::stage;
  } else if (*phase == kPhaseFinalize) {
    journal.phase = Phase::finalize;
  } else {
    return std::nullopt;
  }
  // No entry is skipped: one bad entry makes the whole journal nothing.
  for (const OrderedJson& e : entries) {
    auto entry = current_entry(e);
    if (!entry) return std::nullopt;
    journal.entries.push_back(std::move(*entry));
  }
  return journal;
}

// Full paths of the earlier form: the folder is the text before the last "/" of the first
// `from`, and every path must be that folder, "/" and a plain name.
std::optional<Journal> earlier_form(const OrderedJson& entries) {
  // The folder starts as "/" and stays so when the entries are the root's or there are none; an
  // empty array gives a journal of "/" with no entries.
  Journal journal{std::string(1, '/'), Phase::earlier, {}};
  std::optional<std::string> folder;
  auto name_in_folder = [&](const std::string& path) -> std::optional<std::string> {
    const auto split = split_plan_path(path);
    if (!split) return std::nullopt;
    // The first path read fixes the folder; every later `from` and `to` must have the same folder
    // text, compared as written.
    if (!folder) folder = std::string(split->folder);
    if (split->folder != *folder || !is_plain_name(split->name)) return std::nullopt;
    return std::string(split->name);
  };
  for (const OrderedJson& e : entries) {
    if (!e.is_object()) return std::nullopt;
    const auto from = text_of(e, "from");
    const auto to = text_of(e, "to");
    const auto temp = text_of(e, "temp");
    const auto dev = unsigned_of(e, "dev");
    const auto ino = unsigned_of(e, "ino");
    if (!from || !to || !temp || !dev || !ino) return std::nullopt;
    auto from_name = name_in_folder(*from);
    auto to_name = name_in_folder(*to);
    if (!from_name || !to_name) return std::nullopt;
    JournalEntry entry{std::move(*from_name), std::move(*to_name), {}};
    entry.identity.device = static_cast<dev_t>(*dev);
    entry.identity.inode = static_cast<ino_t>(*ino);
    // `temp` must equal the folder, "/" and the temporary name for this entry's position. For
    // example, entry 0 of "/x" going to "/x/b.JPG" needs temp "/x/b.JPG.krune_tmp_0".
    if (*temp != fmt::format("{}/{}", *folder, temporary_name(entry, journal.entries.size()))) {
      return std::nullopt;
    }
    journal.entries.push_back(std::move(entry));
  }
  // The root's entries are "/{name}": the text before the slash is empty.
  if (folder && !folder->empty()) journal.folder = std::move(*folder);
  if (!journal.folder.starts_with('/') || util::has_nul(journal.folder)) return std::nullopt;
  return journal;
}

}  // namespace

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         !util::has_nul(name);
}

// "/x" splits into an empty folder and "x"; "/a/b/" gives an empty name, which is_plain_name later
// refuses.
std::optional<PlanPath> split_plan_path(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return PlanPath{path.substr(0, slash), path.substr(slash + 1)};
}

std::string temporary_name(const JournalEntry& entry, std::size_t index) {
  return fmt::format("{}{}{}", entry.to, kStagingMark, index);
}

// A root without "folder" is read as the earlier form even when it carries a "phase".
std::optional<Journal> parse_journal(std::string_view text) {
  const auto root = util::parse_strict(text);
  if (!root || !root->is_object()) return std::nullopt;
  const OrderedJson* entries = member(*root, "entries");
  if (entries == nullptr || !entries->is_array()) return std::nullopt;
  if (root->contains("folder")) return current_form(*root, *entries);
  return earlier_form(*entries);
}

std::string encode_journal(const Journal& journal) {
  OrderedJson entries = OrderedJson::array();
  for (const JournalEntry& e : journal.entries) {
    entries.push_back(OrderedJson{{"from", e.from},
                                  {"to", e.to},
                                  {"size", e.identity.size},
                                  {"mtime_sec", e.identity.mtime_sec},
                                  {"mtime_nsec", e.identity.mtime_nsec}});
  }
  // Any phase other than finalize is written as "stage".
  const std::string_view phase = journal.phase == Phase::finalize ? kPhaseFinalize : kPhaseStage;
  return util::dump_compact(
      OrderedJson{{"folder", journal.folder}, {"phase", phase}, {"entries", std::move(entries)}});
}

// ".tmp" is stripped first, so "12-3.json.tmp" is a temporary journal of process 12, while
// "12-3.json.unusable" fails the ".json" ending and is nothing.
std::optional<JournalName> parse_journal_name(std::string_view name) {
  JournalName out;
  if (name.ends_with(kTempEnd)) {
    out.temporary = true;
    name.remove_suffix(kTempEnd.size());
  }
  if (!name.ends_with(kJournalEnd)) return std::nullopt;
  name.remove_suffix(kJournalEnd.size());
  const auto dash = name.find('-');
  // Both sides of the first dash must be non-empty; a name with a second dash fails the digit test
  // on its count.
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == name.size()) return std::nullopt;
  auto digits = [](std::string_view t) {
    return t.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // The digit test refuses signs and spaces that from_chars alone would not catch.
  if (!digits(name.substr(0, dash)) || !digits(name.substr(dash + 1))) return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  // from_chars fails on a pid too large for pid_t, and a pid of 0 is refused.
  if (ec != std::errc() || end != name.data() + dash || pid <= 0) return std::nullopt;
  out.owner = pid;
  return out;
}

}  // namespace kestrune::rename
