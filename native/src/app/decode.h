// Typed decoding of command arguments from JSON, with the texts the page sees when an argument
// is ill-typed. Records that travel as arguments (UpFile, RenamePlan, LedgerRow) give their own
// `decode(const util::Json&, Tag<T>)` beside the record, found by argument-dependent lookup.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace kestrune::decoding {

template <typename T>
struct Tag {};

// "string \"abc\"", "integer `-1`", "floating point `2.5`", "boolean `true`", "null",
// "sequence", "map": how a mismatching value is named in the failure text.
[[nodiscard]] std::string describe(const util::Json& value);

// "invalid type: {describe(value)}, expected {expected}".
[[nodiscard]] std::string invalid_type(const util::Json& value, std::string_view expected);

[[nodiscard]] std::expected<std::string, std::string> decode(const util::Json& v, Tag<std::string>);
[[nodiscard]] std::expected<bool, std::string> decode(const util::Json& v, Tag<bool>);
[[nodiscard]] std::expected<std::uint32_t, std::string> decode(const util::Json& v,
                                                               Tag<std::uint32_t>);
[[nodiscard]] std::expected<std::uint64_t, std::string> decode(const util::Json& v,
                                                               Tag<std::uint64_t>);

// A list fails whole when one item fails.
template <typename T>
std::expected<std::vector<T>, std::string> decode(const util::Json& v, Tag<std::vector<T>>) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto one = decode(item, Tag<T>{});
    if (!one) return std::unexpected(std::move(one.error()));
    out.push_back(std::move(*one));
  }
  return out;
}

// A field of a record argument: a missing key fails with "missing field `{key}`".
template <typename T>
std::expected<T, std::string> field(const util::Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  return decode(*it, Tag<T>{});
}

// An optional field of a record argument: missing or null reads as nothing.
template <typename T>
std::expected<std::optional<T>, std::string> optional_field(const util::Json& object,
                                                            std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<T>{};
  auto value = decode(*it, Tag<T>{});
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<T>(std::move(*value));
}

}  // namespace kestrune::decoding
