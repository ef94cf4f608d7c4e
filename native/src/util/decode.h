// Typed decoding of command arguments from JSON, with the texts the page sees when an argument
// is missing or ill-typed. The command table and the window's own facilities both decode here.
// Records that travel as arguments (UpFile, RenamePlan, LedgerRow) give their own `decode(const
// util::Json&, Tag<T>)` beside the record, found by argument-dependent lookup.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

// "invalid args `{key}` for command `{command}`: {inner}": how an argument's failure reaches the
// page.
[[nodiscard]] std::string invalid_args(std::string_view key, std::string_view command,
                                       std::string_view inner);

// invalid_args with the inner text "command {command} missing required key {key}".
[[nodiscard]] std::string missing_key(std::string_view key, std::string_view command);

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The argument `key` of the call `command` (whose arguments should be an object): a missing key
// fails with missing_key; an optional T reads a missing key or a null as nothing; a value that
// does not decode fails with invalid_args around the decoder's text.
template <typename T>
std::expected<T, std::string> argument(const util::Json& args, std::string_view key,
                                       std::string_view command) {
  const bool present = args.is_object() && args.contains(key);
  if constexpr (IsOptional<T>::value) {
    if (!present || args.at(key).is_null()) return T{};
    auto value = decode(args.at(key), Tag<typename T::value_type>{});
    if (!value) return std::unexpected(invalid_args(key, command, value.error()));
    return T(std::move(*value));
  } else {
    if (!present) return std::unexpected(missing_key(key, command));
    auto value = decode(args.at(key), Tag<T>{});
    if (!value) return std::unexpected(invalid_args(key, command, value.error()));
    return std::move(*value);
  }
}

}  // namespace kestrune::decoding
