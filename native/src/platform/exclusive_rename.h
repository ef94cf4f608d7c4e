// Renaming without ever replacing a name that exists: what filing, its aside files, rename runs
// and their journals rename by. Any thread may call this; nothing is shared.
#pragma once

#include <expected>
#include <string>

#include "util/fd.h"
#include "util/os_error.h"

namespace kestrune::platform {

// `rename_exclusive`: renames `from` to `to`, two names in `folder` (or two paths, with the
// working folder), without ever replacing a name that exists, symbolic links included: the
// system's exclusive rename (platform/file_calls.h), or where a file system lacks it a hard link
// (which refuses an existing name) and the removal of the old name; where it has neither (FAT
// and exFAT through FUSE), a look that `to` is free and then a plain rename, so only a file made
// under that name in between could be replaced. Failure: the system's errno value (EEXIST when
// `to` is taken); the file is still under `from` only (a crash inside the link fallback may
// leave it under both).
[[nodiscard]] std::expected<void, util::OsError> rename_exclusive(util::BaseFolder folder,
                                                                  const std::string& from,
                                                                  const std::string& to);

}  // namespace kestrune::platform
