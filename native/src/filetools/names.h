// Text rules shared by the file tools: Unicode-wide lower-casing and white space, the parts of a
// file name, and the photo test by extension.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::names {

// The full Unicode lower-case mapping of `text` (root locale, so the result does not depend on
// the user's language; final sigma handled). Callers pass valid UTF-8.
[[nodiscard]] std::string lower_case(std::string_view text);

// Membership in the Unicode White_Space set.
[[nodiscard]] bool is_white_space(char32_t c);

// `text` without White_Space at either end. Ill-formed bytes count as not white space.
[[nodiscard]] std::string_view trim(std::string_view text);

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

// `base` joined with one more path component: a "/" between them unless `base` is empty or
// already ends in one.
[[nodiscard]] std::string join(std::string_view base, std::string_view name);

}  // namespace kestrune::names
