// The stand-in event service as a real process on 127.0.0.1, for the service client's tests and
// benchmark: started on a free port over a data folder, stopped with SIGTERM when dropped.
// Header-only so that a benchmark can use it without the GoogleTest support library.
#pragma once

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kestrune::testing {

class DevService {
 public:
  DevService(const std::string& program, const std::filesystem::path& data) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> argv = {program, "--port", "0", "--data", data.string()};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start " + program);
    }
    reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
    const std::string ready = wait_line("listening on ", std::chrono::seconds(20));
    if (ready.empty()) throw std::runtime_error("the stand-in service did not start");
    base_ = ready.substr(std::string("listening on ").size());
    port_ = std::stoi(base_.substr(base_.rfind(':') + 1));
  }

  ~DevService() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    if (reader_.joinable()) reader_.join();
  }

  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  // "http://127.0.0.1:{port}".
  [[nodiscard]] const std::string& base() const { return base_; }
  [[nodiscard]] int port() const { return port_; }

  // The first line printed after `skip` earlier ones that starts with `prefix`; "" on time-out.
  std::string wait_line(const std::string& prefix, std::chrono::seconds limit,
                        std::size_t skip = 0) {
    std::unique_lock lock(mutex_);
    std::string found;
    changed_.wait_for(lock, limit, [&] {
      for (std::size_t i = skip; i < lines_.size(); ++i) {
        if (lines_[i].starts_with(prefix)) {
          found = lines_[i];
          return true;
        }
      }
      return closed_;
    });
    return found;
  }

  [[nodiscard]] std::size_t line_count() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

  // One control instruction (see tools/devservice/main.cpp).
  void control(const nlohmann::json& instruction) {
    httplib::Client client("127.0.0.1", port_);
    auto res = client.Post("/__control", instruction.dump(), "application/json");
    if (!res || res->status != 200) throw std::runtime_error("control refused");
  }

  // Every request the service has seen since the last reset, oldest first.
  nlohmann::json requests() {
    httplib::Client client("127.0.0.1", port_);
    auto res = client.Get("/__control/requests");
    if (!res || res->status != 200) throw std::runtime_error("no request log");
    return nlohmann::json::parse(res->body);
  }

 private:
  void read_lines(int fd) {
    std::string pending;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        std::lock_guard lock(mutex_);
        lines_.push_back(pending.substr(0, end));
        pending.erase(0, end + 1);
        changed_.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool closed_ = false;
  std::string base_;
  int port_ = 0;
};

// The built kestrune-devservice beside the harness.
inline std::string devservice_path(const std::string& harness) {
  return (std::filesystem::path(harness).parent_path() / "kestrune-devservice").string();
}

}  // namespace kestrune::testing
