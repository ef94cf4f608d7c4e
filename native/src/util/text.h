// The text rules every module shares: Unicode white space, blank and trimmed texts, lower-casing,
// and joining a path with one more component or splitting its last one off. Pure functions; any
// thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::util {

// Membership in the Unicode White_Space set.
[[nodiscard]] bool is_white_space(char32_t c);

// The code point of the well-formed UTF-8 sequence at the start of `s` and its length in bytes;
// nothing when the sequence is ill-formed or cut off. `s` must not be empty.
struct Decoded {
  char32_t code_point;
  std::size_t length;
};
[[nodiscard]] std::optional<Decoded> decode_utf8(std::string_view s);

// How `is_blank` reads bytes that are not well-formed UTF-8.
enum class IllFormed {
  // Each sequence is as long as its first byte says (below 0x80: one byte, below 0xE0: two,
  // below 0xF0: three, else four) and worth the payload bits of its bytes, which are not checked
  // to be continuation bytes; a sequence cut off at the end is worth what it has. So overlong
  // white space ("\xC0\xA0") counts as white space, and so may stray bytes.
  kReadLoosely,
  // A stray continuation byte, a four-byte sequence, a sequence cut off or a sequence with a
  // byte that is no continuation byte makes the text not blank; overlong two- and three-byte
  // forms count as the code point they spell.
  kNotBlank,
};

// True when `text` is empty or holds only white space, bad UTF-8 read by `rule`.
[[nodiscard]] bool is_blank(std::string_view text, IllFormed rule);

// `text` without white space at either end. Bytes that are not well-formed UTF-8 count as not
// white space and are kept as they are.
[[nodiscard]] std::string_view trim(std::string_view text);

// The full Unicode lower-case mapping of `text` (root locale, so the result does not depend on
// the user's language; final sigma handled). Ill-formed bytes are kept as they are.
[[nodiscard]] std::string lower_case(std::string_view text);

// `base` joined with one more path component: a "/" between them unless `base` is empty or
// already ends in one.
[[nodiscard]] std::string join(std::string_view base, std::string_view name);

// `split_path`: a path as the folder that holds its last component and that component, the way
// the platform's path type sees them: separators collapse and a "." inside the path is no
// component (a leading one is). `name` is empty when the path has no component but the root
// (the root, the empty path); `folder` is then empty too. Otherwise `folder` is the text before
// `name` without its trailing separators and "." components: "/" for a name right below the
// root, empty for a bare name. "/a/b/" gives "/a" and "b", "a/." gives "" and "a", "/a/.." gives
// "/a" and "..". Both are views into `path`.
struct PathSplit {
  std::string_view folder;
  std::string_view name;
};
[[nodiscard]] PathSplit split_path(std::string_view path);

}  // namespace kestrune::util
