#include "util/os_error.h"

#include <cstring>

namespace kestrune::util {

std::string os_error(int errnum) {
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not be the buffer.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return text;
}

std::string os_error(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error(ec.value());
  }
  return ec.message();
}

std::string os_error(const OsError& error) {
  std::string cause = error.cause.empty() ? os_error(error.code) : std::string(error.cause);
  if (error.context.empty()) return cause;
  return error.context + ": " + cause;
}

}  // namespace kestrune::util
