/*
 * Implements the scalar decoders and the failure texts behind the argument templates. Each decoder
 * checks the JSON kind first and names a mismatch through describe, and both unsigned widths share
 * one range check.
 */
#include "util/decode.h"

#include <limits>

namespace kestrune::decoding {

std::string describe(const util::Json& value) {
  switch (value.type()) {
    case util::Json::value_t::string:
      // The replace handler turns invalid UTF-8 into replacement characters, so naming a bad
      // string cannot itself throw.
      return "string " +
             util::Json(value).dump(-1, ' ', false, util::Json::error_handler_t::replace);
    case util::Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case util::Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case util::Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.get<double>());
    case util::Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case util::Json::value_t::null:
      return "null";
    case util::Json::value_t::array:
      return "sequence";
    case util::Json::value_t::object:
      return "map";
    // Any other kind, such as binary, gets the generic name.
    default:
      return "value";
  }
}

std::string invalid_type(const util::Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::expected<std::string, std::string> decode(const util::Json& v, Tag<std::string>) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

std::expected<bool, std::string> decode(const util::Json& v, Tag<bool>) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

namespace {

template <typename U>
std::expected<U, std::string> decode_unsigned(const util::Json& v, std::string_view name) {
  // JSON built in code may hold a non-negative value as a signed integer.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    const auto n = v.get<std::uint64_t>();
    // E.g. 4294967296 for u32 exceeds its maximum, 4294967295, and fails with that number in the
    // text.
    if (n > std::numeric_limits<U>::max()) {
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, name));
    }
    return static_cast<U>(n);
  }
  if (v.is_number_integer()) {
    return std::unexpected(
        fmt::format("invalid value: integer `{}`, expected {}", v.get<std::int64_t>(), name));
  }
  // Floats, strings, booleans, null, sequences and maps all fall through to the type mismatch.
  return std::unexpected(invalid_type(v, name));
}

}  // namespace

std::expected<std::uint32_t, std::string> decode(const util::Json& v, Tag<std::uint32_t>) {
  return decode_unsigned<std::uint32_t>(v, "u32");
}

std::expected<std::uint64_t, std::string> decode(const util::Json& v, Tag<std::uint64_t>) {
  return decode_unsigned<std::uint64_t>(v, "u64");
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view inner) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, inner);
}

std::string missing_key(std::string_view key, std::string_view command) {
  // The key and the command appear twice: once in the wrapper and once in the inner text.
  return invalid_args(key, command,
                      fmt::format("command {} missing required key {}", command, key));
}

}  // namespace kestrune::decoding
