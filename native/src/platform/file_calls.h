// The file calls that only some systems offer, behind one contract, so that the file steps built
// on them (platform/copy.h, platform/exclusive_rename.h, platform/unchanged_read.h) stay the same
// on every system: each call says when the system, or the file system at hand, does not offer
// it, and the step then takes its portable way. A system's own backend sits in its folder
// (platform/linux/file_calls.cpp: FICLONE, copy_file_range, renameat2 with RENAME_NOREPLACE,
// read leases, extended attributes); a system without one builds
// platform/portable/file_calls.cpp, which offers none of them.
// Any thread may call these; nothing is shared, and no descriptor is kept.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "util/fd.h"
#include "util/os_error.h"

namespace kestrune::platform {

// `copy_in_kernel`: copies every byte of `in` to `out` from their current offsets without
// passing them through the process: a clone where the file system offers one (`size`, the
// source's size, is then what `copied` counts), else the kernel's in-place copy. True once every
// byte is copied; false when neither is offered for these two files (nothing was copied and
// `copied` is 0: the caller reads and writes). Failure: the errno value of a copy that had begun
// or that failed for another reason; `copied` counts what was copied.
[[nodiscard]] std::expected<bool, util::OsError> copy_in_kernel(const util::Fd& in,
                                                                const util::Fd& out,
                                                                std::uint64_t size,
                                                                std::uint64_t& copied);

// `copy_extended_attributes`: the extended attributes of `in` (access-control lists among them)
// onto `out`; those that cannot be read, and those the destination refuses, are left behind, as
// a copy between file systems must. Where the system offers none, nothing is copied.
void copy_extended_attributes(const util::Fd& in, const util::Fd& out);

// `rename_no_replace`: renames `from` to `to` (names in `folder`, or paths with the working
// folder) in one call that never replaces a name that exists, symbolic links included. True
// once renamed; false when the system, or the file system, does not offer that call (nothing is
// renamed: the caller takes another way). Failure: the errno value (EEXIST when `to` is taken).
[[nodiscard]] std::expected<bool, util::OsError> rename_no_replace(util::BaseFolder folder,
                                                                   const std::string& from,
                                                                   const std::string& to);

// A read lease on an open file: a writer that opens the file while it is held breaks it and
// waits until it is let go (at the latest when the descriptor is closed). The break is announced
// by a signal whose default is to be ignored (SIGURG). Only the file's owner (or a holder of
// CAP_LEASE) may take one, and some systems and file systems offer none.
enum class ReadLease {
  held,         // taken
  writer_open,  // refused: another process has the file open for writing
  unavailable,  // not to be had here: nothing tells of writers
};
// `take_read_lease`: takes a read lease on the open file `file`.
[[nodiscard]] ReadLease take_read_lease(const util::Fd& file);
// `read_lease_kept`: whether the lease taken on `file` is still held, unbroken by a writer.
[[nodiscard]] bool read_lease_kept(const util::Fd& file);

}  // namespace kestrune::platform
