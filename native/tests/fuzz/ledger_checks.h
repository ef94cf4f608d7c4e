// Properties of the ledger file reader that must hold for any file text; shared by the
// libFuzzer target and the test that replays its corpus.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "folders/ledger.h"
#include "fuzz/json_facts.h"
#include "util/json.h"

namespace kestrune::fuzz {

namespace detail {

// The ledger's rules written against a general JSON tree: one object whose every member is an
// object with "size" and "mtime_ms" as non-negative integers and "status" as text.
inline std::optional<ledger::Ledger> reference_ledger(std::string_view text) {
  const auto tree = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (tree.is_discarded() || !tree.is_object()) return std::nullopt;
  ledger::Ledger out;
  for (const auto& [rel_path, value] : tree.items()) {
    if (!value.is_object()) return std::nullopt;
    const auto size = value.find("size");
    const auto mtime = value.find("mtime_ms");
    const auto status = value.find("status");
    if (size == value.end() || mtime == value.end() || status == value.end() ||
        !size->is_number_unsigned() || !mtime->is_number_unsigned() || !status->is_string()) {
      return std::nullopt;
    }
    out[rel_path] = {size->get<std::uint64_t>(), mtime->get<std::uint64_t>(),
                     status->get<std::string>()};
  }
  return out;
}

}  // namespace detail

// The first property that fails for `input`, or none.
inline std::optional<std::string> check_ledger(std::string_view input) {
  const auto parsed = ledger::parse_ledger(input);
  const JsonFacts facts = json_facts(input);

  if (parsed) {
    if (!facts.is_json) return "accepted a text that is not JSON";
    if (facts.starts_with_bom) return "accepted a leading byte-order mark";
    if (facts.duplicate_at(2)) return "accepted an entry that names a member twice";
    if (facts.max_depth > util::kMaxDepth) return "accepted nesting deeper than the limit";
    // The writer's text of the ledger reads back as the same ledger, and is plain JSON.
    const std::string encoded = ledger::encode_ledger(*parsed);
    const auto again = ledger::parse_ledger(encoded);
    if (!again) return "the encoded ledger does not read back";
    if (*again != *parsed) return "the encoded ledger reads back as another ledger";
    const JsonFacts encoded_facts = json_facts(encoded);
    if (!encoded_facts.is_json || !encoded_facts.duplicate_depths.empty()) {
      return "the encoded ledger is not plain JSON";
    }
  }

  // Where the text is JSON with no repeated key in the ledger or its entries and nests no deeper
  // than the readers' limit, the reader agrees with the rules applied to a general parser's
  // tree. (A tree keeps only the last of a repeated `rel_path`, so it cannot see a bad entry
  // before it; and a general parser has no depth limit.)
  if (facts.is_json && !facts.starts_with_bom && !facts.duplicate_at(1) && !facts.duplicate_at(2) &&
      facts.max_depth <= util::kMaxDepth) {
    if (parsed != detail::reference_ledger(input)) return "disagrees with a general JSON parser";
  }
  return std::nullopt;
}

}  // namespace kestrune::fuzz
