// Reading a file that nobody is writing, unchanged from the start of the read to its end: the one
// rule by which the original tier copies a photo's bytes and filing copies a photo before it
// deletes it. A photo still arriving (a card reader that pauses while it holds the file, a
// copier that closes it and comes back to append, a program that saves a new version over its
// name) is never taken half, nor in a version that is gone.
//
// The steps: `UnchangedRead::open` opens the path (links followed) as a regular file without ever
// waiting in the open (`util::open_regular`) and asks, through a read lease
// (platform/file_calls.h), whether another process has it open for writing; the caller reads the
// file through `file()` from its start to its end; `finish` then checks that no writer opened the
// file meanwhile (the lease is unbroken), that the open file's device, inode, size and
// modification time are still those of the open (util/file_identity.h), that the caller read
// exactly that size, and that the path still names that very file.
//
// The lease: a writer that opens the file while it is held breaks it, and waits until it is let
// go (at the latest when the descriptor is closed, with the object). The break is announced by a
// signal whose default is to be ignored (SIGURG), since the default one (SIGIO) would end the
// program. Only the file's owner (or a holder of CAP_LEASE) may take a lease, and some systems
// and file systems offer none: then only the checks of size, time and identity guard the read.
//
// Nothing here writes, and no failure leaves anything behind: the file is untouched and the
// descriptor (with its lease) is closed when the object goes. What the caller made from the bytes
// before a failing `finish` (a temporary copy, say) is the caller's to remove.
// Any thread may use these; one object belongs to one thread at a time.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "platform/file_calls.h"
#include "util/fd.h"
#include "util/os_error.h"

namespace kestrune::platform {

// Causes of a refused read (OsError::cause) beside those of `util::open_regular`.
inline constexpr std::string_view kStillWritten = "the file is still being written";
inline constexpr std::string_view kChanged = "the file changed while it was copied";

// Why a read was refused; the callers put `util::os_error(cause)` into their own texts
// ("read {path}: {cause}", "copy {path}: {cause}", ...) by the kind of fault.
enum class ReadFault {
  open,     // the file cannot be opened or is no regular file: kNulInPath, kNotRegular (a named
            // pipe or a device, refused before it is opened where a look tells), the system's
            // EISDIR or another errno value of the system
  read,     // the caller's read, or the look at the open file after it, failed: its errno value
  written,  // another process has it open for writing, or opened it during the read:
            // kStillWritten
  changed,  // its size, modification time or identity moved during the read, the read did not
            // take exactly its size, or the path names another file now: kChanged
};
struct ReadFailure {
  ReadFault fault;
  util::OsError cause;
};

class UnchangedRead {
 public:
  // Opens `path` and takes the lease. Failures: ReadFault::open, ReadFault::written.
  [[nodiscard]] static std::expected<UnchangedRead, ReadFailure> open(const std::string& path);

  // The open file, at offset 0: the caller reads it from here to its end.
  [[nodiscard]] const util::Fd& file() const { return fd_; }
  // The file's metadata when it was opened.
  [[nodiscard]] const struct stat& before() const { return before_; }

  // After the caller read `bytes` bytes through `file()`: whether the file stayed unchanged.
  // Failures: ReadFault::written, ReadFault::changed, ReadFault::read (the open file's metadata
  // cannot be read).
  [[nodiscard]] std::expected<void, ReadFailure> finish(std::uint64_t bytes) const;

 private:
  UnchangedRead(std::string path, util::Fd fd, const struct stat& before)
      : path_(std::move(path)), fd_(std::move(fd)), before_(before) {}

  std::string path_;
  util::Fd fd_;
  struct stat before_ {};
  ReadLease lease_ = ReadLease::unavailable;
};

// The whole file in memory by the steps above. Failures: those of `open` and `finish`, and
// ReadFault::read when the read fails.
[[nodiscard]] std::expected<std::string, ReadFailure> read_unchanged(const std::string& path);

}  // namespace kestrune::platform
