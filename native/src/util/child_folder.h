// Opening the folders that the core writes into, so that what it writes lands in that very
// folder: a folder that is a symbolic link (copied from an archive or another drive, or planted)
// would send the files wherever it points, replacing what is there.
// Any thread may call these; nothing is shared. Every descriptor handed back is owned by the
// caller and closed with it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "util/fd.h"
#include "util/os_error.h"

namespace kestrune::util {

// The fault (OsError::cause) when a folder to write into is a symbolic link, whether it leads to
// a folder or nowhere: "mkdir {folder}: is a symbolic link" in the callers' texts.
inline constexpr std::string_view kLinkedFolder = "is a symbolic link";

// `open_folder`: the folder at `path` (links on the way and in its place followed: the user's
// own path), for listing and as the base of writes. Failure: the system's errno value (ENOTDIR
// for a file, EINVAL for a path holding a NUL character).
[[nodiscard]] std::expected<Fd, OsError> open_folder(const std::string& path);

// What `open_child_folder` does when the folder is missing.
enum class WhenMissing { make, fail };

struct ChildFolder {
  Fd fd;
  bool created = false;  // this call made the folder
};

// `open_child_folder`: the folder `name` (one name, no "/") inside the open folder `parent`;
// when it is missing and `missing` says `make`, made there first (0777 less the umask; nothing
// above it is ever made, so a folder that has gone, a card pulled, is never made again). It is
// opened without ever following a symbolic link in its place.
// Failure: kLinkedFolder when `name` is a symbolic link, kNulInPath (util/open.h) when it holds a
// NUL character, else the system's errno value of the make or the open (ENOENT for a folder
// missing with `fail`, ENOTDIR for a file in its place). A folder that this call made before the
// open failed stays.
[[nodiscard]] std::expected<ChildFolder, OsError> open_child_folder(const Fd& parent,
                                                                    const std::string& name,
                                                                    WhenMissing missing);

}  // namespace kestrune::util
