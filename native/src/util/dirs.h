// Making folders with every missing parent, and telling a folder at a path.
// Any thread may call these; nothing is shared.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "util/os_error.h"

namespace kestrune::util {

// `make_dirs`: creates `dir` with every missing parent (mode 0777 less the umask); an existing
// folder is fine. Failure: the system's error, with the context "mkdir {dir}"; the parents made
// before the failure stay.
[[nodiscard]] std::expected<void, OsError> make_dirs(const std::filesystem::path& dir);

// Whether `path` names an existing folder (symbolic links followed).
[[nodiscard]] bool is_directory(const std::string& path);

}  // namespace kestrune::util
