// kestrune-harness: test tooling, not a product feature. It runs calls through the same command
// table and configuration directory as the program, from the shell or over loopback HTTP.
//
//   kestrune-harness invoke NAME 'JSON'
//   kestrune-harness serve --port N [--dist DIR]
//
// Both hold the configuration directory's lock, as the program does, so neither runs beside it
// or beside each other on one directory. `serve` answers only requests addressed to its own
// host and port, from its own page or from no page at all.
#include <httplib.h>

#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/commands.h"
#include "app/plain_handle.h"
#include "app/startup_lock.h"
#include "folders/scope.h"
#include "folders/watcher.h"
#include "util/json.h"

namespace {

using kestrune::util::Json;
using kestrune::util::OrderedJson;

int usage() {
  std::cerr << "usage: kestrune-harness invoke NAME 'JSON'\n"
               "       kestrune-harness serve --port N [--dist DIR]\n";
  return 2;
}

// Parses the arguments of a call; anything but JSON is passed on as given so that the table
// itself answers (a non-object counts as missing keys). JSON nested deeper than any reader
// accepts gives nothing: the call is refused before a command sees it.
std::optional<Json> parse_args(const std::string& text) {
  if (text.empty()) return Json::object();
  auto parsed = kestrune::util::parse_bounded(text);
  if (parsed) return std::move(*parsed);
  if (parsed.error() == kestrune::util::ParseFault::too_deep) return std::nullopt;
  return Json(text);
}

// The fan-out of core events to every open /events stream.
class EventHub {
 public:
  struct Subscriber {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::string> queue;
    bool closed = false;
  };

  std::shared_ptr<Subscriber> subscribe() {
    auto s = std::make_shared<Subscriber>();
    std::lock_guard lock(mutex_);
    subscribers_.push_back(s);
    return s;
  }

  void unsubscribe(const std::shared_ptr<Subscriber>& s) {
    std::lock_guard lock(mutex_);
    subscribers_.remove(s);
  }

  void publish(std::string_view event, const OrderedJson& payload) {
    OrderedJson message{{"event", event}, {"payload", payload}};
    const std::string frame = "data: " + kestrune::util::dump_compact(message) + "\n\n";
    std::lock_guard lock(mutex_);
    for (auto& s : subscribers_) {
      std::lock_guard inner(s->mutex);
      s->queue.push_back(frame);
      s->ready.notify_one();
    }
  }

 private:
  std::mutex mutex_;
  std::list<std::shared_ptr<Subscriber>> subscribers_;
};

int invoke(const std::string& name, const std::string& args) {
  kestrune::PlainAppHandle app(
      std::nullopt, [](std::string_view event, const OrderedJson& payload) {
        std::cerr << "event " << event << " " << kestrune::util::dump_compact(payload) << "\n";
      });
  // Like the program, one process at a time on a configuration directory.
  if (auto locked = kestrune::startup::hold_config_lock(app); !locked) {
    std::cerr << locked.error() << "\n";
    return 1;
  }
  kestrune::watcher::WatcherState watchers;
  kestrune::scope::ScopeState scope;
  asio::thread_pool pool(1);
  kestrune::CommandContext ctx{app, watchers, scope, pool};
  auto parsed = parse_args(args);
  if (!parsed) {
    std::cerr << kestrune::util::kArgumentsTooDeep << "\n";
    return 1;
  }
  auto answer = kestrune::run_command(ctx, name, std::move(*parsed));
  if (!answer) {
    std::cerr << answer.error() << "\n";
    return 1;
  }
  std::cout << *answer << "\n";
  return 0;
}

// Whether a request comes from this harness's own page or from no page at all: addressed to
// 127.0.0.1:PORT or localhost:PORT (a foreign name that resolves here, as in DNS rebinding, is
// refused), and with no Origin or this harness's own. Any other web page open in the user's
// browser could otherwise reach the command table and, through it, the user's files.
bool own_request(const httplib::Request& req, int port) {
  auto lower = [](std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  // On port 80 browsers leave the port out of both headers.
  const std::string suffix = port == 80 ? "" : ":" + std::to_string(port);
  const std::string numeric = "127.0.0.1" + suffix;
  const std::string named = "localhost" + suffix;
  const std::string host = lower(req.get_header_value("Host"));
  if (req.get_header_value_count("Host") != 1 || (host != numeric && host != named)) return false;
  if (!req.has_header("Origin")) return true;
  const std::string origin = lower(req.get_header_value("Origin"));
  return req.get_header_value_count("Origin") == 1 &&
         (origin == "http://" + numeric || origin == "http://" + named);
}

std::string content_type_for(const std::filesystem::path& path) {
  const auto ext = path.extension().string();
  if (ext == ".html") return "text/html";
  if (ext == ".js" || ext == ".mjs") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".json") return "application/json";
  return "application/octet-stream";
}

int serve(int port, const std::optional<std::filesystem::path>& dist) {
  EventHub hub;
  kestrune::PlainAppHandle app(
      std::nullopt,
      [&hub](std::string_view event, const OrderedJson& payload) { hub.publish(event, payload); });
  if (auto locked = kestrune::startup::hold_config_lock(app); !locked) {
    std::cerr << locked.error() << "\n";
    return 1;
  }
  kestrune::watcher::WatcherState watchers;
  kestrune::scope::ScopeState scope;
  asio::thread_pool pool(kestrune::worker_pool_size());
  kestrune::CommandContext ctx{app, watchers, scope, pool};

  // The program's start-up step runs before anything is served.
  (void)kestrune::scope::rehydrate(app, scope);

  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // An answer goes out as its head and then its body: without this, the body waits for the
  // caller's delayed acknowledgement of the head, some 40 ms on every call.
  server.set_tcp_nodelay(true);
  server.set_pre_routing_handler([port](const httplib::Request& req, httplib::Response& res) {
    if (own_request(req, port)) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 403;
    res.set_content("forbidden: only this harness's own page may call it\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });

  server.Post(R"(/invoke/(.+))", [&ctx](const httplib::Request& req, httplib::Response& res) {
    auto args = parse_args(req.body);
    if (!args) {
      res.status = 400;
      res.set_content(
          kestrune::util::dump_compact(OrderedJson{{"err", kestrune::util::kArgumentsTooDeep}}),
          "application/json");
      return;
    }
    std::promise<kestrune::CommandAnswer> done;
    auto future = done.get_future();
    kestrune::dispatch_command(
        ctx, req.matches[1], std::move(*args),
        [&done](kestrune::CommandAnswer a) { done.set_value(std::move(a)); });
    auto answer = future.get();
    std::string body;
    if (answer) {
      body = "{\"ok\":" + *answer + "}";
    } else {
      body = kestrune::util::dump_compact(OrderedJson{{"err", answer.error()}});
    }
    res.set_content(body, "application/json");
  });

  server.Get("/events", [&hub](const httplib::Request&, httplib::Response& res) {
    auto subscriber = hub.subscribe();
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [subscriber](size_t, httplib::DataSink& sink) {
          std::unique_lock lock(subscriber->mutex);
          // Wake now and then so that a closed connection is noticed.
          subscriber->ready.wait_for(lock, std::chrono::seconds(1),
                                     [&] { return !subscriber->queue.empty(); });
          if (subscriber->queue.empty()) return sink.write(": keep-alive\n\n", 14);
          while (!subscriber->queue.empty()) {
            const std::string frame = std::move(subscriber->queue.front());
            subscriber->queue.pop_front();
            if (!sink.write(frame.data(), frame.size())) return false;
          }
          return true;
        },
        [&hub, subscriber](bool) { hub.unsubscribe(subscriber); });
  });

  if (dist) {
    server.Get(R"(/.*)", [root = *dist](const httplib::Request& req, httplib::Response& res) {
      std::string rel = req.path == "/" ? "index.html" : req.path.substr(1);
      if (rel.find("..") != std::string::npos) {
        res.status = 404;
        return;
      }
      std::filesystem::path file = root / rel;
      std::error_code ec;
      if (!std::filesystem::is_regular_file(file, ec)) file = root / "index.html";
      std::FILE* f = std::fopen(file.c_str(), "rb");
      if (f == nullptr) {
        res.status = 404;
        return;
      }
      std::string bytes;
      char buffer[65536];
      size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
      std::fclose(f);
      res.set_content(bytes, content_type_for(file).c_str());
    });
  }

  if (!server.bind_to_port("127.0.0.1", port)) {
    std::cerr << "serve: cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  std::cout << "kestrune-harness listening on http://127.0.0.1:" << port << std::endl;
  server.listen_after_bind();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  if (mode == "invoke") {
    if (argc < 3 || argc > 4) return usage();
    return invoke(argv[2], argc == 4 ? argv[3] : "");
  }
  if (mode == "serve") {
    int port = 0;
    std::optional<std::filesystem::path> dist;
    for (int i = 2; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--port" && i + 1 < argc) {
        port = std::atoi(argv[++i]);
      } else if (arg == "--dist" && i + 1 < argc) {
        dist = argv[++i];
      } else {
        return usage();
      }
    }
    if (port <= 0 || port > 65535) return usage();
    return serve(port, dist);
  }
  return usage();
}
