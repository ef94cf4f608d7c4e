// The Linux backend of platform/file_calls.h.
#include "platform/file_calls.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

namespace kestrune::platform {

// Tries a clone of the whole file first, counting `size` as copied; otherwise copy_file_range
// moves up to 1 GiB per call until it returns 0 at the end of input. True means the kernel copied
// everything; false means it cannot copy between these files and nothing was written, so the
// caller may copy another way.
std::expected<bool, util::OsError> copy_in_kernel(const util::Fd& in, const util::Fd& out,
                                                  std::uint64_t size, std::uint64_t& copied) {
  if (::ioctl(out.get(), FICLONE, in.get()) == 0) {
    copied = size;
    return true;
  }
  copied = 0;
  for (;;) {
    // Null offsets make each call use and advance both descriptors' file positions.
    const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
    if (n > 0) {
      copied += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    // These errors mean "not possible here" only before any byte was written; after a partial
    // copy, every error is a failure.
    if (copied == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                        errno == EOPNOTSUPP || errno == EPERM)) {
      return false;
    }
    return std::unexpected(util::OsError::last());
  }
}

void copy_extended_attributes(const util::Fd& in, const util::Fd& out) {
  // A first call with no buffer asks for the size of the list, which holds names each ending in a
  // NUL.
  const ssize_t size = ::flistxattr(in.get(), nullptr, 0);
  if (size <= 0) return;
  std::vector<char> list(static_cast<std::size_t>(size));
  const ssize_t got = ::flistxattr(in.get(), list.data(), list.size());
  if (got <= 0) return;
  std::vector<char> value;
  for (ssize_t i = 0; i < got;) {
    const char* name = list.data() + i;
    const std::size_t length = std::char_traits<char>::length(name);
    i += static_cast<ssize_t>(length) + 1;
    const ssize_t value_size = ::fgetxattr(in.get(), name, nullptr, 0);
    // An attribute that cannot be read is skipped, and a failure to set one is ignored.
    if (value_size < 0) continue;
    value.resize(static_cast<std::size_t>(value_size));
    const ssize_t read = ::fgetxattr(in.get(), name, value.data(), value.size());
    if (read < 0) continue;
    (void)::fsetxattr(out.get(), name, value.data(), static_cast<std::size_t>(read), 0);
  }
}

std::expected<bool, util::OsError> rename_no_replace(util::BaseFolder folder,
                                                     const std::string& from,
                                                     const std::string& to) {
  const int at = folder.get();
  if (::renameat2(at, from.c_str(), at, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // These errors mean the kernel or file system lacks RENAME_NOREPLACE; an existing target
  // (EEXIST) is returned as an error.
  if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return false;
  return std::unexpected(util::OsError::last());
}

ReadLease take_read_lease(const util::Fd& file) {
  // The lease's break notice is to arrive as SIGURG; EAGAIN from F_SETLEASE means the file is open
  // for writing somewhere.
  if (::fcntl(file.get(), F_SETSIG, SIGURG) != 0) return ReadLease::unavailable;
  if (::fcntl(file.get(), F_SETLEASE, F_RDLCK) == 0) return ReadLease::held;
  return errno == EAGAIN ? ReadLease::writer_open : ReadLease::unavailable;
}

// True only while the read lease is still held on the descriptor.
bool read_lease_kept(const util::Fd& file) { return ::fcntl(file.get(), F_GETLEASE) == F_RDLCK; }

}  // namespace kestrune::platform
