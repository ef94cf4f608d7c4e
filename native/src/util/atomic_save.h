// The one way the core writes a file: a crash or power loss leaves the old file or the new one.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/fd.h"

namespace kestrune::util {

// Writes `bytes` to `temp` (created or truncated), flushes it to disk, renames it over `target`
// and flushes the folder. `temp` must sit in the same folder as `target`.
// Failures, each leaving `target` as it was:
//   writing or flushing the temporary file: "write {temp}: {cause}" (the temporary file is
//   removed); the rename: "{commit_label}: {cause}", e.g. commit_label "commit links" (the
//   temporary file stays, and the next save overwrites it).
// A failure to flush the folder after the rename is not reported: the new file is in place.
// Any thread may call it; callers serialise writers of the same target themselves.
[[nodiscard]] std::expected<void, std::string> atomic_save(const std::filesystem::path& target,
                                                           const std::filesystem::path& temp,
                                                           std::string_view bytes,
                                                           std::string_view commit_label);

// The same inside the open folder `folder`, for a caller that has made sure which folder that is:
// `temp` and `target` are names in it, the temporary file is created exclusively and never
// through a symbolic link, and the rename and the folder's flush go through `folder` too.
// Every failure, the rename's included, is "{label}: {cause}", removes the temporary file and
// leaves `target` as it was. A process killed meanwhile leaves the temporary file, which only a
// sweep of a folder where its form is written removes (platform/litter.h).
[[nodiscard]] std::expected<void, std::string> atomic_save_in(const Fd& folder,
                                                              const std::string& temp,
                                                              const std::string& target,
                                                              std::string_view bytes,
                                                              std::string_view label);

}  // namespace kestrune::util
