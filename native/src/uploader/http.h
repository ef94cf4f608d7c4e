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
  // The whole body, or nothing when the request did not keep it.
  std::optional<std::string> body;
};

// The pace a transfer must keep while bytes are meant to move: while the request's body goes
// out, and from the first byte of the final answer to its last. Over any `window` of that time
// at least `bytes_per_second` × `window` bytes must move, both ways together. The time between
// the last byte of the request and the first of the answer is the service's to think; only the
// low-speed limit bounds it.
struct Floor {
  std::size_t bytes_per_second = 0;
  std::chrono::milliseconds window{0};
};
// 4 KiB/s over a minute: far below any link a photographer uploads from (a phone's hotspot or
// venue Wi-Fi at 64 kbit/s moves 8 KB/s), so a slow transfer that keeps moving is never cut,
// however long its body; a service trickling a few bytes a second is cut after a minute.
inline constexpr Floor kFloor{std::size_t{4} * 1024, std::chrono::minutes(1)};

// Sends one request and waits for its whole response. Fails, with libcurl's one-line
// description of the fault (never holding a header value), when the URL does not parse or is
// not http/https, a header value holds a control character, the name does not resolve, the
// connection cannot be made within the connect time-out, the connection breaks, or the body does
// not arrive whole (shorter than its Content-Length, a chunked body cut off, the connection
// dropped inside it): an answer cut off is never taken for a short one. It also fails when the
// exchange stalls, no byte moving for the low-speed time whatever its phase ("Operation too
// slow. Less than 1 bytes/sec transferred the last {s} seconds"), or falls below `floor`
// ("Operation too slow: less than {n} bytes/sec transferred the last {s} seconds"). Nothing else
// bounds it: a large body at a slow but steady pace takes as long as it needs. The request's
// bytes count as moved once the far end has acknowledged them, not when they enter the socket's
// buffers, which can take in megabytes at once and drain for minutes on a slow link.
// The URL's path goes out exactly as given: doubled slashes, "." and ".." segments included.
[[nodiscard]] std::expected<Response, std::string> send(const Request& request,
                                                        Floor floor = kFloor);

// The low-speed time of every later request (120 s unless changed). Tests shorten it to see a
// stalled service fail without waiting two minutes.
void set_low_speed_time(std::chrono::seconds limit);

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
