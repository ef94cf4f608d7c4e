#include "uploader/http.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/send_queue.h"
#include "uploader/pace.h"

namespace kestrune::uploader::http {
namespace {

constexpr long kConnectTimeoutSeconds = 30;
std::atomic<long> low_speed_seconds{120};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// A header value may hold visible characters, blanks, tabs and bytes from 0x80 up; a line break
// or any other control character would end the header early, so such a value is refused.
bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

// Adds "{name}: {value}"; an empty value needs curl's "{name};" form, or curl would drop the
// header instead of sending it empty.
bool add_header(curl_slist*& list, std::string_view name, std::string_view value) {
  const std::string line =
      value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value);
  curl_slist* grown = curl_slist_append(list, line.c_str());
  if (grown == nullptr) return false;
  list = grown;
  return true;
}

struct Exchange {
  CURL* handle = nullptr;
  const Request* request = nullptr;
  std::size_t sent = 0;
  std::string body;
  int header_status = 0;
  // True from the status line of the final (non-1xx) answer on.
  bool answering = false;
  // Bytes of the final answer so far, header lines and body.
  std::uint64_t received = 0;
  PaceCheck pace;
  PaceCheck::Verdict verdict = PaceCheck::Verdict::keeps_up;
  std::vector<curl_socket_t> sockets;
  // libcurl's description of the fault, filled while the handle works.
  std::array<char, CURL_ERROR_SIZE> error{};
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  if (exchange->request->keep_body) exchange->body.append(data, size * count);
  exchange->received += size * count;
  return size * count;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    const auto blank = line.find(' ');
    exchange->header_status = 0;
    if (blank != std::string_view::npos && line.size() >= blank + 4) {
      int code = 0;
      for (char c : line.substr(blank + 1, 3)) code = code * 10 + (c - '0');
      exchange->header_status = code;
    }
    if (exchange->header_status >= 200) exchange->answering = true;
  }
  if (exchange->answering) exchange->received += line.size();
  return size * count;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::string_view body = exchange->request->body;
  const std::size_t n = std::min(size * count, body.size() - exchange->sent);
  std::memcpy(buffer, body.data() + exchange->sent, n);
  exchange->sent += n;
  return n;
}

// The exchange's sockets are tracked as libcurl opens and closes them (racing connection
// attempts may open several), so that their send queues can be read.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* exchange = static_cast<Exchange*>(user);
  const curl_socket_t socket =
      ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (socket != CURL_SOCKET_BAD) exchange->sockets.push_back(socket);
  return socket;
}

int on_close_socket(void* user, curl_socket_t socket) {
  auto& sockets = static_cast<Exchange*>(user)->sockets;
  sockets.erase(std::remove(sockets.begin(), sockets.end(), socket), sockets.end());
  return ::close(socket);
}

// Bytes handed to the connection that the far end has not acknowledged yet.
std::uint64_t unacknowledged(const Exchange& exchange) {
  std::uint64_t total = 0;
  for (const curl_socket_t socket : exchange.sockets) {
    total += platform::unacknowledged_bytes(socket);
  }
  return total;
}

// Holds the exchange to its pace on what has really moved: the request's bytes that arrived
// and the answer's bytes received.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* exchange = static_cast<Exchange*>(user);
  // The request goes out once the connection is made (and TLS set up).
  curl_off_t connected = 0;
  curl_easy_getinfo(exchange->handle, CURLINFO_PRETRANSFER_TIME_T, &connected);
  const auto handed = static_cast<std::uint64_t>(ulnow);
  const std::uint64_t queued = connected > 0 ? unacknowledged(*exchange) : 0;
  const std::uint64_t arrived = handed > queued ? handed - queued : 0;
  const bool sending = connected > 0 && arrived < static_cast<std::uint64_t>(ultotal);
  exchange->verdict = exchange->pace.take(sending || exchange->answering,
                                          arrived + exchange->received, PaceCheck::Clock::now());
  return exchange->verdict == PaceCheck::Verdict::keeps_up ? 0 : 1;
}

using Url = std::unique_ptr<CURLU, UrlDeleter>;
using Headers = std::unique_ptr<curl_slist, ListDeleter>;

// Parses the URL strictly: no scheme guessing, so an empty or relative base never turns into a
// lookup of some host name.
std::expected<Url, std::string> parse_url(const std::string& text) {
  Url url(curl_url());
  if (!url) return std::unexpected(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  if (text.find('\0') != std::string::npos)
    return std::unexpected(curl_url_strerror(CURLUE_MALFORMED_INPUT));
  // Path as is: "." and ".." segments and doubled slashes go to the service exactly as given.
  if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS);
      rc != CURLUE_OK)
    return std::unexpected(curl_url_strerror(rc));
  return url;
}

// Appends "{name}: {value}", or fails naming the header (never its value) when the value cannot
// be sent.
std::expected<void, std::string> append_header(Headers& headers, std::string_view name,
                                               std::string_view value) {
  curl_slist* list = headers.release();
  const bool added = valid_header_value(value) && add_header(list, name, value);
  headers.reset(list);
  if (!added) return std::unexpected(fmt::format("invalid value for header {}", name));
  return {};
}

std::expected<Headers, std::string> build_headers(const Request& request) {
  Headers headers;
  if (request.token) {
    const std::string value = fmt::format("Bearer {}", *request.token);
    if (auto added = append_header(headers, "Authorization", value); !added)
      return std::unexpected(std::move(added.error()));
  }
  if (request.content_type) {
    if (auto added = append_header(headers, "Content-Type", *request.content_type); !added)
      return std::unexpected(std::move(added.error()));
  }
  return headers;
}

void set_connection_options(Exchange& exchange, CURLU* url, curl_slist* headers) {
  CURL* h = exchange.handle;
  curl_easy_setopt(h, CURLOPT_CURLU, url);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, exchange.error.data());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  if (headers != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
}

void set_callbacks(Exchange& exchange) {
  CURL* h = exchange.handle;
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, on_close_socket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &exchange);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
}

void set_method(Exchange& exchange) {
  CURL* h = exchange.handle;
  const Request& request = *exchange.request;
  switch (request.method) {
    case Method::get:
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      break;
    case Method::post:
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      break;
    case Method::put:
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(h, CURLOPT_READDATA, &exchange);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      break;
  }
}

std::expected<Response, std::string> outcome(Exchange& exchange, CURLcode rc, Floor floor,
                                             std::chrono::seconds stall) {
  long status = 0;
  curl_easy_getinfo(exchange.handle, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_OK) {
    if (!exchange.request->keep_body) return Response{static_cast<int>(status), std::nullopt};
    return Response{static_cast<int>(status), std::move(exchange.body)};
  }
  // Whatever part of the answer had arrived is dropped: a body cut short is no answer.
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    return std::unexpected(exchange.verdict == PaceCheck::Verdict::stalled
                               ? stalled_text(stall)
                               : below_floor_text(floor));
  }
  const char* error = exchange.error.data();
  return std::unexpected(error[0] != '\0' ? std::string(error) : curl_easy_strerror(rc));
}

}  // namespace

Request get(std::string url, std::string_view token) {
  Request request;
  request.method = Method::get;
  request.url = std::move(url);
  request.token = token;
  return request;
}

Request post_json(std::string url, std::optional<std::string_view> token, std::string_view body) {
  Request request;
  request.method = Method::post;
  request.url = std::move(url);
  request.token = token;
  request.content_type = "application/json";
  request.body = body;
  return request;
}

Request put(std::string url, std::string_view content_type, std::string_view body) {
  Request request;
  request.method = Method::put;
  request.url = std::move(url);
  request.content_type = content_type;
  request.body = body;
  request.keep_body = false;
  return request;
}

void set_low_speed_time(std::chrono::seconds limit) { low_speed_seconds = limit.count(); }

std::expected<Response, std::string> send(const Request& request, Floor floor) {
  global_init();
  auto url = parse_url(request.url);
  if (!url) return std::unexpected(std::move(url.error()));
  auto headers = build_headers(request);
  if (!headers) return std::unexpected(std::move(headers.error()));

  // Before the handle: its clean-up closes the sockets through the exchange's callback.
  Exchange exchange;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(curl_easy_strerror(CURLE_FAILED_INIT));
  const std::chrono::seconds stall(low_speed_seconds.load());
  exchange.request = &request;
  exchange.handle = easy.get();
  exchange.pace = PaceCheck(floor, stall, PaceCheck::Clock::now());

  set_connection_options(exchange, url->get(), headers->get());
  set_callbacks(exchange);
  set_method(exchange);
  const CURLcode rc = curl_easy_perform(easy.get());
  return outcome(exchange, rc, floor, stall);
}

Reply as_json(const Response& response) {
  Reply reply{response.status, nullptr};
  if (!response.body || response.body->empty()) return reply;
  // A body nested deeper than any reply of the service reads as not JSON, like any other body
  // the commands cannot use.
  if (auto parsed = util::parse_bounded_ordered(*response.body)) reply.body = std::move(*parsed);
  return reply;
}

std::string status_text(int status) {
  const char* reason = "<unknown status code>";
  switch (status) {
    // clang-format off
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 102: reason = "Processing"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non-Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 207: reason = "Multi-Status"; break;
    case 208: reason = "Already Reported"; break;
    case 226: reason = "IM Used"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 305: reason = "Use Proxy"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    default: break;
      // clang-format on
  }
  return fmt::format("{} {}", status, reason);
}

std::string encode_body(const util::Json& body) {
  // util::Json keeps object keys in a std::map of std::string, so they come out in ascending
  // byte order whatever order the caller added them in.
  return body.dump(-1, ' ', false, util::Json::error_handler_t::replace);
}

}  // namespace kestrune::uploader::http
