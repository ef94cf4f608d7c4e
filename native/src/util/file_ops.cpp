#include "util/file_ops.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <vector>

#include "util/os_error.h"

namespace kestrune::util {

namespace {

std::string not_regular(const struct stat& st) {
  return S_ISDIR(st.st_mode) ? os_error(EISDIR) : std::string(kNotRegular);
}

}  // namespace

std::expected<int, std::string> open_without_waiting(const std::string& path, struct stat& st) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(os_error(errno));
  if (::fstat(fd, &st) != 0) {
    std::string cause = os_error(errno);
    ::close(fd);
    return std::unexpected(std::move(cause));
  }
  if (S_ISREG(st.st_mode)) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  return fd;
}

std::expected<int, std::string> open_regular(const std::string& path, struct stat& st) {
  if (has_nul(path)) return std::unexpected(std::string(kNulInPath));
  // Opening some devices has effects of its own (a tape rewinds), so look first.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return std::unexpected(not_regular(st));
  }
  auto fd = open_without_waiting(path, st);
  if (!fd) return fd;
  // The name may have been swapped since the look; the open file itself decides.
  if (!S_ISREG(st.st_mode)) {
    ::close(*fd);
    return std::unexpected(not_regular(st));
  }
  return fd;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int copy_bytes(int in, int out, std::uint64_t size, std::uint64_t& copied) {
  if (::ioctl(out, FICLONE, in) == 0) {
    copied = size;
    return 0;
  }
  copied = 0;
  bool kernel_copy = true;
  while (kernel_copy) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) {
      copied += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (copied == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                        errno == EOPNOTSUPP || errno == EPERM)) {
      kernel_copy = false;
    } else {
      return errno;
    }
  }
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    ssize_t done = 0;
    while (done < n) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += w;
    }
    copied += static_cast<std::uint64_t>(n);
  }
}

void copy_xattrs(int in, int out) {
  const ssize_t size = ::flistxattr(in, nullptr, 0);
  if (size <= 0) return;
  std::vector<char> list(static_cast<std::size_t>(size));
  const ssize_t got = ::flistxattr(in, list.data(), list.size());
  if (got <= 0) return;
  std::vector<char> value;
  for (ssize_t i = 0; i < got;) {
    const char* name = list.data() + i;
    const std::size_t length = std::char_traits<char>::length(name);
    i += static_cast<ssize_t>(length) + 1;
    const ssize_t value_size = ::fgetxattr(in, name, nullptr, 0);
    if (value_size < 0) continue;
    value.resize(static_cast<std::size_t>(value_size));
    const ssize_t read = ::fgetxattr(in, name, value.data(), value.size());
    if (read < 0) continue;
    (void)::fsetxattr(out, name, value.data(), static_cast<std::size_t>(read), 0);
  }
}

int rename_exclusive(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  if (::linkat(from_dir, from, to_dir, to, 0) != 0) return errno;
  if (::unlinkat(from_dir, from, 0) != 0) {
    const int error = errno;
    ::unlinkat(to_dir, to, 0);
    return error;
  }
  return 0;
}

Lease take_read_lease(int fd) {
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return Lease::unavailable;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) return Lease::held;
  return errno == EAGAIN ? Lease::writer_open : Lease::unavailable;
}

bool lease_unbroken(int fd, Lease lease) {
  return lease != Lease::held || ::fcntl(fd, F_GETLEASE) == F_RDLCK;
}

bool same_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace kestrune::util
