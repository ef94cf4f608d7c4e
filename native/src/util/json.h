// JSON helpers shared by every reader of outside bytes and every writer of records.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::util {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses one JSON document strictly: the whole text (trailing whitespace only), valid UTF-8,
// and no object that names a key twice. Returns nothing on any fault; never throws.
[[nodiscard]] std::optional<OrderedJson> parse_strict(std::string_view text);

// Compact serialisation; invalid UTF-8 in a text (a file name from disk) is replaced with
// U+FFFD rather than failing. Never throws.
[[nodiscard]] std::string dump_compact(const OrderedJson& value);

// Pretty serialisation with two-space indents and no final line break.
[[nodiscard]] std::string dump_pretty(const OrderedJson& value);

}  // namespace kestrune::util
