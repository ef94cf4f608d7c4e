// Opening a file for reading without ever waiting in the open or reading a device: what
// filing, favourites copies, the pick lists, the original tier and the codec open photos by.
// Any thread may call these; nothing is shared. Every descriptor handed back is owned by the
// caller.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <string>
#include <string_view>

#include "util/fd.h"
#include "util/os_error.h"

namespace kestrune::util {

// Faults of our own (OsError::cause) that the callers' texts carry ("copy {path}: {cause}").
inline constexpr std::string_view kNulInPath = "the path contains a NUL character";
inline constexpr std::string_view kNotRegular = "not a regular file";

// Whether a path text would be cut short as a C string.
[[nodiscard]] inline bool has_nul(std::string_view path) {
  return path.find('\0') != std::string_view::npos;
}

// Opens `path` (links followed) for reading without ever waiting in the open (for a pipe's
// writer, say), whatever kind of file it is, with its metadata in `st`. A regular file's
// descriptor reads blocking as usual afterwards. Returns the owned descriptor.
// Failure: the system's errno value; nothing is left open.
[[nodiscard]] std::expected<Fd, OsError> open_without_waiting(const std::string& path,
                                                              struct stat& st);

// Opens `path` (links followed) for reading when it is a regular file. A named pipe or a device
// is refused with kNotRegular (a folder with the system's EISDIR) before it is opened where a
// look at it tells, and after the open in every case; the open itself never waits (for a pipe's
// writer, say). Returns the owned descriptor, with the file's metadata in `st`.
// Failure: kNulInPath, kNotRegular or the system's errno value.
[[nodiscard]] std::expected<Fd, OsError> open_regular(const std::string& path, struct stat& st);

}  // namespace kestrune::util
