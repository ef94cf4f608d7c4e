// Properties of the link store reader that must hold for any file text; shared by the libFuzzer
// target and the test that replays its corpus.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "folders/links.h"
#include "fuzz/json_facts.h"
#include "util/json.h"

namespace kestrune::fuzz {

namespace detail {

// The store's rules written against a general JSON tree: an array of objects with "id", "path"
// and "event_id" as text; "event_title" and "quality" text, "active" and "file_originals"
// true/false, "uploaded" a non-negative integer, "last_sync_ms" and "bookmark" null or of their
// type, each when present; other keys ignored.
inline std::optional<std::vector<links::FolderLink>> reference_store(std::string_view text) {
  const auto tree = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (tree.is_discarded() || !tree.is_array() || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<links::FolderLink> out;
  for (const auto& item : tree) {
    if (!item.is_object()) return std::nullopt;
    links::FolderLink link;
    bool ok = true;
    auto text_of = [&](const char* key, std::string& to, bool required) {
      if (!item.contains(key)) {
        ok = ok && !required;
      } else if (item[key].is_string()) {
        to = item[key].get<std::string>();
      } else {
        ok = false;
      }
    };
    auto flag_of = [&](const char* key, bool& to) {
      if (!item.contains(key)) return;
      if (item[key].is_boolean()) {
        to = item[key].get<bool>();
      } else {
        ok = false;
      }
    };
    text_of("id", link.id, true);
    text_of("path", link.path, true);
    text_of("event_id", link.event_id, true);
    text_of("event_title", link.event_title, false);
    text_of("quality", link.quality, false);
    flag_of("active", link.active);
    flag_of("file_originals", link.file_originals);
    if (item.contains("uploaded")) {
      if (!item["uploaded"].is_number_unsigned()) return std::nullopt;
      link.uploaded = item["uploaded"].get<std::uint64_t>();
    }
    if (item.contains("last_sync_ms") && !item["last_sync_ms"].is_null()) {
      if (!item["last_sync_ms"].is_number_unsigned()) return std::nullopt;
      link.last_sync_ms = item["last_sync_ms"].get<std::uint64_t>();
    }
    if (item.contains("bookmark") && !item["bookmark"].is_null()) {
      if (!item["bookmark"].is_string()) return std::nullopt;
      link.bookmark = item["bookmark"].get<std::string>();
    }
    if (!ok) return std::nullopt;
    out.push_back(std::move(link));
  }
  return out;
}

}  // namespace detail

// The first property that fails for `input`, or none.
inline std::optional<std::string> check_link_store(std::string_view input) {
  const auto parsed = links::parse_store(input);
  const JsonFacts facts = json_facts(input);

  if (parsed) {
    if (!facts.is_json) return "accepted a text that is not JSON";
    if (!facts.duplicate_depths.empty()) return "accepted an object that names a key twice";
    if (facts.max_depth > util::kMaxDepth) return "accepted nesting deeper than the limit";
    // What the writer makes of the links reads back as the same links, and is a fixed point.
    const std::string encoded = links::encode_store(*parsed);
    const auto again = links::parse_store(encoded);
    if (!again) return "the encoded store does not read back";
    if (*again != *parsed) return "the encoded store reads back as other links";
    if (links::encode_store(*again) != encoded) return "encoding is not stable";
  }

  // Where the text is JSON with no repeated key and nests no deeper than the readers' limit, the
  // reader agrees with the rules applied to a general parser's tree.
  if (facts.is_json && facts.duplicate_depths.empty() && facts.max_depth <= util::kMaxDepth) {
    if (parsed != detail::reference_store(input)) return "disagrees with a general JSON parser";
  }
  return std::nullopt;
}

}  // namespace kestrune::fuzz
