// Properties of the rename journal's reader that must hold for any file text; shared by the
// libFuzzer target and the test that replays its corpus.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "filetools/rename_journal.h"
#include "fuzz/json_facts.h"
#include "util/json.h"

namespace kestrune::fuzz {

namespace detail {

inline bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The journal's rules written against a general JSON tree. The current form: an object with
// "folder" (absolute text), "phase" ("stage" or "finalize") and "entries", each an object with
// "from" and "to" (names), "size", "mtime_sec" (a 64-bit integer) and "mtime_nsec" (below 10^9).
// The earlier form, without "folder": entries with "from", "to" and "temp" (paths in the folder
// of the first "from", "temp" the entry's temporary name) and "dev" and "ino".
inline std::optional<rename::Journal> reference_journal(std::string_view text) {
  const auto tree = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (tree.is_discarded() || !tree.is_object() || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  if (!tree.contains("entries") || !tree["entries"].is_array()) return std::nullopt;
  rename::Journal out;
  auto text_at = [](const nlohmann::json& o, const char* key) -> std::optional<std::string> {
    if (!o.contains(key) || !o[key].is_string()) return std::nullopt;
    return o[key].get<std::string>();
  };
  if (tree.contains("folder")) {
    const auto folder = text_at(tree, "folder");
    const auto phase = text_at(tree, "phase");
    if (!folder || folder->empty() || folder->front() != '/' ||
        folder->find('\0') != std::string::npos || !phase) {
      return std::nullopt;
    }
    if (*phase != "stage" && *phase != "finalize") return std::nullopt;
    out.folder = *folder;
    out.phase = *phase == "stage" ? rename::Phase::stage : rename::Phase::finalize;
    for (const auto& e : tree["entries"]) {
      if (!e.is_object()) return std::nullopt;
      const auto from = text_at(e, "from");
      const auto to = text_at(e, "to");
      if (!from || !to || !plain_name(*from) || !plain_name(*to)) return std::nullopt;
      if (!e.contains("size") || !e["size"].is_number_unsigned()) return std::nullopt;
      if (!e.contains("mtime_sec") || !e["mtime_sec"].is_number_integer()) return std::nullopt;
      if (!e.contains("mtime_nsec") || !e["mtime_nsec"].is_number_unsigned()) return std::nullopt;
      if (e["mtime_sec"].is_number_unsigned() &&
          e["mtime_sec"].get<std::uint64_t>() >
              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      if (e["mtime_nsec"].get<std::uint64_t>() >= 1'000'000'000) return std::nullopt;
      rename::JournalEntry entry{*from, *to, {}};
      entry.identity.size = e["size"].get<std::uint64_t>();
      entry.identity.mtime_sec = e["mtime_sec"].get<std::int64_t>();
      entry.identity.mtime_nsec = e["mtime_nsec"].get<std::int64_t>();
      out.entries.push_back(std::move(entry));
    }
    return out;
  }
  out.phase = rename::Phase::earlier;
  std::optional<std::string> folder;
  for (const auto& e : tree["entries"]) {
    if (!e.is_object()) return std::nullopt;
    const auto from = text_at(e, "from");
    const auto to = text_at(e, "to");
    const auto temp = text_at(e, "temp");
    if (!from || !to || !temp) return std::nullopt;
    if (!e.contains("dev") || !e["dev"].is_number_unsigned() || !e.contains("ino") ||
        !e["ino"].is_number_unsigned()) {
      return std::nullopt;
    }
    const auto from_slash = from->rfind('/');
    const auto to_slash = to->rfind('/');
    if (from_slash == std::string::npos || to_slash == std::string::npos) return std::nullopt;
    if (!folder) folder = from->substr(0, from_slash);
    if (from->substr(0, from_slash) != *folder || to->substr(0, to_slash) != *folder) {
      return std::nullopt;
    }
    rename::JournalEntry entry{from->substr(from_slash + 1), to->substr(to_slash + 1), {}};
    if (!plain_name(entry.from) || !plain_name(entry.to)) return std::nullopt;
    if (*temp != fmt::format("{}/{}.krune_tmp_{}", *folder, entry.to, out.entries.size())) {
      return std::nullopt;
    }
    entry.identity.device = static_cast<dev_t>(e["dev"].get<std::uint64_t>());
    entry.identity.inode = static_cast<ino_t>(e["ino"].get<std::uint64_t>());
    out.entries.push_back(std::move(entry));
  }
  out.folder = folder && !folder->empty() ? *folder : "/";
  if (out.folder.front() != '/' || out.folder.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

}  // namespace detail

// The first property that fails for `input`, or none.
inline std::optional<std::string> check_rename_journal(std::string_view input) {
  const auto parsed = rename::parse_journal(input);
  const JsonFacts facts = json_facts(input);

  if (parsed) {
    if (!facts.is_json) return "accepted a text that is not JSON";
    if (!facts.duplicate_depths.empty()) return "accepted an object that names a key twice";
    if (facts.max_depth > util::kMaxDepth) return "accepted nesting deeper than the limit";
    // Nothing a journal names lies outside its one folder.
    if (parsed->folder.empty() || parsed->folder.front() != '/' ||
        parsed->folder.find('\0') != std::string::npos) {
      return "accepted a folder that is not an absolute path";
    }
    for (const auto& e : parsed->entries) {
      if (!detail::plain_name(e.from) || !detail::plain_name(e.to)) {
        return "accepted a name that is not one name in the folder";
      }
    }
    if (parsed->phase != rename::Phase::earlier) {
      // What the writer makes of it reads back as the same journal, and is plain JSON.
      const std::string encoded = rename::encode_journal(*parsed);
      const auto again = rename::parse_journal(encoded);
      if (!again) return "the encoded journal does not read back";
      if (*again != *parsed) return "the encoded journal reads back as another journal";
      const JsonFacts encoded_facts = json_facts(encoded);
      if (!encoded_facts.is_json || !encoded_facts.duplicate_depths.empty()) {
        return "the encoded journal is not plain JSON";
      }
    }
  }

  // Where the text is JSON with no repeated key and nests no deeper than the readers' limit, the
  // reader agrees with the rules applied to a general parser's tree.
  if (facts.is_json && facts.duplicate_depths.empty() && facts.max_depth <= util::kMaxDepth) {
    if (parsed != detail::reference_journal(input)) return "disagrees with a general JSON parser";
  }
  return std::nullopt;
}

}  // namespace kestrune::fuzz
