// JSON helpers shared by every reader of outside bytes and every writer of records.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::util {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The deepest nesting of arrays and objects that any reader accepts; the outermost container
// is level 1. Every document this system reads or writes nests a handful of levels. Copying,
// printing and reading a value recurse once per level, so a hostile reply, store or argument
// nested tens of thousands deep would overflow the stack: the readers refuse it as unreadable
// input before any of that happens. The ledger's own reader keeps the same limit.
inline constexpr std::size_t kMaxDepth = 128;

// The failure of a command or bridge call whose arguments nest deeper than kMaxDepth.
inline constexpr std::string_view kArgumentsTooDeep = "the arguments nest deeper than 128 levels";

enum class ParseFault {
  not_json,  // not exactly one JSON value, or a NUL byte in the text
  too_deep,  // JSON, but nested deeper than kMaxDepth
};

// Parses one JSON document: the whole text, white space around it allowed. Nothing below
// kMaxDepth is built, and the parse itself does not recurse. Never throws.
[[nodiscard]] std::expected<Json, ParseFault> parse_bounded(std::string_view text);
[[nodiscard]] std::expected<OrderedJson, ParseFault> parse_bounded_ordered(std::string_view text);

// As parse_bounded_ordered, and also refuses an object that names a key twice. Returns nothing
// on any fault; never throws.
[[nodiscard]] std::optional<OrderedJson> parse_strict(std::string_view text);

// Compact serialisation; invalid UTF-8 in a text (a file name from disk) is replaced with
// U+FFFD rather than failing. Never throws.
[[nodiscard]] std::string dump_compact(const OrderedJson& value);

// Pretty serialisation with two-space indents and no final line break.
[[nodiscard]] std::string dump_pretty(const OrderedJson& value);

}  // namespace kestrune::util
