// The harness as real processes: one process at a time on a configuration folder, and `serve`
// answering only requests addressed to itself from its own page.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "util/json.h"

// The process environment, which the Served constructor copies into the spawned server's
// environment with XDG_CONFIG_HOME replaced.
extern char** environ;

namespace kestrune {
namespace {

using testing::TempDir;
using util::Json;
using namespace std::chrono_literals;

// Binds a loopback TCP socket with port 0 so the kernel picks an unused port, reads that port back
// with getsockname, closes the socket and returns the port.
int free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // sin_port stays zero from the value-initialisation, which is what asks the kernel to choose the
  // port.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  (void)::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  (void)::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  // getsockname reports the port in network byte order; ntohs turns it into the plain number used
  // in URLs and arguments.
  return ntohs(addr.sin_port);
}

// `kestrune-harness serve` over a configuration folder, stopped (SIGTERM) when it goes.
class Served {
 public:
  // Copies every inherited environment entry except XDG_CONFIG_HOME, appends one that names
  // config, and spawns the harness as `serve --port <port>`. The server therefore keeps its lock
  // and files under that folder. If the spawn fails, pid_ stays -1, so ready() returns false at
  // once and stop() does nothing.
  Served(const std::filesystem::path& config, int port) : port_(port) {
    const std::string harness = testing::harness_path();
    const std::string port_text = std::to_string(port);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("XDG_CONFIG_HOME=")) env.emplace_back(*e);
    }
    env.push_back("XDG_CONFIG_HOME=" + config.string());
    // envp and argv point into the strings of env, harness and port_text, which stay alive until
    // posix_spawn has returned.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv = {const_cast<char*>(harness.c_str()), const_cast<char*>("serve"),
                               const_cast<char*>("--port"), const_cast<char*>(port_text.c_str()),
                               nullptr};
    if (::posix_spawn(&pid_, harness.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
  }
  // Stopping in the destructor means a failed assertion still ends the server and releases its
  // lock before the next test.
  ~Served() { stop(); }
  // Copies are deleted, since two copies would both signal and reap the same pid.
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  // Whether it answers on its port within a few seconds.
  bool ready() const {
    httplib::Client client("127.0.0.1", port_);
    // Polls at most 250 times, 20 ms apart, so about five seconds. A result from Post means the
    // server answered with some status, which is all this check needs.
    for (int i = 0; i < 250 && pid_ > 0; ++i) {
      if (client.Post("/invoke/active_watches")) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // SIGTERM followed by waitpid reaps the child, so its lock is released before the caller goes
  // on. Setting pid_ to -1 turns the destructor's later call into a no-op.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  int port_;
  pid_t pid_ = -1;
};

TEST(HarnessLock, OneProcessPerConfigurationFolder) {
  TempDir config;
  TempDir other;
  const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + config.path().string()};
  const std::string refusal = "Kestrune is already running: another process holds " +
                              (config / "com.kestrune.desktop/kestrune.lock").string() + "\n";

  // Both the `invoke` and the second `serve` below share this XDG_CONFIG_HOME, and each must be
  // refused with exit code 1 and the exact text that names the lock file.
  Served first(config.path(), free_port());
  ASSERT_TRUE(first.ready());
  auto invoked = testing::run_process({testing::harness_path(), "invoke", "list_links", "{}"}, env);
  EXPECT_EQ(invoked.exit_code, 1);
  EXPECT_EQ(invoked.err, refusal);
  EXPECT_EQ(invoked.out, "");
  // Bounded, since a second server that did start would never end by itself.
  auto second = testing::run_process({"/usr/bin/timeout", "20", testing::harness_path(), "serve",
                                      "--port", std::to_string(free_port())},
                                     env);
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err, refusal);

  // Another configuration folder is another program's.
  auto elsewhere = testing::run_process({testing::harness_path(), "invoke", "list_links", "{}"},
                                        {"XDG_CONFIG_HOME=" + other.path().string()});
  // A zero exit here shows the lock belongs to one configuration folder and not to the machine.
  EXPECT_EQ(elsewhere.exit_code, 0) << elsewhere.err;

  // The lock goes with the process, however it ends.
  first.stop();
  auto after = testing::run_process({testing::harness_path(), "invoke", "list_links", "{}"}, env);
  EXPECT_EQ(after.exit_code, 0) << after.err;
  // "[]\n" is the empty link list, since nothing was ever added under config.
  EXPECT_EQ(after.out, "[]\n");
}

TEST(HarnessRequests, OnlyItsOwnPageIsAnswered) {
  TempDir config;
  TempDir shoot;
  const int port = free_port();
  Served served(config.path(), port);
  ASSERT_TRUE(served.ready());
  const std::string p = std::to_string(port);
  struct Case {
    std::string host;
    std::string origin;  // empty: none sent
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1:" + p, "", 200},
      {"localhost:" + p, "", 200},
      {"127.0.0.1:" + p, "http://127.0.0.1:" + p, 200},
      {"localhost:" + p, "http://localhost:" + p, 200},
      {"evil.example:" + p, "", 403},  // a foreign name that resolves here
      {"127.0.0.1", "", 403},
      {"127.0.0.1:" + std::to_string(port + 1), "", 403},
      {"127.0.0.1:" + p, "http://evil.example", 403},
      {"127.0.0.1:" + p, "null", 403},
      {"127.0.0.1:" + p, "https://127.0.0.1:" + p, 403},
      {"127.0.0.1:" + p, "http://127.0.0.1:" + p + ".evil.example", 403},
  };
  httplib::Client client("127.0.0.1", port);
  const std::string add = Json{
      {"path", shoot.path().string()},
      {"eventId", "e"},
      {"eventTitle", ""},
      {"quality", ""}}.dump();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " / " + c.origin);
    httplib::Headers headers = {{"Host", c.host}};
    if (!c.origin.empty()) headers.emplace("Origin", c.origin);
    auto listed = client.Post("/invoke/list_links", headers, "{}", "application/json");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, c.status);
    EXPECT_FALSE(listed->has_header("Access-Control-Allow-Origin"));
    if (c.status == 403) {
      // Only the status: an answered stream would never end.
      int events = 0;
      (void)client.Get(
          "/events", headers,
          [&](const httplib::Response& r) {
            // Returning false for any status other than 403 cancels the transfer, so an /events
            // stream that was answered cannot hang the test. events keeps whichever status
            // arrived.
            events = r.status;
            return r.status == 403;
          },
          [](const char*, std::size_t) { return true; });
      EXPECT_EQ(events, 403);
      // A refused call never reaches the table.
      auto added = client.Post("/invoke/add_link", headers, add, "application/json");
      ASSERT_TRUE(added);
      EXPECT_EQ(added->status, 403);
      auto preflight = client.Options("/invoke/add_link", headers);
      ASSERT_TRUE(preflight);
      EXPECT_EQ(preflight->status, 403);
    } else {
      EXPECT_EQ(listed->body, R"({"ok":[]})");
    }
  }
  // No folders.json means none of the refused add_link calls stored a link.
  EXPECT_FALSE(std::filesystem::exists(config / "com.kestrune.desktop/folders.json"));
}

}  // namespace
}  // namespace kestrune
