// A complete copy of an open file in a temporary file of the destination folder, not yet under
// its final name: the copy step that filing and favourites copies share.
// Any thread may call this; nothing is shared.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <string>

#include "util/fd.h"
#include "util/os_error.h"
#include "util/temp_names.h"

namespace kestrune::platform {

struct TempCopy {
  std::string name;         // its name in the folder
  util::Fd fd;              // flushed and still open: the caller closes it (`close_now`)
  std::uint64_t bytes = 0;  // the bytes copied
};

// `copy_to_temp`: copies the file open as `in`, whose metadata is `st`, into a fresh hidden file
// of the open folder `folder` named by `temp_name(form)` (util/temp_names.h; made exclusively:
// nothing there is touched): its bytes (a clone or the kernel's in-place copy where the system
// and file system offer one, else reads and writes), its extended attributes (those the
// destination refuses are left behind, as a copy between file systems must), its permission bits
// less the set-user-id and set-group-id bits (a copy never gains a privilege of its own), and its
// access and modification times; then flushes it to disk. Only the caller's own rename is left.
// Failure: the system's errno value (a refused permission or time copy among them), the
// temporary file removed.
[[nodiscard]] std::expected<TempCopy, util::OsError> copy_to_temp(const util::Fd& in,
                                                                  const struct stat& st,
                                                                  const util::Fd& folder,
                                                                  util::TempForm form);

}  // namespace kestrune::platform
