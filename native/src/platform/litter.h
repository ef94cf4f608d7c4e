// The sweep of the temporary files that a killed process left behind (their names:
// util/temp_names.h). It sits in platform/ for the one rename it makes, which must never replace
// a name (platform/exclusive_rename.h). A scan offers files and must never remove one the program
// did not make: the sweep touches only names of exactly the forms the program writes, and only in
// the folders where it writes them, the program's own folders, entered never through a symbolic
// link (the writers never enter one either), and the aside files of filing beside the photo. Any
// thread may call these; `sweep_folder_once` shares its set of swept folders under a lock.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "util/fd.h"
#include "util/temp_names.h"

namespace kestrune::platform {

// Whether the process runs (this process always does; one of another user counts as running).
[[nodiscard]] bool process_alive(pid_t pid);

// Whether `name`, in a folder at `where`, is a temporary or aside file of a process that no
// longer runs.
[[nodiscard]] bool is_dead_litter(std::string_view name, util::Place where);

// `sweep_folder`: in the open folder `folder`, which lies at `where`: removes every regular file
// that `is_dead_litter` names (never a folder, link or other kind of file), and puts every aside
// file of a process that no longer runs back under its own name when that name is free (it may be
// a file saved over the original while it was filed, so it is never deleted; when the name is
// taken it stays aside). Failures are passed over: what cannot be removed or put back stays.
void sweep_folder(const util::Fd& folder, util::Place where);
// `sweep_folder`, the first time this process writes into that folder (by device and inode):
// what a process left that ended before this one started is found then, and a folder of
// thousands of filed photos is not listed again for every photo.
void sweep_folder_once(const util::Fd& folder, util::Place where);

// `sweep_listed`: the sweep of the folders of a walked tree (`paths`: every file the walk listed)
// that hold dead litter. A program folder, and for a client's folder "Client Favourites" above
// it, is opened below its parent without following a symbolic link in its place, and passed
// over when it is one; the folders above it and a photo's folder are opened by their paths, as
// the walk and the writers reach them. Returns true when an aside file of a process that no longer
// runs was seen, so that the walk that listed it is out of date (the original may be back under its
// name).
[[nodiscard]] bool sweep_listed(const std::vector<std::string>& paths);

}  // namespace kestrune::platform
