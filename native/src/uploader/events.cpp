// Listing and creating events.
#include <fmt/format.h>

#include "uploader/http.h"
#include "uploader/refusal.h"
#include "uploader/uploader.h"
#include "util/text.h"

namespace kestrune::uploader {
namespace {

// The string at `key`, or nothing when the key is missing or holds a non-string such as a number
// or null; an empty string comes back as is.
std::optional<std::string> text_of(const util::OrderedJson& object, std::string_view key) {
  const auto* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A trimmed optional argument, or nothing when it is absent or blank.
std::optional<std::string> filled(const std::optional<std::string>& value) {
  // Example: "  Hall A " becomes "Hall A", while "   " becomes nothing, so the caller leaves that
  // key out of the body.
  if (!value) return std::nullopt;
  const std::string_view trimmed = util::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

// Builds a brief from one event object. An event without a non-empty string id is dropped, while a
// missing or blank title becomes "Untitled event" rather than failing.
std::optional<EventBrief> brief_from(const util::OrderedJson& event) {
  auto id = text_of(event, "id");
  if (!id || id->empty()) return std::nullopt;
  EventBrief brief;
  brief.id = std::move(*id);
  const auto title = text_of(event, "title");
  const std::string_view trimmed = title ? util::trim(*title) : std::string_view{};
  brief.title = trimmed.empty() ? "Untitled event" : std::string(trimmed);
  // date, status and my_role are copied untrimmed and stay empty when absent or not strings.
  brief.date = text_of(event, "date");
  brief.status = text_of(event, "status");
  brief.role = text_of(event, "my_role");
  return brief;
}

// Only the title is always present; each optional field is trimmed and left out when blank.
util::Json create_event_body(std::string_view title, const std::optional<std::string>& date,
                             const std::optional<std::string>& venue,
                             const std::optional<std::string>& event_type,
                             const std::optional<std::string>& custom_type,
                             const std::optional<std::string>& access_mode) {
  util::Json body = util::Json::object();
  // Trimmed but not checked here; create_event refuses a blank title before calling.
  body["title"] = std::string(util::trim(title));
  if (auto v = filled(access_mode)) body["access_mode"] = *v;
  if (auto v = filled(date)) body["date"] = *v;
  if (auto v = filled(venue)) body["venue"] = *v;
  const auto type = filled(event_type);
  if (type) body["type"] = *type;
  // custom_type goes out only when the trimmed type is exactly "Other": type " Other " with custom
  // type "Gala" sends both, type "Wedding" drops "Gala".
  if (auto v = filled(custom_type); v && type == "Other") body["custom_type"] = *v;
  return body;
}

std::expected<std::vector<EventBrief>, std::string> list_events(const std::string& base,
                                                                const std::string& token) {
  auto response = http::send(http::get(base + "/events", token));
  if (!response) return std::unexpected("network: " + response.error());
  const http::Reply reply = http::as_json(*response);
  // 401 is singled out as the expired-session text before the general status failure.
  if (reply.status == 401) return std::unexpected(std::string(kSessionExpired));
  if (!http::is_success(reply.status))
    return std::unexpected(
        fmt::format("could not load events ({})", http::status_text(reply.status)));
  std::vector<EventBrief> events;
  const auto* items = member(reply.body, "items");
  // A success without an items array yields an empty list, not an error.
  if (items == nullptr || !items->is_array()) return events;
  for (const auto& item : *items) {
    // Items without a usable id are skipped, so the list can be shorter than items.
    if (auto brief = brief_from(item)) events.push_back(std::move(*brief));
  }
  return events;
}

std::expected<EventBrief, std::string> create_event(
    const std::string& base, const std::string& token, const std::string& title,
    const std::optional<std::string>& date, const std::optional<std::string>& venue,
    const std::optional<std::string>& event_type, const std::optional<std::string>& custom_type,
    const std::optional<std::string>& access_mode) {
  // Checked before any request, so a blank title never reaches the service.
  if (util::trim(title).empty()) return std::unexpected(std::string("give the event a name"));
  const std::string body = http::encode_body(
      create_event_body(title, date, venue, event_type, custom_type, access_mode));
  auto response = http::send(http::post_json(base + "/events", token, body));
  if (!response) return std::unexpected("network: " + response.error());
  const http::Reply reply = http::as_json(*response);
  if (!http::is_success(reply.status))
    return std::unexpected(create_event_error(reply.status, reply.body));
  // The created event is read from the reply's top level; without an id this call fails even
  // though the service has created the event.
  auto brief = brief_from(reply.body);
  if (!brief)
    return std::unexpected(std::string("the server created the event but returned no id"));
  return std::move(*brief);
}

}  // namespace kestrune::uploader
