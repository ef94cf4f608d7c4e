#include "uploader/refusal.h"

#include <fmt/format.h>

#include <optional>

#include "uploader/http.h"

namespace kestrune::uploader {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Decodes the UTF-8 sequence that starts at `text[at]`; nothing when it is not one.
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  char32_t c = 0;
  if (lead < 0x80) return std::pair{char32_t{lead}, std::size_t{1}};
  if ((lead & 0xe0) == 0xc0) {
    length = 2;
    c = lead & 0x1f;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3;
    c = lead & 0x0f;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4;
    c = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (at + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[at + i]);
    if ((byte & 0xc0) != 0x80) return std::nullopt;
    c = (c << 6) | (byte & 0x3f);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8: an overlong blank must
  // stay as the bytes it is.
  constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kSmallest[length] || (c >= 0xd800 && c <= 0xdfff) || c > 0x10ffff) return std::nullopt;
  return std::pair{c, length};
}

bool is_line_break(char32_t c) {
  return (c >= 0x0a && c <= 0x0d) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// `text` with each run of line breaks replaced by one blank: a service text goes into a failure
// that must stay one line.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_break = false;
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = decode_at(text, at);
    const std::size_t length = decoded ? decoded->second : 1;
    if (decoded && is_line_break(decoded->first)) {
      if (!in_break) out += ' ';
      in_break = true;
    } else {
      out.append(text.substr(at, length));
      in_break = false;
    }
    at += length;
  }
  return out;
}

}  // namespace

const util::OrderedJson* member(const util::OrderedJson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    auto first = decode_at(text, 0);
    if (!first || !is_white_space(first->first)) break;
    text.remove_prefix(first->second);
  }
  while (!text.empty()) {
    // Step back to the lead byte of the last character (at most three continuation bytes).
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80)
      --start;
    auto last = decode_at(text, start);
    if (!last || start + last->second != text.size() || !is_white_space(last->first)) break;
    text.remove_suffix(last->second);
  }
  return text;
}

bool is_filled_text(const util::OrderedJson& value) {
  return value.is_string() && !trim(value.get_ref<const std::string&>()).empty();
}

std::string refusal_message(const util::OrderedJson& body) {
  const util::OrderedJson* detail = member(body, "detail");
  const util::OrderedJson* candidates[] = {detail ? member(*detail, "message") : nullptr, detail,
                                           member(body, "message")};
  for (const auto* candidate : candidates) {
    if (candidate != nullptr && candidate->is_string())
      return one_line(trim(candidate->get_ref<const std::string&>()));
  }
  return {};
}

std::string upload_refusal(std::string_view what, int status, const util::OrderedJson& body) {
  if (status == 401) return fmt::format("unauthorized: {}", kSessionExpired);
  std::string code;
  if (const auto* detail = member(body, "detail")) {
    if (const auto* c = member(*detail, "code"); c != nullptr && c->is_string())
      code = one_line(trim(c->get_ref<const std::string&>()));
  }
  std::string message = refusal_message(body);
  if (!code.empty() && !message.empty()) return fmt::format("{}: {}", code, message);
  if (!code.empty())
    return fmt::format("{}: {} failed ({})", code, what, http::status_text(status));
  if (!message.empty()) return message;
  return fmt::format("{} failed ({})", what, http::status_text(status));
}

std::string create_event_error(int status, const util::OrderedJson& body) {
  if (status == 401) return std::string(kSessionExpired);
  std::string message = refusal_message(body);
  if (!message.empty()) return message;
  return fmt::format("could not create the event ({})", http::status_text(status));
}

}  // namespace kestrune::uploader
