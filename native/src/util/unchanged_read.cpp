/*
 * Reads a file whole and refuses the result if the file may have changed during the read.
 * UnchangedRead::open opens a regular file and, where the system allows, takes a read lease.
 * finish then checks that the lease is still held, that fstat matches the state before the read,
 * that the byte count equals the original size and that the path still names the same inode.
 * read_unchanged runs these steps in that order.
 */
#include "util/unchanged_read.h"

#include <fcntl.h>

#include <cerrno>
#include <csignal>

#include "util/os_error.h"

namespace kestrune::util {
namespace {

ReadFailure failure(ReadFault fault, std::string_view cause) {
  return ReadFailure{fault, std::string(cause)};
}

}  // namespace

std::expected<UnchangedRead, ReadFailure> UnchangedRead::open(const std::string& path) {
  struct stat st {};
  auto opened = open_regular(path, st);
  if (!opened) return std::unexpected(failure(ReadFault::open, opened.error()));
  UnchangedRead read(path, std::move(*opened), st);
  // Taking a read lease fails with EAGAIN when some process has the file open for writing, and
  // that is reported as the file still being written. Any other failure simply means the read goes
  // ahead without a lease.
  if (::fcntl(read.fd(), F_SETSIG, SIGURG) == 0) {
    if (::fcntl(read.fd(), F_SETLEASE, F_RDLCK) == 0) {
      read.lease_ = Lease::held;
    } else if (errno == EAGAIN) {
      return std::unexpected(failure(ReadFault::written, kStillWritten));
    }
  }
  return read;
}

std::expected<void, ReadFailure> UnchangedRead::finish(std::uint64_t bytes) const {
  // If the lease was taken, F_GETLEASE no longer returning F_RDLCK shows that a writer opened the
  // file during the read.
  if (lease_ == Lease::held && ::fcntl(fd(), F_GETLEASE) != F_RDLCK) {
    return std::unexpected(failure(ReadFault::written, kStillWritten));
  }
  struct stat after {};
  if (::fstat(fd(), &after) != 0) return std::unexpected(failure(ReadFault::read, os_error(errno)));
  // The name is looked at too: a new version saved over it meanwhile is not the file read.
  struct stat named {};
  if (!same_state(before_, after) || bytes != static_cast<std::uint64_t>(before_.st_size) ||
      ::stat(path_.c_str(), &named) != 0 || named.st_dev != before_.st_dev ||
      named.st_ino != before_.st_ino) {
    return std::unexpected(failure(ReadFault::changed, kChanged));
  }
  return {};
}

std::expected<std::string, ReadFailure> read_unchanged(const std::string& path) {
  auto file = UnchangedRead::open(path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto bytes = read_to_end(file->fd());
  if (!bytes) return std::unexpected(failure(ReadFault::read, os_error(bytes.error())));
  if (auto unchanged = file->finish(bytes->size()); !unchanged) {
    return std::unexpected(std::move(unchanged.error()));
  }
  return std::move(*bytes);
}

}  // namespace kestrune::util
