/*
 * Turns the event service's refusal bodies into one-line failure texts. member and is_filled_text
 * guard each lookup, so a body of an unexpected shape reads as missing rather than failing.
 * refusal_message picks the message; upload_refusal and create_event_error build each command's
 * text on it, and one_line keeps any service text on a single line.
 */
#include "uploader/refusal.h"

#include <fmt/format.h>

#include "uploader/http.h"
#include "util/text.h"

namespace kestrune::uploader {
namespace {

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
    // Bytes that do not decode as UTF-8 are copied one at a time unchanged, so bad input is kept,
    // not dropped.
    const auto decoded = util::decode_utf8(text.substr(at));
    const std::size_t length = decoded ? decoded->length : 1;
    if (decoded && is_line_break(decoded->code_point)) {
      // in_break folds a whole run into one blank: "a\r\n\nb" gives "a b".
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

bool is_filled_text(const util::OrderedJson& value) {
  return value.is_string() && !util::trim(value.get_ref<const std::string&>()).empty();
}

std::string refusal_message(const util::OrderedJson& body) {
  const util::OrderedJson* detail = member(body, "detail");
  // The array's order is the precedence. {"detail":{"message":"x"},"message":"y"} gives "x";
  // {"detail":["a"],"message":"y"} gives "y", since a non-string detail is passed over.
  const util::OrderedJson* candidates[] = {detail ? member(*detail, "message") : nullptr, detail,
                                           member(body, "message")};
  for (const auto* candidate : candidates) {
    if (candidate != nullptr && candidate->is_string())
      return one_line(util::trim(candidate->get_ref<const std::string&>()));
  }
  return {};
}

std::string upload_refusal(std::string_view what, int status, const util::OrderedJson& body) {
  // A 401 ignores the body entirely.
  if (status == 401) return fmt::format("unauthorized: {}", kSessionExpired);
  std::string code;
  if (const auto* detail = member(body, "detail")) {
    if (const auto* c = member(*detail, "code"); c != nullptr && c->is_string())
      code = one_line(util::trim(c->get_ref<const std::string&>()));
  }
  std::string message = refusal_message(body);
  // A code with no message: code "bad_hash", status 422 gives "bad_hash: sign batch failed (422
  // Unprocessable Entity)".
  if (!code.empty() && !message.empty()) return fmt::format("{}: {}", code, message);
  if (!code.empty())
    return fmt::format("{}: {} failed ({})", code, what, http::status_text(status));
  if (!message.empty()) return message;
  return fmt::format("{} failed ({})", what, http::status_text(status));
}

std::string create_event_error(int status, const util::OrderedJson& body) {
  // Unlike upload_refusal there is no "unauthorized: " prefix.
  if (status == 401) return std::string(kSessionExpired);
  std::string message = refusal_message(body);
  if (!message.empty()) return message;
  return fmt::format("could not create the event ({})", http::status_text(status));
}

}  // namespace kestrune::uploader
