// UTF-8 well-formedness, shared by the readers of file names and of stored files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune::util {

// Length of the well-formed UTF-8 sequence at the start of `s` (1 for ASCII), or 0 when it is
// ill-formed or cut off (overlong forms, surrogates and values past U+10FFFF are ill-formed).
// `prefix`, when given, receives how many bytes form the longest well-formed beginning of a
// sequence (at least 1). `s` must not be empty.
[[nodiscard]] inline std::size_t utf8_sequence(std::string_view s, std::size_t* prefix = nullptr) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (prefix != nullptr) *prefix = 1;
  if (lead < 0x80) return 1;
  std::size_t need = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the first continuation byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (k >= s.size()) return 0;
    const unsigned char c = byte(k);
    if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return 0;
    if (prefix != nullptr) *prefix = k + 1;
  }
  return need + 1;
}

// Whether `bytes` is valid UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Text with every invalid UTF-8 sequence replaced by U+FFFD (one per maximal bad subpart).
[[nodiscard]] std::string to_valid_utf8(std::string_view bytes);

}  // namespace kestrune::util
