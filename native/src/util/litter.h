// The core's temporary files and the sweep of those that a killed process left behind.
//
// Every temporary file that a copy or a write makes beside its target carries the writing
// process's id in its name, so that a later run can tell a file still being written from one
// whose writer has gone:
//   ".krune_move_{pid}_{n}"       a copy into an outcome folder;
//   ".krune_copy_{pid}_{n}"       a favourites copy;
//   ".{name}.{pid}-{n}.part"      a derivative being written;
//   ".krune_aside_{pid}_{name}.krune"  a filed original taken aside in its own folder before it
//                                 is removed (never a photo name, so never picked up).
// Any thread may call these; nothing is shared.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::util {

// The writer of a temporary file (one of the first three forms), or nothing.
[[nodiscard]] std::optional<pid_t> temp_owner(std::string_view name);

struct Aside {
  pid_t pid = 0;
  std::string name;  // the original's own name
};
// The aside name of `name` for this process; nothing when it would be too long for a name.
[[nodiscard]] std::optional<std::string> aside_name(std::string_view name);
[[nodiscard]] std::optional<Aside> parse_aside(std::string_view name);

// Whether the process runs (this process always does; one of another user counts as running).
[[nodiscard]] bool process_alive(pid_t pid);

// Whether `name` is a temporary or aside file of a process that no longer runs.
[[nodiscard]] bool is_dead_litter(std::string_view name);

// In the open folder `folder`: removes every temporary file of a process that no longer runs,
// and puts every aside file of such a process back under its own name when that name is free
// (it may be a file saved over the original while it was filed; it is never deleted).
void sweep_folder(int folder);
// `sweep_folder`, the first time this process writes into that folder (by device and inode):
// what a process left that ended before this one started is found then, and a folder of
// thousands of filed photos is not listed again for every photo.
void sweep_folder_once(int folder);

}  // namespace kestrune::util
