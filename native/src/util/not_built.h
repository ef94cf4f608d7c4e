// Answer of a command whose body has not landed yet.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>

namespace kestrune::util {

[[nodiscard]] inline std::unexpected<std::string> not_built(std::string_view name) {
  return std::unexpected(fmt::format("{}: not built yet", name));
}

}  // namespace kestrune::util
