// Which file a name leads to, and whether it is still the file that was looked at: the one
// comparison of files that filing, litter sweeps, favourites copies and rename journals share.
//
// Device and inode numbers tell files apart only while their file system stays mounted: a card
// mounted again (from another reader or loop device, or any FAT or exFAT drive, whose inode
// numbers are made at each mount) gives the same file new numbers, and an old number may then
// name another file. What a remount keeps is the file's stamp: its size and modification time,
// which a rename leaves as they are.
// Pure values and one look at the file system; any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "util/fd.h"

namespace kestrune::util {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;   // modification time: seconds since the epoch
  std::int64_t mtime_nsec = 0;  // and nanoseconds within that second

  // The same file (device and inode), whatever has been written to it; only while mounted.
  [[nodiscard]] bool same_file(const FileIdentity& other) const {
    return device == other.device && inode == other.inode;
  }
  // The same size and modification time: what still tells a file after a remount.
  [[nodiscard]] bool same_stamp(const FileIdentity& other) const {
    return size == other.size && mtime_sec == other.mtime_sec && mtime_nsec == other.mtime_nsec;
  }
  // The same file, unchanged.
  bool operator==(const FileIdentity&) const = default;
};

// Orders by device and inode alone, for sets of the files (or folders) met: two looks at one
// file are one element even when it changed in between.
struct ByFile {
  bool operator()(const FileIdentity& a, const FileIdentity& b) const {
    return a.device != b.device ? a.device < b.device : a.inode < b.inode;
  }
};

// The identity of the file whose metadata `st` holds.
[[nodiscard]] FileIdentity identity_of(const struct ::stat& st);

enum class Links { follow, not_followed };
// The identity of `name` in the folder `folder` (the working folder for a path), a symbolic link
// followed or taken as itself; nothing when it cannot be looked at (errno tells why).
[[nodiscard]] std::optional<FileIdentity> identity_at(BaseFolder folder, const std::string& name,
                                                      Links links);

}  // namespace kestrune::util
