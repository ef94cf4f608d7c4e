// A GoogleTest fixture over a freshly started stand-in event service: a signed-in user, helpers
// to set control rules and read the request log.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/devservice.h"
#include "support/test_support.h"
#include "uploader/http.h"
#include "uploader/uploader.h"

namespace kestrune::testing {

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() { start(); }

  void start() { service.emplace(devservice_path(harness_path()), data.path()); }
  void stop() { service.reset(); }
  [[nodiscard]] const std::string& base() const { return service->base(); }

  // Signs in through the two commands, reading the one-time code from the service's output.
  std::string sign_in(const std::string& identifier) {
    const std::size_t seen = service->line_count();
    auto requested = uploader::otp_request(base(), identifier);
    EXPECT_TRUE(requested.has_value()) << requested.error();
    const std::string line =
        service->wait_line("one-time code for ", std::chrono::seconds(20), seen);
    EXPECT_FALSE(line.empty());
    auto login = uploader::otp_verify(base(), identifier, line.substr(line.rfind(' ') + 1));
    EXPECT_TRUE(login.has_value()) << login.error();
    return login ? login->token : std::string();
  }

  std::string make_event(const std::string& title) {
    auto event = uploader::create_event(base(), token(), title, std::nullopt, std::nullopt,
                                        std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(event.has_value()) << event.error();
    return event ? event->id : std::string();
  }

  const std::string& token() {
    if (token_.empty()) token_ = sign_in("ann@example.com");
    return token_;
  }

  // Makes the service answer `path` (and `method`, when given) with `status` and `body`.
  void respond(const std::string& path, int status, const nlohmann::json& body,
               const std::string& method = "") {
    nlohmann::json rule{{"action", "respond"}, {"path", path}, {"status", status}};
    if (!body.is_null()) rule["body"] = body;
    if (!method.empty()) rule["method"] = method;
    service->control(rule);
  }
  void respond_raw(const std::string& path, int status, const std::string& raw) {
    service->control({{"action", "respond"}, {"path", path}, {"status", status}, {"raw", raw}});
  }
  void reset() { service->control({{"action", "reset"}}); }

  // The requests to `path` seen since the last reset.
  nlohmann::json requests_to(const std::string& path) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : service->requests()) {
      if (r["path"] == path) out.push_back(r);
    }
    return out;
  }

  TempDir data;
  std::optional<DevService> service;

 private:
  std::string token_;
};

}  // namespace kestrune::testing
