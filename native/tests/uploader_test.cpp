// The service client against the stand-in event service as a real process on 127.0.0.1:
// sign-in, events, favourite picks, the request conventions and the failure texts; replies
// nested too deep, a trickling server, and the harness refusing deeply nested arguments.
#include "uploader/uploader.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <thread>

#include "support/service_fixture.h"

namespace kestrune {
namespace {

using nlohmann::json;
using testing::ServiceTest;
using namespace uploader;

// Gives the error text of a failed result, and a fixed marker when the call succeeded, so that
// comparing against an expected failure text reports a success as a mismatch instead of reading
// error() from a value.
template <typename T>
std::string failure_of(const std::expected<T, std::string>& result) {
  return result ? std::string("<succeeded>") : result.error();
}

// Serialises through the type's own to_json into an OrderedJson and dumps it compactly, so the
// expected strings follow the key order to_json inserts (the event tests expect id, title, date,
// status, role, which is not alphabetical).
template <typename T>
std::string encoded(const T& value) {
  util::OrderedJson j;
  to_json(j, value);
  return util::dump_compact(j);
}

// A server on 127.0.0.1 that answers each connection, once its request head has arrived, with
// `at_once` and then `trickled` two bytes every 100 ms: 20 bytes a second, never a stall.
class Trickler {
 public:
  // Binding port 0 lets the kernel choose a free loopback port, which getsockname reads back into
  // base_. The serving thread starts last, once the listener and base_ are ready.
  Trickler(std::string at_once, std::string trickled)
      : at_once_(std::move(at_once)), trickled_(std::move(trickled)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("trickler cannot listen");
    base_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ is set before the join because serve checks it after each 100 ms poll and after each
  // two-byte send. The listener is closed only after the thread has ended, so the thread never
  // polls a closed descriptor.
  ~Trickler() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  Trickler(const Trickler&) = delete;
  Trickler& operator=(const Trickler&) = delete;

  [[nodiscard]] const std::string& base() const { return base_; }
  // Whether some answer went out to its last byte.
  [[nodiscard]] bool finished() const { return finished_; }

 private:
  // Handles one connection at a time. It reads until the blank line that ends the request head, or
  // until the peer closes or errors, and ignores the body. It then sends `at_once` in one call and
  // `trickled` in two-byte pieces with 100 ms pauses. Example: 600 trickled bytes take 300 sends,
  // about 30 s. MSG_NOSIGNAL turns a send to a client that has hung up into a failed send, not a
  // SIGPIPE in the test process.
  void serve() {
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      // The 100 ms timeout keeps the loop waking up to see stop_ even when no client ever
      // connects.
      if (::poll(&ready, 1, 100) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      bool sent = ::send(fd, at_once_.data(), at_once_.size(), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(at_once_.size());
      // Stops at the first short or failed send, which happens when the client has given up, or
      // when the destructor sets stop_. The trickled part is then abandoned.
      for (std::size_t i = 0; sent && i < trickled_.size() && !stop_; i += 2) {
        const std::size_t n = std::min<std::size_t>(2, trickled_.size() - i);
        sent = ::send(fd, trickled_.data() + i, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      // finished_ is set only when every byte went out and no stop was asked for. That lets a test
      // show that the client returned before the answer was complete.
      if (sent && !stop_) finished_ = true;
      ::close(fd);
    }
  }

  std::string at_once_;
  std::string trickled_;
  int listener_ = -1;
  std::string base_;
  // Both flags are atomic because the serving thread writes them while the test thread reads them.
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

// `kestrune-harness serve` on a free port of 127.0.0.1, stopped with SIGTERM when dropped.
class ServingHarness {
 public:
  // Finds a free port by binding a throwaway socket to port 0 and closing it, then passes that
  // number to the harness. The child's environment is the current one plus XDG_CONFIG_HOME
  // pointing at `config`. argv and envp point into argv_store and env_store, so those vectors must
  // stay alive until posix_spawn returns. posix_spawn does not search PATH, so argv[0] must be a
  // full path.
  explicit ServingHarness(const std::filesystem::path& config) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("no free port");
    port_ = ntohs(addr.sin_port);
    ::close(s);
    std::vector<std::string> argv_store = {testing::harness_path(), "serve", "--port",
                                           std::to_string(port_)};
    std::vector<std::string> env_store;
    for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
    env_store.push_back("XDG_CONFIG_HOME=" + config.string());
    std::vector<char*> argv, envp;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0)
      throw std::runtime_error("cannot start the harness");
  }
  // SIGTERM stops the serving harness, and waitpid reaps it so no zombie outlives the test.
  ~ServingHarness() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  ServingHarness(const ServingHarness&) = delete;
  ServingHarness& operator=(const ServingHarness&) = delete;

  // Posts `body` to /invoke/{name}, waiting up to 20 s for the harness to come up.
  httplib::Result invoke(const std::string& name, const std::string& body) {
    // A falsy httplib result means no connection, usually because the harness is not listening
    // yet. The loop retries that every 50 ms for up to 20 s. Any HTTP reply, error statuses
    // included, returns at once. After the deadline the last failed result is returned.
    httplib::Client client("127.0.0.1", port_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      auto res = client.Post("/invoke/" + name, body, "application/json");
      if (res || std::chrono::steady_clock::now() > until) return res;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

 private:
  int port_ = 0;
  pid_t pid_ = 0;
};

// Serialises each brief through to_json into an ordered array. As a non-template overload it is
// preferred over the generic `encoded` for a vector of briefs.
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
  // The code is the text after the last space of the logged line. If the line held no space, npos
  // + 1 wraps to 0 and the whole line would be taken.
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
  // The verify body lists "code" before "identifier", so its keys go out in alphabetical order
  // rather than in argument order.
  EXPECT_EQ(verified[0]["body"], R"({"code":")" + code + R"(","identifier":" Ann@Example.com "})");
  EXPECT_TRUE(verified[0]["authorization"].is_null());

  // The token works for the other commands; a used code does not work twice.
  EXPECT_TRUE(list_events(base(), login->token).has_value());
  EXPECT_EQ(failure_of(otp_verify(base(), " Ann@Example.com ", code)),
            "login failed (401 Unauthorized)");
}

// One scripted reply for either sign-in endpoint, and the text the client call should turn it
// into.
struct SignInCase {
  int status;
  json body;  // a string is sent as a raw, non-JSON body
  bool verify;
  std::string expected;  // failure text, or the encoded LoginOut / "null" on success
};

// The request step succeeds on any status from 200 to 299, whatever the body (299 with HTML, 204
// with none), and 300 already fails. A status without a standard reason, such as 499, reads
// "<unknown status code>". Verify needs session_token to be a string, even an empty one. A number,
// a non-JSON body or a null body all give the same text. A missing user becomes null, and any
// other user value passes through unchanged.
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
    // Clears the previous case's rule and recorded requests, so each case sees only its own reply.
    reset();
    const std::string path = c.verify ? "/auth/otp/verify" : "/auth/otp/request";
    // A string body goes out as raw text so the client meets a reply that is not JSON at all,
    // instead of a JSON string literal.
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

// Items without a non-empty string id are dropped: numeric, empty or missing ids, and entries that
// are not objects. Titles are trimmed, and a title that is blank after trimming (the ideographic
// space U+3000 counts) or is not a string becomes "Untitled event". An empty date stays "", a
// non-string date becomes null. The role comes from my_role only, so "role":"host" reads as null.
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

  // A bare top-level array, not wrapped in "items", and an object without "items" both read as an
  // empty list rather than a failure.
  for (const json& body : {json::array({{{"id", "x"}}}), json::object()}) {
    reset();
    respond("/events", 200, body, "GET");
    auto none = list_events(base(), token);
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());
  }
}

// Arguments are title, date, venue, type, custom type and access mode, as the request bodies show.
// Each is trimmed, and an empty or absent value leaves its key out (the "" venue is missing from
// the first body). custom_type goes out with type "Other" but not with "other", so that match is
// case-sensitive.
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
  // A title that is blank after trimming fails before any request reaches the service.
  EXPECT_TRUE(service->requests().empty());
}

// How error texts are chosen: a 201 without an id, or with a non-JSON body, is still a failure. A
// string detail, else a string message, is trimmed and shown. When detail is an object, only its
// trimmed message is used. A blank one falls back to the generic status text, and the top-level
// message ("hidden") is then ignored. A 401 always gives the session-expired text, whatever the
// body says.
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

// One group per item, in order, including items that are not objects or have no media (count 0). A
// blank, non-string or missing user name becomes "Client", while " Ann " is kept untrimmed. Within
// a group, non-object, non-string and blank filenames are dropped, but duplicates and surrounding
// spaces stay, giving Ann's count of 5. "all" keeps the first spelling of each name compared
// without case, non-ASCII letters included (été.jpg joins ÉTÉ.JPG), yet " a.jpg " and "a.jpg" stay
// apart.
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
  // A 403 gets its own fixed text, whatever detail the service sends.
  respond(path, 403, {{"detail", "not yours"}});
  EXPECT_EQ(failure_of(fetch_client_favorites(base(), token(), event)),
            "only the event's owner or host can read client favourites");
  reset();
  respond(path, 200, {{"other", 1}});
  auto empty = fetch_client_favorites(base(), token(), event);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(encoded(*empty), R"({"groups":[],"all":[]})");
}

// Each command turns a rejected credential into its own text. create_session keeps the generic
// status form, and upload_files prefixes "unauthorized: " even with no files, because the sign
// request still goes out. The check covers both an empty token and a wrong one.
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
  // The service itself refuses a request without any credential.
  httplib::Client plain("127.0.0.1", service->port());
  auto bare = plain.Get("/events");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 401);

  // The empty token still goes out as a bearer credential.
  const auto sent = requests_to("/events");
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(sent[0]["authorization"].get<std::string>().starts_with("Bearer"));
}

// A trailing slash on the base is not removed, so the service sees "//events" and answers 404.
TEST_F(ServiceTest, BaseIsUsedExactlyAndBadRequestsAreNotSent) {
  const std::string token = this->token();
  reset();
  EXPECT_EQ(failure_of(list_events(base() + "/", token)), "could not load events (404 Not Found)");
  const auto seen = service->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "//events");
  reset();

  // Each of these fails with "network: " followed by a reason, and the size above 9 requires text
  // beyond that nine-character prefix. They cover an empty base, a host without a scheme,
  // host:port without a scheme, and a scheme other than HTTP.
  for (const std::string bad_base : {"", "events.example", "127.0.0.1:1", "ftp://127.0.0.1:1"}) {
    const std::string text = failure_of(list_events(bad_base, token));
    EXPECT_TRUE(text.starts_with("network: ") && text.size() > 9) << bad_base << ": " << text;
  }
  // A token carrying CR LF plus a header is refused before sending, and the failure text does not
  // echo the token back.
  const std::string broken_token = token + "\r\nX-Injected: 1";
  for (const auto& text : {failure_of(list_events(base(), broken_token)),
                           failure_of(create_session(base(), broken_token, "e", 0, 0))}) {
    EXPECT_TRUE(text.starts_with("network: ")) << text;
    EXPECT_EQ(text.find(token), std::string::npos) << text;
  }
  // None of the bad bases or broken tokens produced a request at the service since the reset.
  EXPECT_TRUE(service->requests().empty());
}

// A drop rule closes the connection on /events only, and the failure leaves the token out of its
// text.
TEST_F(ServiceTest, DroppedAndStalledConnectionsFailWithNetwork) {
  const std::string token = this->token();
  service->control({{"action", "drop"}, {"path", "/events"}});
  const std::string dropped = failure_of(list_events(base(), token));
  EXPECT_TRUE(dropped.starts_with("network: ") && dropped.size() > 9) << dropped;
  EXPECT_EQ(dropped.find(token), std::string::npos);
  EXPECT_TRUE(otp_request(base(), "ann").has_value()) << "only /events drops";

  reset();
  service->control({{"action", "stall"}, {"path", "/events"}});
  // Shortens the stall limit to 1 s for this call and restores 120 s right after. No assertion
  // sits between the two calls, so later tests always get the long limit back. The 900 ms lower
  // bound shows the client waited about that second rather than failing early.
  uploader::http::set_low_speed_time(std::chrono::seconds(1));
  const auto started = std::chrono::steady_clock::now();
  const std::string stalled = failure_of(list_events(base(), token));
  const auto waited = std::chrono::steady_clock::now() - started;
  uploader::http::set_low_speed_time(std::chrono::seconds(120));
  EXPECT_TRUE(stalled.starts_with("network: ") && stalled.size() > 9) << stalled;
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  reset();  // releases the stalled request
}

// An answer whose body does not arrive whole is a failed send, never a short or empty answer.
TEST_F(ServiceTest, AnswersCutOffInTheBodyFailWithNetwork) {
  const std::string token = this->token();
  const std::string listed =
      R"({"items":[{"id":"e1","title":"Gala","date":null,"status":"active","role":"owner"}]})";
  struct Case {
    const char* name;
    json rule;  // added to a "respond" rule for /events with the listing above
    bool whole;
  };
  const Case cases[] = {
      {"length promised, connection closed inside the body", {{"cut", 30}}, false},
      {"length promised, connection closed before the body", {{"cut", 0}}, false},
      {"chunked, connection closed before the last chunk", {{"chunked", true}, {"cut", 30}}, false},
      {"chunked, whole", {{"chunked", true}}, true},
  };
  // Each case merges its "cut" or "chunked" keys into a base rule that serves the one-event
  // listing. A body cut short, whether it was promised by a length or sent in chunks, must fail.
  // Only the complete chunked reply reads as a single event.
  for (const auto& c : cases) {
    reset();
    json rule{{"action", "respond"},
              {"path", "/events"},
              {"status", 200},
              {"raw", listed},
              {"content_type", "application/json"}};
    rule.update(c.rule);
    service->control(rule);
    const auto events = list_events(base(), token);
    if (c.whole) {
      ASSERT_TRUE(events) << c.name << ": " << events.error();
      EXPECT_EQ(events->size(), 1u) << c.name;
      continue;
    }
    const std::string text = failure_of(events);
    EXPECT_TRUE(text.starts_with("network: ") && text.size() > 9) << c.name << ": " << text;
  }
}

// The floor cuts a transfer that moves too slowly, either way, and never one that keeps a steady
// pace above it however long that takes; the time the service takes to answer does not count.
TEST_F(ServiceTest, FloorCutsTricklesNotSteadySlowTransfers) {
  // A floor of 512 * 1024 = 524288 bytes a second over 0.5 s windows, which is the figure in the
  // expected message. The body is 6 << 20 = 6291456 bytes. At 2 << 20 bytes a second it takes
  // about 3 s, six windows. At 128 KiB a second it would take about 48 s, so returning within 30 s
  // proves the floor cut it.
  const http::Floor floor{512 * 1024, std::chrono::milliseconds(500)};
  // Larger than what the loopback's socket buffers take in at once (about 3 MB here), so that
  // the sender too sees the pace at which the service reads.
  const std::string body(std::size_t{6} << 20, 'x');
  const std::string cut =
      "Operation too slow: less than 524288 bytes/sec transferred the last 0.5 seconds";
  struct Case {
    const char* name;
    bool upload;
    long rate;  // bytes a second
    bool completes;
  };
  const Case cases[] = {
      {"upload, steady above the floor", true, 2 << 20, true},
      {"download, steady above the floor", false, 2 << 20, true},
      {"upload, trickle below the floor", true, 128 * 1024, false},
      {"download, trickle below the floor", false, 128 * 1024, false},
  };
  for (const auto& c : cases) {
    reset();
    if (c.upload) {
      // For uploads the service reads the PUT body at `rate`, so the client's sending slows to
      // match. For downloads the service writes the /big body at that rate.
      service->control({{"action", "throttle"}, {"path", "/__sink/*"}, {"rate", c.rate}});
    } else {
      service->control({{"action", "respond"},
                        {"path", "/big"},
                        {"status", 200},
                        {"raw", body},
                        {"rate", c.rate}});
    }
    const auto started = std::chrono::steady_clock::now();
    const auto sent = c.upload
                          ? http::send(http::put(base() + "/__sink/a", "image/jpeg", body), floor)
                          : http::send(http::get(base() + "/big", "t"), floor);
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.completes) {
      ASSERT_TRUE(sent) << c.name << ": " << sent.error();
      EXPECT_EQ(sent->status, 200) << c.name;
      if (!c.upload) {
        EXPECT_EQ(sent->body, body) << c.name;
      }
      // Several windows long: the floor was checked again and again on the way.
      EXPECT_GE(took, 4 * floor.window) << c.name;
    } else {
      EXPECT_EQ(failure_of(sent), cut) << c.name;
      EXPECT_LT(took, std::chrono::seconds(30)) << c.name << ": waited for the whole body";
    }
  }
  // Leaves no throttle or respond rule behind for the next test.
  reset();
}

// A reply nested far deeper than any the service sends reads as a body that is not JSON: each
// command gives the text it gives for an unusable body, and the process lives on.
TEST_F(ServiceTest, DeeplyNestedRepliesReadAsNotJson) {
  // Depth 100000 goes far beyond what the reader accepts. The session_token at the top level is
  // still not read, because the whole body is treated as unusable.
  const std::string deep = testing::nested_json(100'000);
  respond_raw("/auth/otp/verify", 200, R"({"session_token": "t", "user": )" + deep + "}");
  EXPECT_EQ(failure_of(otp_verify(base(), "ann", "123456")), "no session_token in response");

  respond_raw("/events/e1/client-favorites", 200, R"({"items": )" + deep + "}");
  auto picks = fetch_client_favorites(base(), "tok", "e1");
  ASSERT_TRUE(picks) << picks.error();
  EXPECT_EQ(encoded(*picks), R"({"groups":[],"all":[]})");

  // An unreadable sign reply with status 200 gives an empty result list. With status 507 the
  // nested detail is ignored and the generic status text is shown.
  respond_raw("/events/e1/uploads/sign/batch", 200, R"({"results": )" + deep + "}");
  auto none = upload_files(base(), "tok", "e1", "s1", {});
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  respond_raw("/events/e2/uploads/sign/batch", 507, R"({"detail": )" + deep + "}");
  EXPECT_EQ(failure_of(upload_files(base(), "tok", "e2", "s1", {})),
            "sign batch failed (507 Insufficient Storage)");

  // The completing reply too, after a real put.
  testing::write_file(data / "a.jpg", "jpeg bytes");
  // The size 10 matches the ten bytes of "jpeg bytes" written just above.
  UpFile file{"a", (data / "a.jpg").string(), "a.jpg", "image/jpeg", "00", 10, {}, {}};
  respond(
      "/events/e3/uploads/sign/batch", 200,
      {{"results",
        {{{"client_file_id", "a"}, {"upload_url", base() + "/__sink/a"}, {"upload_id", "u1"}}}}});
  respond_raw("/events/e3/uploads/complete/batch", 500, deep);
  EXPECT_EQ(failure_of(upload_files(base(), "tok", "e3", "s1", {file})),
            "complete batch failed (500 Internal Server Error)");
  // The file was sent to the sink exactly once before the completing reply failed, so the upload
  // itself is not repeated.
  EXPECT_EQ(requests_to("/__sink/a").size(), 1u);
}

// A service that trickles its answer never stalls, so only the floor ends the call; an answer
// whose body was still trickling is no answer at all.
TEST(ServiceFloor, TricklingServiceEndsTheCall) {
  struct Case {
    const char* name;
    std::string at_once;
    std::string trickled;
  };
  const Case cases[] = {
      {"status line and headers", "",
       "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(600, 'a') + "\r\n\r\n"},
      {"body", "HTTP/1.1 200 OK\r\nContent-Length: 600\r\n\r\n", std::string(600, ' ')},
  };
  // 100 bytes a second over 1 s windows, while the Trickler sends 20 bytes a second, so every
  // window falls short. The 600 bytes of padding or body would need about 30 s to trickle out.
  const http::Floor floor{100, std::chrono::seconds(1)};  // the trickle moves 20 bytes a second
  for (const auto& c : cases) {
    // Created inside the loop, so its destructor stops the trickle and frees the port before the
    // next case.
    Trickler trickler(c.at_once, c.trickled);
    const auto sent = http::send(
        http::post_json(trickler.base() + "/auth/otp/verify", std::nullopt, R"({"code":"1"})"),
        floor);
    EXPECT_FALSE(trickler.finished()) << c.name << ": the call waited for the whole answer";
    EXPECT_EQ(failure_of(sent),
              "Operation too slow: less than 100 bytes/sec transferred the last 1 seconds")
        << c.name;
  }
}

// The path after the host goes out exactly as formed from `base`, `eventId` and the operation.
TEST_F(ServiceTest, PathGoesOutExactlyAsGiven) {
  // Neither dot segments nor doubled slashes are normalised. The base is joined to the operation
  // path byte for byte.
  const std::pair<std::string, std::string> bases[] = {
      {"/", "//auth/otp/request"},
      {"/api/", "/api//auth/otp/request"},
      {"/api/./", "/api/.//auth/otp/request"},
      {"/a/../", "/a/..//auth/otp/request"},
  };
  for (const auto& [suffix, path] : bases) {
    reset();
    (void)otp_request(base() + suffix, "ann");
    const auto seen = service->requests();
    ASSERT_EQ(seen.size(), 1u) << suffix;
    EXPECT_EQ(seen[0]["path"], path) << suffix;
  }
  reset();
  (void)fetch_client_favorites(base(), "tok", "../e1/.");
  const auto seen = service->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/events/../e1/./client-favorites");
}

// The harness refuses arguments nested deeper than any reader accepts and goes on serving.
TEST(HarnessArguments, DeeplyNestedBodyFailsAndTheHarnessServesOn) {
  testing::TempDir config;
  ServingHarness harness(config.path());
  // 90000 levels sent straight to the invoke endpoint are refused with 400 and a fixed JSON error,
  // and the harness keeps serving.
  const auto deep = harness.invoke("list_links", testing::nested_json(90'000));
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->status, 400);
  EXPECT_EQ(deep->body, R"({"err":"the arguments nest deeper than 128 levels"})");
  // Answered like every other call: no header opens it to other pages.
  for (const auto& [name, value] : deep->headers) {
    // Header names are compared in lower case because HTTP header names are case-insensitive.
    std::string lower = name;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_FALSE(lower.starts_with("access-control-")) << name << ": " << value;
  }

  // The wrapping object adds one level to the kMaxDepth - 1 deep value, a depth this test treats
  // as at the limit, and the call is still answered normally.
  const auto at_limit =
      harness.invoke("list_links", R"({"x": )" + testing::nested_json(util::kMaxDepth - 1) + "}");
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->body, R"({"ok":[]})");
  // A later call to a different command still answers, so the refused request did not stop the
  // harness.
  const auto after = harness.invoke("active_watches", "{}");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, R"({"ok":[]})");
}

// Runs the commands through the command table in process and through a spawned harness. Results
// come back as JSON text, so a string session id keeps its quotes and a command with no value
// gives "null".
TEST_F(ServiceTest, CommandsRunThroughTheTableAndTheHarness) {
  const std::string token = this->token();
  const std::string event = make_event("Gala");
  testing::CommandFixture f;
  auto listed = f.call("list_events", {{"base", base()}, {"token", token}});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, R"([{"id":")" + event +
                         R"(","title":"Gala","date":null,"status":"active","role":"owner"}])");
  // 4294967295 is 2^32 - 1 and 18446744073709551615 is 2^64 - 1. The recorded body shows both
  // reached the service unchanged.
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

  // With a rejected token the spawned harness exits with status 1 and prints the session-expired
  // text on stdout or stderr.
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
