// Sign-in by one-time code. Neither the identifier, the code nor the token is kept or logged.
#include <fmt/format.h>

#include "uploader/http.h"
#include "uploader/refusal.h"
#include "uploader/uploader.h"

namespace kestrune::uploader {

// Asks the service to send a one-time code for `identifier`; any success status counts, and
// nothing is read from the answer.
std::expected<void, std::string> otp_request(const std::string& base,
                                             const std::string& identifier) {
  const std::string body = http::encode_body(util::Json{{"identifier", identifier}});
  http::Request request = http::post_json(base + "/auth/otp/request", std::nullopt, body);
  // The answer's body is dropped as it arrives, since only its status is used.
  request.keep_body = false;
  auto response = http::send(request);
  // Network failures carry libcurl's own text behind a "network: " prefix, apart from the status
  // failures below.
  if (!response) return std::unexpected("network: " + response.error());
  // Only the status counts: a message from the service never reaches the user here.
  if (!http::is_success(response->status))
    return std::unexpected(
        fmt::format("OTP request failed ({})", http::status_text(response->status)));
  return {};
}

// Trades the code for a session token; a success status without a string session_token is still a
// failure.
std::expected<LoginOut, std::string> otp_verify(const std::string& base,
                                                const std::string& identifier,
                                                const std::string& code) {
  const std::string body =
      http::encode_body(util::Json{{"code", code}, {"identifier", identifier}});
  auto response = http::send(http::post_json(base + "/auth/otp/verify", std::nullopt, body));
  if (!response) return std::unexpected("network: " + response.error());
  // as_json leaves the body null when it is empty or not JSON.
  const http::Reply reply = http::as_json(*response);
  if (!http::is_success(reply.status))
    return std::unexpected(fmt::format("login failed ({})", http::status_text(reply.status)));
  const auto* token = member(reply.body, "session_token");
  if (token == nullptr || !token->is_string())
    return std::unexpected(std::string("no session_token in response"));
  LoginOut out;
  out.token = token->get<std::string>();
  // The user object is optional: when absent, out.user keeps its default.
  if (const auto* user = member(reply.body, "user")) out.user = *user;
  return out;
}

}  // namespace kestrune::uploader
