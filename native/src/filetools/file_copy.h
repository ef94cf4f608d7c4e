// The file copy of the favourites tools: data and metadata of one file into a new name, never
// leaving a half-written file under that name.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "util/fd.h"

namespace kestrune::file_copy {

struct Copied {
  // True when the destination already is `src` (same device and file number, links followed):
  // nothing was written, since copying a file onto itself would destroy it.
  bool same_file = false;
  std::uint64_t bytes = 0;
};

// `copy_file_into`: copies the regular file `src` (links followed) into the name `name` (one
// name) of the open folder `folder`: its data (cloned where the file system can, else copied),
// its permission bits, its extended attributes (access-control lists included, where the
// destination accepts them) and its access and modification times. The data goes to a hidden
// temporary file in that folder (the favourite form of util/temp_names.h), is flushed, and is
// renamed over `name`; the temporary file and the rename go through the folder's descriptor, so
// the copy lands in that very folder whatever its path names meanwhile. An existing file under
// `name` is replaced only by a complete copy: a failure leaves it as it was and removes the
// temporary file (a killed copy leaves the temporary file, for the sweep of platform/litter.h).
// `src` is only read. A named pipe or a device is refused at once, never waited on or read.
// Failure: the cause alone (the system's error text, "not a regular file", or "the path contains
// a NUL character" for either path); the caller adds the step and the path.
[[nodiscard]] std::expected<Copied, std::string> copy_file_into(const std::string& src,
                                                                const util::Fd& folder,
                                                                const std::string& name);

}  // namespace kestrune::file_copy
