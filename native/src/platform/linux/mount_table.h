// The mounts inside a folder tree, read from the process's mount table. inotify says nothing
// when a file system is mounted on a folder of a watched tree (a card put in, an automounter at
// work), so the notifier follows the table instead: the kernel marks its descriptor ready for
// POLLPRI (with POLLERR) whenever a mount appears, goes or is moved.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "util/fd.h"

namespace kestrune::platform {

// Mount point (an absolute path without symbolic links) to what is mounted there: the mount
// ids and device numbers of every mount stacked at that point, in table order. Two readings
// differ at a point exactly when something was mounted, unmounted or replaced there.
using MountsBelow = std::map<std::string, std::string>;

// The mount points of a mount table text (/proc/self/mountinfo format) that lie strictly below
// `real_root` (a path without symbolic links or a trailing separator). Escaped characters of
// mount points (a space as \040) are restored; lines that do not parse are passed over.
[[nodiscard]] MountsBelow mounts_below(std::string_view mountinfo, std::string_view real_root);

// The process's mount table, as one notifier follows it. Each keeps a descriptor of its own to
// be woken by, but the table itself is read and parsed once per change for the whole process:
// the first `below` after a change reads it, every other one takes that reading. Not
// thread-safe itself (owned by one thread); the shared reading behind it is.
class MountTable {
 public:
  // Opens /proc/self/mountinfo. Where it cannot be opened, `fd` is -1 and `below` finds nothing.
  MountTable();

  // The descriptor to poll for POLLPRI: ready once after every change of the table.
  [[nodiscard]] const util::Fd& fd() const { return fd_; }

  // The mount points strictly below `real_root` as the table stands now (any change made
  // before the call is in it).
  [[nodiscard]] MountsBelow below(std::string_view real_root);

 private:
  util::Fd fd_;
};

// How many times the process has read its mount table so far (every notifier together).
[[nodiscard]] std::uint64_t mount_table_reads();

}  // namespace kestrune::platform
