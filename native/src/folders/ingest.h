// The ingest filter and file identity shared by the folder scan and the watch, so that a file
// found by either road has the same key, size and time.
//
// Everything here is pure (or only reads file metadata), never fails, keeps no state and may be
// called from any thread. Paths are byte strings as the platform gives them.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/folder_names.h"

namespace kestrune::ingest {

// Folders whose contents are never ingested: every folder the system makes (checked below
// against util::kOutputFolderNames) and the two it keeps out without making.
inline constexpr std::array<std::string_view, 7> RESERVED_FOLDERS = {
    util::kSelectedFolderName,   util::kErrorFolderName,     util::kSuccessFolderName,
    util::kFavouritesFolderName, util::kDuplicateFolderName, util::kDerivedFolderName,
    util::kWatermarkedFolderName};

// `is_reserved_folder`: whether `name` equals one of RESERVED_FOLDERS exactly.
[[nodiscard]] constexpr bool is_reserved_folder(std::string_view name) {
  return std::find(RESERVED_FOLDERS.begin(), RESERVED_FOLDERS.end(), name) !=
         RESERVED_FOLDERS.end();
}

// A folder added to the system's output is kept out of ingest without a second list to edit.
static_assert(std::all_of(util::kOutputFolderNames.begin(), util::kOutputFolderNames.end(),
                          is_reserved_folder),
              "every folder the system makes is a reserved folder");

// `should_ingest`: the last name of `path` passes `util::is_photo_name`, and no component of the
// whole path (the linked folder and the folders above it included) equals one of
// RESERVED_FOLDERS exactly. Components that are not valid UTF-8 are passed over.
[[nodiscard]] bool should_ingest(std::string_view path);

// `relative_path`: `path` relative to `root`, compared component by component (repeated "/" and
// interior "." do not count); "" when they are equal; the whole `path` when it is not under
// `root`. Invalid UTF-8 becomes U+FFFD, and every backslash becomes "/".
[[nodiscard]] std::string relative_path(std::string_view root, std::string_view path);

// A modification time as whole milliseconds since the epoch; 0 before 1970.
[[nodiscard]] std::uint64_t mtime_ms(const struct ::timespec& mtime);

// `file_mtime_ms`: `mtime_ms` of the file's metadata (symbolic links followed); 0 when the
// metadata cannot be read.
[[nodiscard]] std::uint64_t file_mtime_ms(std::string_view path);

}  // namespace kestrune::ingest
