/*
 * Checks and repairs UTF-8 text. ASCII bytes are skipped one at a time, and each other position is
 * measured with utf8_sequence.
 */
#include "util/utf8.h"

namespace kestrune::util {

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t prefix = 0;
    const std::size_t n = utf8_sequence(bytes.substr(i), &prefix);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t prefix = 0;
    const std::size_t n = utf8_sequence(bytes.substr(i), &prefix);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // A bad sequence skips only its well-formed prefix, so E2 82 41 gives one U+FFFD, then keeps
      // the 41.
      i += prefix;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace kestrune::util
