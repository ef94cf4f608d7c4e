/*
 * Shared helpers over UTF-8 byte strings. decode_utf8 relies on utf8_sequence for validation and
 * serves trim, while is_blank decodes on its own so it can follow either IllFormed rule.
 * lower_case takes an ASCII fast path and otherwise calls ICU through one process-wide root-locale
 * case map. join and split_path work only on "/"-separated text and never touch the file system.
 */
#include "util/text.h"

#include <unicode/ucasemap.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "util/utf8.h"

namespace kestrune::util {
namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void lower_ascii(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// One root-locale case map for the process; ICU allows concurrent use of a map that nobody
// changes.
const UCaseMap* root_case_map() {
  static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* opened = ucasemap_open("", 0, &status);
    // The lambda runs once, and C++ makes that first initialisation thread-safe; if ucasemap_open
    // fails, null is stored instead of the result.
    return std::unique_ptr<UCaseMap, CaseMapCloser>(U_SUCCESS(status) ? opened : nullptr);
  }();
  return map.get();
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::optional<Decoded> decode_utf8(std::string_view s) {
  const std::size_t length = utf8_sequence(s);
  if (length == 0) return std::nullopt;
  const auto lead = static_cast<unsigned char>(s[0]);
  // The lead byte keeps 7 minus length payload bits. For lead 0xC3 the mask is 0x1F, giving 3;
  // with continuation 0xA9 the result is 3<<6 | 0x29 = 0xE9. A single byte is taken whole, because
  // the mask 0x7F>>1 would drop its bit 6.
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) c = c << 6 | (static_cast<unsigned char>(s[k]) & 0x3F);
  return Decoded{c, length};
}

bool is_blank(std::string_view text, IllFormed rule) {
  const bool strict = rule == IllFormed::kNotBlank;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The length comes from the lead byte alone, so in loose mode a stray continuation byte (0x80
    // to 0xBF) is read as a two-byte lead.
    const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // No white space lies beyond the three-byte forms.
    if (strict && ((lead >= 0x80 && lead < 0xC0) || n == 4 || i + n > text.size())) return false;
    char32_t c = n == 1 ? lead : lead & (0x7F >> n);
    // The i + k bound lets a sequence cut off at the end stop with the bits read so far: a lone
    // trailing 0xC2 is worth 2, which is not white space.
    for (std::size_t k = 1; k < n && i + k < text.size(); ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if (strict && (next & 0xC0) != 0x80) return false;
      c = c << 6 | (next & 0x3F);
    }
    if (!is_white_space(c)) return false;
    i += n;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    const auto first = decode_utf8(text);
    // Trimming stops at an ill-formed sequence as well as at a non-space character, so bad bytes
    // are kept.
    if (!first || !is_white_space(first->code_point)) break;
    text.remove_prefix(first->length);
  }
  while (!text.empty()) {
    // Step back to the lead byte of the last character (at most three continuation bytes).
    std::size_t start = text.size() - 1;
    // The loop backs over at most three continuation bytes. If the last four bytes are all
    // continuations, start lands on one of them, decode_utf8 fails and trimming stops.
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    const auto last = decode_utf8(text.substr(start));
    // The length test refuses a lead whose sequence does not end exactly at the text's end, such
    // as "C3 A9 80": decoding from C3 gives length 2, which falls one byte short.
    if (!last || start + last->length != text.size() || !is_white_space(last->code_point)) break;
    text.remove_suffix(last->length);
  }
  return text;
}

std::string lower_case(std::string_view text) {
  std::string out;
  if (is_ascii(text)) {
    out.assign(text);
    lower_ascii(out);
    return out;
  }
  const UCaseMap* map = root_case_map();
  // The first guess is 1.5 times the input plus 8 bytes, because lower-casing can lengthen UTF-8
  // text. On overflow ICU reports the size it needs, so the second attempt has room.
  out.assign(text.size() + text.size() / 2 + 8, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t written =
        ucasemap_utf8ToLower(map, out.data(), static_cast<std::int32_t>(out.size()), text.data(),
                             static_cast<std::int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(written), '\0');
      continue;
    }
    if (U_FAILURE(status)) break;
    out.resize(static_cast<std::size_t>(written));
    return out;
  }
  // Only reached if ICU itself is unusable; keep matching at least ASCII-insensitive.
  out.assign(text);
  lower_ascii(out);
  return out;
}

std::string join(std::string_view base, std::string_view name) {
  std::string out;
  out.reserve(base.size() + 1 + name.size());
  out.append(base);
  // A base of "/" with name "a" gives "/a", not "//a"; an empty base gives the name alone.
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

PathSplit split_path(std::string_view path) {
  std::string_view rest = path;
  for (;;) {
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    const std::size_t slash = rest.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    // The name is empty when nothing is left or the path was only slashes.
    if (name.empty()) return {};  // only the root (or nothing) is left
    // A bare "." with no slash before it is kept as the name, so a leading "." remains a
    // component.
    if (name == "." && slash != std::string_view::npos) {
      rest = rest.substr(0, slash);  // "a/." is "a"
      continue;
    }
    std::string_view folder =
        slash == std::string_view::npos ? std::string_view{} : rest.substr(0, slash + 1);
    for (;;) {
      while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
      // For "a/./b" the folder "a/./" loses its trailing slash and then "/.", leaving "a".
      if (folder.size() > 2 && folder.ends_with("/.")) {
        folder.remove_suffix(2);
        continue;
      }
      break;
    }
    return {folder, name};
  }
}

}  // namespace kestrune::util
