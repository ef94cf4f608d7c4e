// An application handle with the platform's configuration directory (or a fixed one) and a
// callback for events. The harness and the tests use it; the window has its own.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/config_dir.h"
#include "util/app_handle.h"

namespace kestrune {

class PlainAppHandle : public AppHandle {
 public:
  using Sink = std::function<void(std::string_view, const util::OrderedJson&)>;

  // With no folder given, the platform's configuration directory is used.
  explicit PlainAppHandle(std::optional<std::filesystem::path> dir = std::nullopt, Sink sink = {})
      : dir_(std::move(dir)), sink_(std::move(sink)) {}

  [[nodiscard]] std::expected<std::filesystem::path, std::string> app_config_dir() const override {
    if (dir_) return *dir_;
    return platform::app_config_dir();
  }

  void emit(std::string_view event, const util::OrderedJson& payload) override {
    std::lock_guard lock(mutex_);
    if (sink_) sink_(event, payload);
  }

  void set_sink(Sink sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
  }

 private:
  std::optional<std::filesystem::path> dir_;
  std::mutex mutex_;
  Sink sink_;
};

}  // namespace kestrune
