// The application handle that command bodies receive: where the configuration lives and how
// events reach the page. The window, the harness and the tests each provide one.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/json.h"

namespace kestrune {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The application's per-user configuration directory (not yet created), or the shell's
  // description of why there is none.
  [[nodiscard]] virtual std::expected<std::filesystem::path, std::string> app_config_dir()
      const = 0;

  // Sends a named event with its payload to the page. Any thread may call it; it never blocks
  // on the page.
  virtual void emit(std::string_view event, const util::OrderedJson& payload) = 0;
};

}  // namespace kestrune
