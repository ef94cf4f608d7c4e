/*
 * Wraps create_directories and stat to make and test folders.
 */
#include "util/dirs.h"

#include <sys/stat.h>

namespace kestrune::util {

std::expected<void, OsError> make_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // An existing folder leaves ec clear; a file in the way does not.
  if (!ec) return {};
  OsError error = OsError::of(ec.value());
  error.context = "mkdir " + dir.string();
  return std::unexpected(std::move(error));
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace kestrune::util
