// The file copy of the favourites tools: data and metadata of one file into a new name, never
// leaving a half-written file under that name.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace kestrune::file_copy {

struct Copied {
  // True when `dest` already is `src` (same device and file number, links followed): nothing
  // was written, since copying a file onto itself would destroy it.
  bool same_file = false;
  std::uint64_t bytes = 0;
};

// Copies the regular file `src` (links followed) to `dest`: its data (cloned where the file
// system can, else copied), its permission bits, its extended attributes (access-control lists
// included, where the destination accepts them) and its access and modification times. The data
// goes to a hidden temporary file beside `dest`, is flushed, and is renamed over `dest`, so an
// existing file under `dest` is replaced only by a complete copy, and a failure leaves it as it
// was and removes the temporary file. `src` is only read.
// A named pipe or a device is refused at once, never waited on or read.
// Failure: the cause alone (the system's error text, "not a regular file", or "the path contains
// a NUL character" for either path); the caller adds the step and the path.
[[nodiscard]] std::expected<Copied, std::string> copy_file(const std::string& src,
                                                           const std::string& dest);
// The same into the name `name` of the open folder `folder`: the temporary file and the rename
// go through the folder's descriptor, so the copy lands in that very folder whatever its path
// names meanwhile. The temporary name is ".krune_copy_{pid}_{n}".
[[nodiscard]] std::expected<Copied, std::string> copy_file_into(const std::string& src, int folder,
                                                                const std::string& name);

}  // namespace kestrune::file_copy
