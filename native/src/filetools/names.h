// The parts of a file name as the file tools read them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::names {

// The text after the last "/" (the whole text when it has none).
[[nodiscard]] std::string_view last_component(std::string_view path);

// The stem and extension of a file name: the extension is the text after the last "."; a name
// without a ".", or whose only "." is its first character, has none (the stem is then the whole
// name); a name ending in "." has an empty extension.
struct NameParts {
  std::string_view stem;
  std::optional<std::string_view> extension;
};
[[nodiscard]] NameParts split_name(std::string_view name);

}  // namespace kestrune::names
