// The built-in colour profile that labels every derivative sRGB: an ICC version 4.4 display
// profile of 588 bytes, built at compile time.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrune::jpeg_metadata {

inline constexpr std::size_t SRGB_ICC_SIZE = 588;

// `SRGB_ICC`: the profile's bytes (a view of a constant that lives for the whole process).
extern const std::string_view SRGB_ICC;

}  // namespace kestrune::jpeg_metadata
