#include "util/photo_name.h"

#include <algorithm>

#include "util/utf8.h"

namespace kestrune::util {
namespace {

bool ascii_lower_equal(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

NameParts split_name(std::string_view name) {
  const auto ext = extension_of(name);
  if (!ext) return {name, std::nullopt};
  return {name.substr(0, name.size() - ext->size() - 1), ext};
}

bool is_photo_name(std::string_view name) {
  const auto ext = extension_of(name);
  if (!ext || ext->empty() || !is_valid_utf8(*ext)) return false;
  // Full Unicode lower-casing turns no non-ASCII character into a letter or digit of these
  // extensions (only KELVIN SIGN lower-cases to ASCII, to "k"), so an ASCII fold decides it.
  return std::any_of(PHOTO_EXTENSIONS.begin(), PHOTO_EXTENSIONS.end(),
                     [&](std::string_view known) { return ascii_lower_equal(*ext, known); });
}

}  // namespace kestrune::util
