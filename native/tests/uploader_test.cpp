// The service client against the stand-in event service as a real process on 127.0.0.1:
// sign-in, events, favourite picks, the request conventions and the failure texts.
#include "uploader/uploader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "support/service_fixture.h"

namespace kestrune {
namespace {

using nlohmann::json;
using testing::ServiceTest;
using namespace uploader;

template <typename T>
std::string failure_of(const std::expected<T, std::string>& result) {
  return result ? std::string("<succeeded>") : result.error();
}

template <typename T>
std::string encoded(const T& value) {
  util::OrderedJson j;
  to_json(j, value);
  return util::dump_compact(j);
}

std::string encoded(const std::vector<EventBrief>& events) {
  util::OrderedJson j = util::OrderedJson::array();
  for (const auto& e : events) {
    util::OrderedJson one;
    to_json(one, e);
    j.push_back(one);
  }
  return util::dump_compact(j);
}

TEST_F(ServiceTest, SignInSendsIdentifierAndCodeExactlyAndNoCredential) {
  ASSERT_TRUE(otp_request(base(), " Ann@Example.com ").has_value());
  const std::string line = service->wait_line("one-time code for ", std::chrono::seconds(20));
  const std::string code = line.substr(line.rfind(' ') + 1);
  auto login = otp_verify(base(), " Ann@Example.com ", code);
  ASSERT_TRUE(login) << login.error();
  EXPECT_EQ(login->token.size(), 64u);
  EXPECT_EQ(login->user["name"], "Ann@Example.com");

  const auto requested = requests_to("/auth/otp/request");
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_EQ(requested[0]["body"], R"({"identifier":" Ann@Example.com "})");
  EXPECT_EQ(requested[0]["content_type"], "application/json");
  EXPECT_TRUE(requested[0]["authorization"].is_null());
  const auto verified = requests_to("/auth/otp/verify");
  ASSERT_EQ(verified.size(), 1u);
  EXPECT_EQ(verified[0]["body"], R"({"code":")" + code + R"(","identifier":" Ann@Example.com "})");
  EXPECT_TRUE(verified[0]["authorization"].is_null());

  // The token works for the other commands; a used code does not work twice.
  EXPECT_TRUE(list_events(base(), login->token).has_value());
  EXPECT_EQ(failure_of(otp_verify(base(), " Ann@Example.com ", code)),
            "login failed (401 Unauthorized)");
}

struct SignInCase {
  int status;
  json body;  // a string is sent as a raw, non-JSON body
  bool verify;
  std::string expected;  // failure text, or the encoded LoginOut / "null" on success
};

TEST_F(ServiceTest, SignInRepliesAndRefusals) {
  const SignInCase cases[] = {
      {429,
       {{"detail", {{"message", "slow down"}}}},
       false,
       "OTP request failed (429 Too Many Requests)"},
      {401, nullptr, false, "OTP request failed (401 Unauthorized)"},
      {300, nullptr, false, "OTP request failed (300 Multiple Choices)"},
      {299, "<html>ok</html>", false, "null"},
      {204, nullptr, false, "null"},
      {401, {{"detail", "bad code"}}, true, "login failed (401 Unauthorized)"},
      {499, nullptr, true, "login failed (499 <unknown status code>)"},
      {200, {{"session_token", 7}}, true, "no session_token in response"},
      {200, "<html>", true, "no session_token in response"},
      {200, nullptr, true, "no session_token in response"},
      {200, {{"session_token", ""}}, true, R"({"token":"","user":null})"},
      {200, {{"session_token", "t"}, {"user", "ann"}}, true, R"({"token":"t","user":"ann"})"},
      {201,
       {{"user", {{"name", "A"}, {"id", 3}}}, {"session_token", "t"}},
       true,
       R"({"token":"t","user":{"id":3,"name":"A"}})"},
  };
  for (const auto& c : cases) {
    reset();
    const std::string path = c.verify ? "/auth/otp/verify" : "/auth/otp/request";
    if (c.body.is_string())
      respond_raw(path, c.status, c.body.get<std::string>());
    else
      respond(path, c.status, c.body);
    std::string got;
    if (c.verify) {
      auto login = otp_verify(base(), "ann", "1234");
      got = login ? encoded(*login) : login.error();
    } else {
      auto sent = otp_request(base(), "ann");
      got = sent ? "null" : sent.error();
    }
    EXPECT_EQ(got, c.expected) << c.status << " " << c.body.dump();
  }
}

TEST_F(ServiceTest, EventsAreReadLeniently) {
  const std::string token = this->token();
  respond("/events", 200,
          {{"items", json::array({{{"id", "a"}, {"title", "  Gala  "}, {"my_role", "owner"}},
                                  {{"id", 7}, {"title", "numeric id"}},
                                  {{"id", ""}, {"title", "empty id"}},
                                  {{"title", "no id"}},
                                  "text",
                                  {{"id", "b"},
                                   {"title", " \u3000"},
                                   {"date", ""},
                                   {"status", "live"},
                                   {"role", "host"}},
                                  {{"id", "c"}, {"title", 5}, {"date", 5}}})}},
          "GET");
  auto events = list_events(base(), token);
  ASSERT_TRUE(events) << events.error();
  EXPECT_EQ(encoded(*events),
            R"([{"id":"a","title":"Gala","date":null,"status":null,"role":"owner"},)"
            R"({"id":"b","title":"Untitled event","date":"","status":"live","role":null},)"
            R"({"id":"c","title":"Untitled event","date":null,"status":null,"role":null}])");

  for (const json& body : {json::array({{{"id", "x"}}}), json::object()}) {
    reset();
    respond("/events", 200, body, "GET");
    auto none = list_events(base(), token);
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());
  }
}

TEST_F(ServiceTest, CreateEventSendsTrimmedKeysAndLeavesBlanksOut) {
  const std::string token = this->token();
  auto made = create_event(base(), token, " Gala ", " 2025-06-01 ", "", " Other ", " Launch ",
                           std::nullopt);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->title, "Gala");
  EXPECT_EQ(made->role, "owner");
  auto other =
      create_event(base(), token, "Party", std::nullopt, " Hall ", "other", "Launch", " public ");
  ASSERT_TRUE(other) << other.error();

  const auto sent = requests_to("/events");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["body"],
            R"({"custom_type":"Launch","date":"2025-06-01","title":"Gala","type":"Other"})");
  EXPECT_EQ(sent[0]["authorization"], "Bearer " + token);
  EXPECT_EQ(sent[1]["body"],
            R"({"access_mode":"public","title":"Party","type":"other","venue":"Hall"})");

  // Both are listed, and still after a restart of the service.
  stop();
  start();
  auto listed = list_events(base(), token);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, made->id);
  EXPECT_EQ((*listed)[1].title, "Party");

  // A blank title sends nothing.
  reset();
  EXPECT_EQ(failure_of(create_event(base(), token, " \t ", std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt, std::nullopt)),
            "give the event a name");
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(ServiceTest, CreateEventRefusals) {
  const std::string token = this->token();
  EXPECT_EQ(failure_of(create_event(base(), token, std::string(130, 'x'), std::nullopt,
                                    std::nullopt, std::nullopt, std::nullopt, std::nullopt)),
            "Title too long");
  const std::pair<int, json> cases[] = {
      {201, {{"title", "x"}}},
      {201, "created"},
      {422, {{"detail", "  Title too long  "}}},
      {400, {{"message", "  Title too long  "}}},
      {409, {{"detail", {{"code", "dup"}, {"message", " Exists "}}}, {"message", "other"}}},
      {500, nullptr},
      {422, {{"detail", {{"message", "  "}}}, {"message", "hidden"}}},
      {401, {{"detail", {{"code", "x"}, {"message", "y"}}}}},
  };
  const std::string expected[] = {
      "the server created the event but returned no id",
      "the server created the event but returned no id",
      "Title too long",
      "Title too long",
      "Exists",
      "could not create the event (500 Internal Server Error)",
      "could not create the event (422 Unprocessable Entity)",
      "session expired — sign in again in Settings",
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    reset();
    if (cases[i].second.is_string())
      respond_raw("/events", cases[i].first, cases[i].second.get<std::string>());
    else
      respond("/events", cases[i].first, cases[i].second, "POST");
    EXPECT_EQ(failure_of(create_event(base(), token, "Gala", std::nullopt, std::nullopt,
                                      std::nullopt, std::nullopt, std::nullopt)),
              expected[i]);
  }
}

TEST_F(ServiceTest, FavouritePicksGroupByClientAndMergeCaseInAll) {
  const std::string event = make_event("Wedding");
  service->control({{"action", "favorites"},
                    {"event_id", event},
                    {"items", json::array({{{"user", {{"name", " Ann "}}},
                                            {"media", json::array({{{"filename", "IMG_0001.JPG"}},
                                                                   {{"filename", "b.jpg"}},
                                                                   {{"filename", "b.jpg"}},
                                                                   {{"filename", "   "}},
                                                                   {{"filename", 5}},
                                                                   "c.jpg",
                                                                   {{"filename", " a.jpg "}},
                                                                   {{"filename", "ÉTÉ.JPG"}}})}},
                                           {{"user", {{"name", "  "}}},
                                            {"media", json::array({{{"filename", "img_0001.jpg"}},
                                                                   {{"filename", "a.jpg"}},
                                                                   {{"filename", "été.jpg"}}})}},
                                           {{"user", {{"name", 3}}}},
                                           "not an object",
                                           {{"media", json::array({{{"filename", "B.JPG"}}})}}})}});
  auto picks = fetch_client_favorites(base(), token(), event);
  ASSERT_TRUE(picks) << picks.error();
  EXPECT_EQ(encoded(*picks),
            R"({"groups":[{"client":" Ann ","count":5,"filenames":["IMG_0001.JPG","b.jpg","b.jpg",)"
            R"(" a.jpg ","ÉTÉ.JPG"]},{"client":"Client","count":3,"filenames":["img_0001.jpg",)"
            R"("a.jpg","été.jpg"]},{"client":"Client","count":0,"filenames":[]},)"
            R"({"client":"Client","count":0,"filenames":[]},)"
            R"({"client":"Client","count":1,"filenames":["B.JPG"]}],)"
            R"("all":["IMG_0001.JPG","b.jpg"," a.jpg ","ÉTÉ.JPG","a.jpg"]})");
  const auto sent = requests_to("/events/" + event + "/client-favorites");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "GET");
  EXPECT_EQ(sent[0]["authorization"], "Bearer " + token());

  // An event of another user is not found; 403, 401 and a reply without items.
  EXPECT_EQ(failure_of(fetch_client_favorites(base(), token(), "evt_missing")),
            "could not load favourites (404 Not Found)");
  EXPECT_EQ(failure_of(fetch_client_favorites(base(), "wrong", event)),
            "session expired — sign in again in Settings");
  const std::string path = "/events/" + event + "/client-favorites";
  respond(path, 403, {{"detail", "not yours"}});
  EXPECT_EQ(failure_of(fetch_client_favorites(base(), token(), event)),
            "only the event's owner or host can read client favourites");
  reset();
  respond(path, 200, {{"other", 1}});
  auto empty = fetch_client_favorites(base(), token(), event);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(encoded(*empty), R"({"groups":[],"all":[]})");
}

TEST_F(ServiceTest, UnauthorizedFormsPerCommand) {
  const std::string event = make_event("Gala");
  const std::string expired = "session expired — sign in again in Settings";
  for (const std::string bad : {"", "wrong-token"}) {
    EXPECT_EQ(failure_of(list_events(base(), bad)), expired);
    EXPECT_EQ(failure_of(create_event(base(), bad, "Gala", std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt, std::nullopt)),
              expired);
    EXPECT_EQ(failure_of(fetch_client_favorites(base(), bad, event)), expired);
    EXPECT_EQ(failure_of(create_session(base(), bad, event, 0, 0)),
              "create session failed (401 Unauthorized)");
    EXPECT_EQ(failure_of(upload_files(base(), bad, event, "s", {})),
              "unauthorized: session expired — sign in again in Settings");
  }
  // The empty token still goes out as a bearer credential.
  const auto sent = requests_to("/events");
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(sent[0]["authorization"].get<std::string>().starts_with("Bearer"));
}

TEST_F(ServiceTest, BaseIsUsedExactlyAndBadRequestsAreNotSent) {
  const std::string token = this->token();
  reset();
  EXPECT_EQ(failure_of(list_events(base() + "/", token)), "could not load events (404 Not Found)");
  const auto seen = service->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "//events");
  reset();

  for (const std::string bad_base : {"", "events.example", "127.0.0.1:1", "ftp://127.0.0.1:1"}) {
    const std::string text = failure_of(list_events(bad_base, token));
    EXPECT_TRUE(text.starts_with("network: ") && text.size() > 9) << bad_base << ": " << text;
  }
  const std::string broken_token = token + "\r\nX-Injected: 1";
  for (const auto& text : {failure_of(list_events(base(), broken_token)),
                           failure_of(create_session(base(), broken_token, "e", 0, 0))}) {
    EXPECT_TRUE(text.starts_with("network: ")) << text;
    EXPECT_EQ(text.find(token), std::string::npos) << text;
  }
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(ServiceTest, DroppedAndStalledConnectionsFailWithNetwork) {
  const std::string token = this->token();
  service->control({{"action", "drop"}, {"path", "/events"}});
  const std::string dropped = failure_of(list_events(base(), token));
  EXPECT_TRUE(dropped.starts_with("network: ") && dropped.size() > 9) << dropped;
  EXPECT_EQ(dropped.find(token), std::string::npos);
  EXPECT_TRUE(otp_request(base(), "ann").has_value()) << "only /events drops";

  reset();
  service->control({{"action", "stall"}, {"path", "/events"}});
  uploader::http::set_low_speed_time(std::chrono::seconds(1));
  const auto started = std::chrono::steady_clock::now();
  const std::string stalled = failure_of(list_events(base(), token));
  const auto waited = std::chrono::steady_clock::now() - started;
  uploader::http::set_low_speed_time(std::chrono::seconds(120));
  EXPECT_TRUE(stalled.starts_with("network: ") && stalled.size() > 9) << stalled;
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  reset();  // releases the stalled request
}

TEST_F(ServiceTest, CommandsRunThroughTheTableAndTheHarness) {
  const std::string token = this->token();
  const std::string event = make_event("Gala");
  testing::CommandFixture f;
  auto listed = f.call("list_events", {{"base", base()}, {"token", token}});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, R"([{"id":")" + event +
                         R"(","title":"Gala","date":null,"status":"active","role":"owner"}])");
  auto session = f.call("create_session", {{"base", base()},
                                           {"token", token},
                                           {"eventId", event},
                                           {"totalFiles", 4294967295u},
                                           {"totalBytes", 18446744073709551615u}});
  ASSERT_TRUE(session) << session.error();
  EXPECT_TRUE(session->starts_with("\"ses_")) << *session;
  EXPECT_EQ(requests_to("/events/" + event + "/uploads/session").at(0)["body"],
            R"({"total_bytes":18446744073709551615,"total_files":4294967295})");
  auto requested = f.call("otp_request", {{"base", base()}, {"identifier", "bob"}});
  ASSERT_TRUE(requested) << requested.error();
  EXPECT_EQ(*requested, "null");

  const auto run = testing::run_process({testing::harness_path(), "invoke", "list_events",
                                         json{{"base", base()}, {"token", "nope"}}.dump()},
                                        {"XDG_CONFIG_HOME=" + (data.path() / "config").string()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE((run.out + run.err).find("session expired — sign in again in Settings"),
            std::string::npos)
      << run.out << run.err;
}

}  // namespace
}  // namespace kestrune
