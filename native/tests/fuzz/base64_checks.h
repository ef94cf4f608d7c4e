// Properties of the Base64 codec that must hold for any bytes; shared by the libFuzzer target
// and the test that replays its corpus.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/base64.h"

namespace kestrune::fuzz {

// The first property that fails for `input`, or none.
inline std::optional<std::string> check_base64(std::string_view input) {
  // The input as text: only the canonical form decodes, so what decodes re-encodes to exactly
  // the input.
  const auto decoded = util::base64_decode(input);
  if (decoded) {
    if (util::base64_encode(*decoded) != input) return "decoded a text that is not canonical";
    std::size_t padding = 0;
    while (padding < input.size() && input[input.size() - 1 - padding] == '=') ++padding;
    if (padding > 2) return "decoded a text with more than two \"=\"";
    if (decoded->size() != input.size() / 4 * 3 - padding) return "decoded to the wrong length";
  } else {
    const std::string& why = decoded.error();
    if (why.empty() || why.find('\n') != std::string::npos) return "failure is not one line";
    const bool known =
        why.starts_with("invalid length ") || why.starts_with("invalid padding at offset ") ||
        why.starts_with("invalid symbol ") || why.starts_with("invalid last symbol ");
    if (!known) return "unexpected failure text: " + why;
  }

  // The input as bytes: the encoding is canonical text that decodes to the same bytes.
  const std::string encoded = util::base64_encode(input);
  if (encoded.size() != (input.size() + 2) / 3 * 4) return "encoded to the wrong length";
  const auto back = util::base64_decode(encoded);
  if (!back) return "the encoding does not decode: " + back.error();
  if (*back != input) return "the encoding decodes to other bytes";
  return std::nullopt;
}

}  // namespace kestrune::fuzz
