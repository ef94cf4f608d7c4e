/*
 * Converts between bytes and standard Base64 text. The encoder packs each three bytes into a
 * 24-bit number and emits four 6-bit symbols, padding the last group with '='. The decoder first
 * checks the length, the padding and every symbol against a reverse lookup table. It then shifts
 * six bits at a time into an accumulator and emits a byte whenever eight are ready.
 */
#include "util/base64.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace kestrune::util {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte value to its symbol's 6-bit value, or to -1 for any byte outside the alphabet,
// '=' included.
constexpr std::array<std::int8_t, 256> make_values() {
  std::array<std::int8_t, 256> values{};
  for (auto& v : values) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return values;
}
constexpr auto kValues = make_values();

// Printable ASCII other than space is quoted as itself; anything else, space included, shows as a
// hex byte.
std::string describe_symbol(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x21 && byte < 0x7F) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02x}", byte);
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t left = bytes.size() - i;
  if (left == 1) {
    const std::uint32_t n = at(i) << 16;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += "==";
  } else if (left == 2) {
    const std::uint32_t n = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += '=';
  }
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::unexpected(fmt::format("invalid length {}", text.size()));
  }
  std::size_t padding = 0;
  // Only the last two characters can count as padding; an '=' earlier falls into the symbol check
  // below and is reported as invalid padding.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t symbols = text.size() - padding;
  for (std::size_t i = 0; i < symbols; ++i) {
    if (kValues[static_cast<unsigned char>(text[i])] < 0) {
      if (text[i] == '=') return std::unexpected(fmt::format("invalid padding at offset {}", i));
      return std::unexpected(
          fmt::format("invalid symbol {} at offset {}", describe_symbol(text[i]), i));
    }
  }
  std::string out;
  out.reserve(symbols * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  // E.g. "TQ==": T (19) then Q (16) give acc 1232 and 12 bits, so one byte, 1232 >> 4 = 77, is
  // emitted and 4 zero bits remain.
  for (std::size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6 | static_cast<std::uint32_t>(kValues[static_cast<unsigned char>(text[i])])) &
          0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // 2 or 4 bits stay over when padding was used; they must be zero in canonical text.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return std::unexpected(fmt::format("invalid last symbol {} at offset {}",
                                       describe_symbol(text[symbols - 1]), symbols - 1));
  }
  return out;
}

}  // namespace kestrune::util
