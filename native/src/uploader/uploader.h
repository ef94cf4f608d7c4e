// The event service client: sign-in, events, upload sessions, batch upload, favourite picks.
//
// Each command is a body of the command table: it forms its requests from its arguments alone
// (`base` + the operation's path, used as given; "Authorization: Bearer {token}" for the commands
// that take a token), sends them one after another with a fresh HTTP client each (http.h), and
// returns its value or one line of failure text. Failed sends give "network: {client's text}";
// a command keeps no state between calls and writes nothing locally. The token is never put into
// a failure text, a log line or a file. Any worker thread may run any command; calls overlap
// freely and share nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/decode.h"
#include "util/json.h"

namespace kestrune::uploader {

// The JSON value's destructor is not marked noexcept, which the exception-escape check takes
// for a throwing special member of this aggregate; it never throws.
struct LoginOut {  // NOLINT(bugprone-exception-escape)
  std::string token;
  util::OrderedJson user;
};
void to_json(util::OrderedJson& j, const LoginOut& l);

// An event as listed: `id` non-empty; `title` trimmed, "Untitled event" when missing or blank;
// `role` from the service's `my_role`.
struct EventBrief {
  std::string id;
  std::string title;
  std::optional<std::string> date;
  std::optional<std::string> status;
  std::optional<std::string> role;
};
void to_json(util::OrderedJson& j, const EventBrief& e);

struct UpFile {
  std::string client_file_id;
  std::string path;
  std::string filename;
  std::string content_type;
  std::string sha256;
  std::uint64_t size = 0;
  std::optional<std::string> folder_path;
  std::optional<std::string> upload_quality;
};
[[nodiscard]] std::expected<UpFile, std::string> decode(const util::Json& v, decoding::Tag<UpFile>);

struct UpResult {
  std::string client_file_id;
  std::string status;
  std::optional<std::string> media_id;
  std::optional<std::string> error;
};
void to_json(util::OrderedJson& j, const UpResult& r);

struct FavGroup {
  std::string client;
  std::uint64_t count = 0;
  std::vector<std::string> filenames;
};
void to_json(util::OrderedJson& j, const FavGroup& g);

struct FavPicks {
  std::vector<FavGroup> groups;
  std::vector<std::string> all;
};
void to_json(util::OrderedJson& j, const FavPicks& p);

// Readers and writers of the wire formats, exposed for the commands' tests.

// The brief of one service event object; nothing when its `id` is not a non-empty JSON string.
[[nodiscard]] std::optional<EventBrief> brief_from(const util::OrderedJson& event);

// The create-event body: trimmed texts, each key left out when its trimmed value is empty;
// `custom_type` only beside a trimmed `type` of exactly "Other"; `title` always.
[[nodiscard]] util::Json create_event_body(std::string_view title,
                                           const std::optional<std::string>& date,
                                           const std::optional<std::string>& venue,
                                           const std::optional<std::string>& event_type,
                                           const std::optional<std::string>& custom_type,
                                           const std::optional<std::string>& access_mode);

// `session_id`, else `id`, when a non-empty JSON string; else nothing.
[[nodiscard]] std::optional<std::string> session_id_from(const util::OrderedJson& body);

// One entry of a sign-batch reply's `results`, as the upload reads it. `client_file_id` is ""
// when missing or not a string. `duplicate` when the entry's `duplicate` is true or it has an
// `already` key (any value); then only `media_id` is read, else only `upload_url` and
// `upload_id`. Each optional is set only when its key holds a JSON string.
struct SignedEntry {
  std::string client_file_id;
  bool duplicate = false;
  std::optional<std::string> media_id;
  std::optional<std::string> upload_url;
  std::optional<std::string> upload_id;
};

// The entries of a sign-batch reply, one per item of `results` in order (none when `results` is
// not an array).
[[nodiscard]] std::vector<SignedEntry> signed_entries(const util::OrderedJson& body);

// The picks of a favourites reply: one group per item of `items`, and every file name once in
// `all` (names equal under Unicode full lower-casing count as one, under the first form seen).
[[nodiscard]] FavPicks picks_from(const util::OrderedJson& body);

// The commands. Failure texts, besides "network: {}":
//   otp_request: "OTP request failed ({status})".
//   otp_verify: "login failed ({status})", "no session_token in response".
//   list_events: "session expired — sign in again in Settings" (401),
//     "could not load events ({status})".
//   create_event: "give the event a name" (nothing sent), "the server created the event but
//     returned no id", create_event_error().
//   create_session: "create session failed ({status})", "no session id in response".
//   upload_files: upload_refusal("sign batch" / "complete batch", ...), "complete batch: {}";
//     single files fail inside their UpResult ("missing presign url", "read {path}: {cause}",
//     "PUT network: {cause}", "PUT failed ({status})"). One file's bytes are in memory at a time.
//   fetch_client_favorites: "only the event's owner or host can read client favourites" (403),
//     "session expired — sign in again in Settings" (401), "could not load favourites ({status})".
// {status} is http::status_text().
[[nodiscard]] std::expected<void, std::string> otp_request(const std::string& base,
                                                           const std::string& identifier);
[[nodiscard]] std::expected<LoginOut, std::string> otp_verify(const std::string& base,
                                                              const std::string& identifier,
                                                              const std::string& code);
[[nodiscard]] std::expected<std::vector<EventBrief>, std::string> list_events(
    const std::string& base, const std::string& token);
[[nodiscard]] std::expected<EventBrief, std::string> create_event(
    const std::string& base, const std::string& token, const std::string& title,
    const std::optional<std::string>& date, const std::optional<std::string>& venue,
    const std::optional<std::string>& event_type, const std::optional<std::string>& custom_type,
    const std::optional<std::string>& access_mode);
[[nodiscard]] std::expected<std::string, std::string> create_session(const std::string& base,
                                                                     const std::string& token,
                                                                     const std::string& event_id,
                                                                     std::uint32_t total_files,
                                                                     std::uint64_t total_bytes);
[[nodiscard]] std::expected<std::vector<UpResult>, std::string> upload_files(
    const std::string& base, const std::string& token, const std::string& event_id,
    const std::string& session_id, const std::vector<UpFile>& files);
[[nodiscard]] std::expected<FavPicks, std::string> fetch_client_favorites(
    const std::string& base, const std::string& token, const std::string& event_id);

}  // namespace kestrune::uploader
