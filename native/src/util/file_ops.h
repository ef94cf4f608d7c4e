// The file steps that filing, favourites copies and renames share: opening a photo for reading
// without ever blocking or reading a device, copying its bytes and attributes, and renaming
// without replacing. Any thread may call these; nothing is shared.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "util/fd.h"
#include "util/temp_names.h"

namespace kestrune::util {

// Causes carried by the failure texts of the callers ("copy {path}: {cause}" and the like).
inline constexpr std::string_view kNulInPath = "the path contains a NUL character";
inline constexpr std::string_view kNotRegular = "not a regular file";

// Whether a path text would be cut short as a C string.
[[nodiscard]] inline bool has_nul(std::string_view path) {
  return path.find('\0') != std::string_view::npos;
}

// Whether `path` names an existing directory (symbolic links followed).
[[nodiscard]] bool is_directory(const std::string& path);

// Opens `path` (links followed) for reading without ever waiting in the open (for a pipe's
// writer, say), whatever kind of file it is, with its metadata in `st`. A regular file's
// descriptor reads blocking as usual afterwards. Returns the owned descriptor.
// Failure: the system's error text; nothing is left open.
[[nodiscard]] std::expected<Fd, std::string> open_without_waiting(const std::string& path,
                                                                  struct stat& st);

// Opens `path` (links followed) for reading when it is a regular file. A named pipe or a device
// is refused with kNotRegular (a folder with the system's "Is a directory") before it is opened
// where a look at it tells, and after the open in every case; the open itself never waits (for
// a pipe's writer, say). Returns the owned descriptor, with the file's metadata in `st`.
// Failure: the cause alone (kNulInPath, kNotRegular or the system's error text).
[[nodiscard]] std::expected<Fd, std::string> open_regular(const std::string& path, struct stat& st);

// `read_to_end`: every byte of `fd` from its current offset to the end of the file, reads that a
// signal interrupts retried. Failure: an errno value.
[[nodiscard]] std::expected<std::string, int> read_to_end(int fd);

// Copies every byte of `in` to `out` from their current offsets: a clone where the file system
// offers one, else the kernel's in-place copy, else reads and writes. `copied` counts the bytes.
// Returns 0 or an errno value.
[[nodiscard]] int copy_bytes(int in, int out, std::uint64_t size, std::uint64_t& copied);

// Extended attributes (access-control lists among them); ones the destination refuses are left
// behind, as a copy between file systems must.
void copy_xattrs(int in, int out);

// A complete copy in a temporary file of the destination folder, not yet under its final name.
struct TempCopy {
  std::string name;         // its name in the folder
  Fd fd;                    // flushed and still open: the caller closes it (`close_now`)
  std::uint64_t bytes = 0;  // the bytes copied
};

// `copy_to_temp`: copies the file open as `in`, whose metadata is `st`, into a fresh hidden file
// of the open folder `folder` named by `temp_name(form)` (util/temp_names.h; made exclusively:
// nothing there is touched):
// its bytes (`copy_bytes`), its extended attributes (`copy_xattrs`), its permission bits less
// the set-user-id and set-group-id bits (a copy never gains a privilege of its own), and its
// access and modification times; then flushes it to disk. Only the caller's own rename is left.
// Failure: an errno value (a refused permission or time copy among them), the temporary file
// removed.
[[nodiscard]] std::expected<TempCopy, int> copy_to_temp(int in, const struct stat& st,
                                                        const Fd& folder, TempForm form);

// Renames `from` (relative to the folder `from_dir`, or AT_FDCWD) to `to` (relative to `to_dir`)
// without ever replacing a name that exists, symbolic links included: the kernel's exclusive
// rename, or where a file system lacks it a hard link (which refuses an existing name) and the
// removal of the old name; where it has neither (FAT and exFAT through FUSE), a look that `to`
// is free and then a plain rename, so only a file made under that name in between could be
// replaced. Returns 0 or an errno value (EEXIST when `to` is taken); on failure the file is still
// under `from` only (a crash inside the link fallback may leave it under both).
[[nodiscard]] int rename_exclusive(int from_dir, const char* from, int to_dir, const char* to);

// Same file (device and inode) with the same size and modification time.
[[nodiscard]] bool same_state(const struct stat& a, const struct stat& b);

}  // namespace kestrune::util
