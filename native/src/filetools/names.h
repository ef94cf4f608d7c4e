// The parts of a file name as the file tools read them.
#pragma once

#include <string_view>

namespace kestrune::names {

// The text after the last "/" (the whole text when it has none).
[[nodiscard]] std::string_view last_component(std::string_view path);

// (The stem and extension of a name: util::split_name.)

}  // namespace kestrune::names
