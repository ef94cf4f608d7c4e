// The photo test on a file name alone, shared by the folder scan, the watch and the file tools.
// Pure, keeps no state, may be called from any thread. Names are byte strings.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace kestrune::util {

// The extensions of a photo, lower case.
inline constexpr std::array<std::string_view, 13> PHOTO_EXTENSIONS = {
    "jpg", "jpeg", "png", "tif", "tiff", "webp", "heic", "nef", "cr2", "cr3", "arw", "raf", "dng"};

// The extension of a file name: the text after its last dot, unless that dot is the name's
// first character. "a.jpg" gives "jpg", "a." gives "", "a" and ".jpg" give nothing.
[[nodiscard]] std::optional<std::string_view> extension_of(std::string_view name);

// The stem and extension of a file name, by the rule of `extension_of`: a name without an
// extension has the whole name as its stem; "a." has the stem "a" and an empty extension.
struct NameParts {
  std::string_view stem;
  std::optional<std::string_view> extension;
};
[[nodiscard]] NameParts split_name(std::string_view name);

// The photo test on a file name alone: it has an extension, the extension is valid UTF-8, and
// lower-cased it is one of PHOTO_EXTENSIONS.
[[nodiscard]] bool is_photo_name(std::string_view name);

}  // namespace kestrune::util
