// Turns operating-system failures into the one-line causes that failure texts carry.
#pragma once

#include <string>
#include <system_error>

namespace kestrune::util {

// The system's description of an errno value, e.g. "No such file or directory".
[[nodiscard]] std::string os_error(int errnum);

// The description carried by a std::error_code from <filesystem>.
[[nodiscard]] std::string os_error(const std::error_code& ec);

}  // namespace kestrune::util
