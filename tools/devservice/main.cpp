// kestrune-devservice: a stand-in of the event service on 127.0.0.1 for the tests, the browser
// tests and `make run`. Test tooling, not a product feature.
//
//   kestrune-devservice --port N --data DIR
//
// Prints "listening on http://127.0.0.1:{port}" once ready (N = 0 picks a free port), then one
// line per one-time code. Besides the service's own paths it offers, for tests:
//   POST /__control  {"action": "respond", "path": P, "method"?: M, "status": S, "body"?: JSON,
//                     "raw"?: TEXT, "content_type"?: T, "after"?: K, "times"?: N}
//                    {"action": "drop" | "stall", "path": P, "method"?, "after"?, "times"?}
//                    {"action": "throttle", "path": P, "rate": N, "method"?, "after"?, "times"?}
//                    (the request's body is read and the usual answer's body sent at N bytes a
//                    second); "respond" takes "rate" too, and "cut": K (the connection closes
//                    after K bytes of the body, its full length promised) and "chunked": true
//                    (the body goes out in chunks, without a length)
//                    {"action": "favorites", "event_id": E, "items": [...]}
//                    {"action": "reset"}   (rules, request log, stalled requests released,
//                                           throttled transfers ended)
//   GET  /__control/requests      the requests seen so far, oldest first
//   GET  /__control/otp?identifier=X   the pending one-time code of X
//   PUT  /__sink/*                 accepts any bytes (a stand-in upload address for crafted
//                                  signing replies)
// A rule's path matches exactly, or as a prefix when it ends in "*"; `after` skips that many
// matching requests first, `times` limits how often it applies (default: always).
#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service.h"

namespace {

using devservice::Json;

struct Rule {
  std::string action;  // respond, drop, stall
  std::string path;
  std::string method;  // "" matches any
  int status = 200;
  std::optional<Json> body;
  std::optional<std::string> raw;
  std::string content_type;
  long rate = 0;  // bytes a second both ways; 0: unthrottled
  long cut = -1;  // bytes of the answer's body sent before the connection closes; -1: all
  bool chunked = false;
  long after = 0;
  long times = -1;

  bool matches(const std::string& m, const std::string& p) const {
    if (!method.empty() && method != m) return false;
    if (path.ends_with('*'))
      return p.starts_with(std::string_view(path).substr(0, path.size() - 1));
    return p == path;
  }
};

class Control {
 public:
  // The rule that takes this request, consuming one of its uses.
  std::optional<Rule> take(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex_);
    for (auto& rule : rules_) {
      if (rule.times == 0 || !rule.matches(method, path)) continue;
      if (rule.after > 0) {
        --rule.after;
        continue;
      }
      if (rule.times > 0) --rule.times;
      return rule;
    }
    return std::nullopt;
  }

  void add(Rule rule) {
    std::lock_guard lock(mutex_);
    rules_.push_back(std::move(rule));
  }

  void reset() {
    std::lock_guard lock(mutex_);
    rules_.clear();
    log_.clear();
    ++generation_;
    released_.notify_all();
  }

  // Changes with every reset; a throttled transfer ends when it has changed.
  unsigned long generation() {
    std::lock_guard lock(mutex_);
    return generation_;
  }

  void stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    released_.notify_all();
  }

  // Holds a stalled request until a reset, the end of the program, or ten minutes.
  void stall() {
    std::unique_lock lock(mutex_);
    const auto generation = generation_;
    released_.wait_for(lock, std::chrono::minutes(10),
                       [&] { return stopping_ || generation_ != generation; });
  }

  void record(Json entry) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(entry));
    if (log_.size() > 2000) log_.pop_front();
  }

  Json requests() {
    std::lock_guard lock(mutex_);
    Json out = Json::array();
    for (const auto& e : log_) out.push_back(e);
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::vector<Rule> rules_;
  std::deque<Json> log_;
  unsigned long generation_ = 0;
  bool stopping_ = false;
};

// Closes the connection of a request without an answer: finds its socket among the process's
// descriptors by the two ports and shuts it down, so the client sees the connection end.
void drop_connection(const httplib::Request& req) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return;
  while (dirent* entry = ::readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2) continue;
    sockaddr_in local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
        local.sin_family != AF_INET)
      continue;
    if (ntohs(local.sin_port) == req.local_port && ntohs(peer.sin_port) == req.remote_port) {
      ::shutdown(fd, SHUT_RDWR);
      break;
    }
  }
  ::closedir(fds);
}

using Clock = std::chrono::steady_clock;

// The time by which `bytes` may have moved at `rate` bytes a second from `start`.
Clock::time_point due(Clock::time_point start, std::size_t bytes, long rate) {
  return start + std::chrono::microseconds(static_cast<long long>(bytes) * 1'000'000 / rate);
}

// Whether a throttled transfer may go on: no reset since it began.
using Live = std::function<bool()>;

// Reads a request's body, at `rate` bytes a second when that is above 0.
std::string read_body(const httplib::ContentReader& reader, long rate, const Live& live) {
  std::string body;
  const auto start = Clock::now();
  reader([&](const char* data, std::size_t n) {
    body.append(data, n);
    if (rate > 0) std::this_thread::sleep_until(due(start, body.size(), rate));
    return rate <= 0 || live();
  });
  return body;
}

// Sends `content` as the answer's body, paced and cut as the rule says.
void provide(httplib::Response& res, std::string content, const std::string& type, const Rule& rule,
             const Live& live) {
  if (rule.rate <= 0 && rule.cut < 0 && !rule.chunked) return res.set_content(content, type);
  auto text = std::make_shared<std::string>(std::move(content));
  auto start = std::make_shared<std::optional<Clock::time_point>>();
  const std::size_t end =
      rule.cut >= 0 ? std::min(text->size(), std::size_t(rule.cut)) : text->size();
  // One piece from `offset` on; false ends the connection where the rule cuts it.
  auto piece = [text, start, end, rate = rule.rate, live](std::size_t offset,
                                                          httplib::DataSink& sink) {
    if (offset >= end || !live()) return false;
    if (!*start) *start = Clock::now();
    const std::size_t n = std::min<std::size_t>(end - offset, 4096);
    if (rate > 0) std::this_thread::sleep_until(due(**start, offset + n, rate));
    return sink.write(text->data() + offset, n);
  };
  if (rule.chunked) {
    const bool whole = end == text->size();
    res.set_chunked_content_provider(
        type, [piece, end, whole](std::size_t offset, httplib::DataSink& sink) {
          if (offset >= end && whole) {
            sink.done();
            return true;
          }
          return piece(offset, sink);
        });
  } else {
    res.set_content_provider(text->size(), type,
                             [piece](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               return piece(offset, sink);
                             });
  }
}

Json log_entry(const httplib::Request& req, const std::string& body) {
  Json entry{
      {"method", req.method},
      {"path", req.path},
      {"authorization", req.has_header("Authorization")
                            ? Json(req.get_header_value("Authorization"))
                            : Json(nullptr)},
      {"content_type",
       req.has_header("Content-Type") ? Json(req.get_header_value("Content-Type")) : Json(nullptr)},
      {"size", body.size()}};
  if (req.method == "PUT")
    entry["body_prefix"] = body.substr(0, 64);
  else
    entry["body"] = body;
  return entry;
}

void answer_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  if (!body.is_null())
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

int usage() {
  std::cerr << "usage: kestrune-devservice --port N --data DIR\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<int> port;
  std::string data;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--port") {
      char* end = nullptr;
      const long value = std::strtol(argv[i + 1], &end, 10);
      if (*end != '\0' || value < 0 || value > 65535) return usage();
      port = static_cast<int>(value);
    } else if (flag == "--data") {
      data = argv[i + 1];
    } else {
      return usage();
    }
  }
  if (!port || data.empty() || argc % 2 == 0) return usage();
  std::error_code ec;
  std::filesystem::create_directories(data, ec);
  if (ec) {
    std::cerr << "kestrune-devservice: mkdir " << data << ": " << ec.message() << "\n";
    return 1;
  }

  // Signals are taken by one thread of their own so that a stop releases stalled requests.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  httplib::Server server;
  // Headers and body go out in separate writes; without this, Nagle's algorithm meets the
  // client's delayed acknowledgement and adds 40 ms to many replies.
  server.set_tcp_nodelay(true);
  // A small receive window, as over a slow link: a throttled read then leaves the client's bytes
  // waiting on the client's side rather than taking megabytes in at once.
  server.set_socket_options([](socket_t sock) {
    httplib::default_socket_options(sock);
    const int bytes = 32 * 1024;
    ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  });
  const int bound = *port == 0 ? server.bind_to_any_port("127.0.0.1")
                               : (server.bind_to_port("127.0.0.1", *port) ? *port : -1);
  if (bound < 0) {
    std::cerr << "kestrune-devservice: cannot listen on 127.0.0.1:" << *port << "\n";
    return 1;
  }
  const std::string self = "http://127.0.0.1:" + std::to_string(bound);
  std::mutex out_mutex;
  auto print = [&](const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::cout << line << std::endl;
  };
  devservice::Service service(data, self, print);
  Control control;

  // Bodies are read by the handlers themselves, so that a throttled one is read slowly.
  server.Post("/__control", [&](const httplib::Request&, httplib::Response& res,
                                const httplib::ContentReader& reader) {
    const Json body = Json::parse(read_body(reader, 0, {}), nullptr, false);
    const std::string action = body.is_object() ? body.value("action", "") : "";
    if (action == "reset") {
      control.reset();
    } else if (action == "favorites" && body.contains("event_id") && body["event_id"].is_string()) {
      service.seed_favorites(body["event_id"], body.value("items", Json::array()));
    } else if ((action == "respond" || action == "drop" || action == "stall" ||
                action == "throttle") &&
               body.contains("path") && body["path"].is_string()) {
      Rule rule;
      rule.action = action;
      rule.path = body["path"];
      rule.method = body.value("method", "");
      rule.status = body.value("status", 200);
      if (body.contains("body")) rule.body = body["body"];
      if (body.contains("raw") && body["raw"].is_string()) rule.raw = body["raw"];
      rule.content_type = body.value("content_type", rule.raw ? "text/html" : "application/json");
      rule.rate = body.value("rate", 0L);
      rule.cut = body.value("cut", -1L);
      rule.chunked = body.value("chunked", false);
      rule.after = body.value("after", 0L);
      rule.times = body.value("times", -1L);
      control.add(std::move(rule));
    } else {
      return answer_json(res, 400, Json{{"detail", "unknown control action"}});
    }
    answer_json(res, 200, Json{{"ok", true}});
  });
  server.Get("/__control/requests", [&](const httplib::Request&, httplib::Response& res) {
    answer_json(res, 200, control.requests());
  });
  server.Get("/__control/otp", [&](const httplib::Request& req, httplib::Response& res) {
    answer_json(res, 200, Json{{"code", service.pending_code(req.get_param_value("identifier"))}});
  });

  auto dispatch = [&](const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader* reader) {
    auto rule = control.take(req.method, req.path);
    const long rate = rule ? rule->rate : 0;
    const unsigned long generation = control.generation();
    const Live live = [&control, generation] { return control.generation() == generation; };
    const std::string body = reader != nullptr ? read_body(*reader, rate, live) : req.body;
    control.record(log_entry(req, body));
    const Rule plain;
    if (rule && rule->action == "drop") {
      drop_connection(req);
      res.status = 500;
      return;
    }
    if (rule && rule->action == "stall") {
      control.stall();
      res.status = 503;
      return;
    }
    if (rule && rule->action == "respond") {
      res.status = rule->status;
      if (rule->raw)
        provide(res, *rule->raw, rule->content_type, *rule, live);
      else if (rule->body)
        provide(res, rule->body->dump(-1, ' ', false, Json::error_handler_t::replace),
                rule->content_type, *rule, live);
      return;
    }
    devservice::Answer answer;  // an upload to the sink: 200 and no body
    if (!(req.method == "PUT" && req.path.starts_with("/__sink/")))
      answer = service.handle(req.method, req.path, req.get_header_value("Authorization"),
                              req.get_header_value("Content-Type"), body);
    res.status = answer.status;
    if (!answer.body.is_null())
      provide(res, answer.body.dump(-1, ' ', false, Json::error_handler_t::replace),
              "application/json", rule ? *rule : plain, live);
  };
  auto without_body = [&](const httplib::Request& req, httplib::Response& res) {
    dispatch(req, res, nullptr);
  };
  auto with_body = [&](const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& reader) { dispatch(req, res, &reader); };
  server.Get(".*", without_body);
  server.Post(".*", with_body);
  server.Put(".*", with_body);
  server.Delete(".*", without_body);
  server.Patch(".*", with_body);

  std::thread stopper([&] {
    int received = 0;
    sigwait(&signals, &received);
    control.stop();
    server.stop();
  });
  stopper.detach();

  print("listening on " + self);
  server.listen_after_bind();
  return 0;
}
