// One HTTP exchange with the event service (or an upload address it handed out), and the shared
// pieces of reading its answers: status texts, request bodies, replies as JSON.
//
// Every request uses a freshly created libcurl easy handle that is cleaned up before `send`
// returns: no connection, cookie, DNS cache or other state survives from one request to the
// next. Any thread may call anything here at any time.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace kestrune::uploader::http {

enum class Method { get, post, put };

struct Request {
  Method method = Method::get;
  // Parsed by libcurl exactly as given: no slash fixing, no default scheme.
  std::string url;
  // Sent as "Authorization: Bearer {token}" when set (an empty token included).
  std::optional<std::string_view> token;
  // Sent as "Content-Type" when set; only requests with a body set it.
  std::optional<std::string_view> content_type;
  // The request's body (POST and PUT); not copied, must outlive the call.
  std::string_view body;
  // When false the reply's body is drained and dropped instead of kept.
  bool keep_body = true;
};

// The three kinds of request the commands make.
[[nodiscard]] Request get(std::string url, std::string_view token);
[[nodiscard]] Request post_json(std::string url, std::optional<std::string_view> token,
                                std::string_view body);
[[nodiscard]] Request put(std::string url, std::string_view content_type, std::string_view body);

struct Response {
  int status = 0;
  // The whole body, or nothing when it could not be read to its end.
  std::optional<std::string> body;
};

// Sends one request and waits for its response. Fails, with libcurl's one-line description of
// the fault (never holding a header value), when the URL does not parse or is not http/https,
// a header value holds a control character, the name does not resolve, the connection cannot be
// made within the connect time-out, or the connection breaks, stalls or passes its deadline
// before the status and headers have arrived. A break, stall or deadline inside the body after
// that gives a Response without a body. A stall is a transfer that moves under 1 byte per second
// for the low-speed time.
//
// The deadline bounds the whole exchange, so a service that trickles a few bytes a second (and
// so never stalls) cannot hold a call and its worker for ever: the deadline allowance plus the
// request's body at the floor rate. With the defaults a reply-sized request gets 5 minutes and
// a 100 MB original 5 + 53 minutes, enough for an uplink of about 260 kbit/s; libcurl's text
// for it reads "Operation timed out after {ms} milliseconds with {n} bytes received".
// The URL's path goes out exactly as given: doubled slashes, "." and ".." segments included.
[[nodiscard]] std::expected<Response, std::string> send(const Request& request);

inline constexpr std::chrono::milliseconds kDeadlineAllowance{std::chrono::minutes(5)};
inline constexpr std::size_t kDeadlineFloorBytesPerSecond = std::size_t{32} * 1024;

// The low-speed time of every later request (120 s unless changed). Tests shorten it to see a
// stalled service fail without waiting two minutes.
void set_low_speed_time(std::chrono::seconds limit);

// The deadline allowance of every later request (kDeadlineAllowance unless changed). Tests
// shorten it to see a trickling service fail without waiting five minutes.
void set_deadline_allowance(std::chrono::milliseconds allowance);

// A reply as the commands read it: the status and the body as one JSON value, or null when the
// body is missing, empty or not exactly one JSON value (white space around it allowed).
struct Reply {
  int status = 0;
  util::OrderedJson body;
};
[[nodiscard]] Reply as_json(const Response& response);

// 200 to 299 inclusive.
[[nodiscard]] constexpr bool is_success(int status) { return status >= 200 && status <= 299; }

// "404 Not Found", "422 Unprocessable Entity", "499 <unknown status code>".
[[nodiscard]] std::string status_text(int status);

// A request body: compact JSON with every object's keys in ascending byte order.
[[nodiscard]] std::string encode_body(const util::Json& body);

}  // namespace kestrune::uploader::http
