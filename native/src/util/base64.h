// Standard Base64 (RFC 4648 alphabet with "+" and "/"), strict in both directions.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kestrune::util {

// Encodes with "=" padding to a multiple of four characters.
[[nodiscard]] std::string base64_encode(std::string_view bytes);

// Decodes only the canonical form: a length that is a multiple of four, symbols from the
// standard alphabet, "=" only as the last one or two characters and exactly as many as the
// length needs, and the unused low bits of the last symbol zero. No whitespace is accepted.
// Failure: a short description of the first fault, e.g. "invalid symbol '*' at offset 3".
[[nodiscard]] std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace kestrune::util
