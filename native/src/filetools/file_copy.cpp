#include "filetools/file_copy.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "util/fd.h"
#include "util/os_error.h"

namespace kestrune::file_copy {
namespace {

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A fresh hidden file in `folder`; short so that it fits wherever the target name fits.
std::expected<std::pair<std::string, int>, int> create_temp(const std::string& folder) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = fmt::format("{}/.krune_copy_{}_{}", folder, ::getpid(), counter++);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{path, fd};
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

// Copies the bytes: a clone first, then the kernel's in-place copy, then plain reads and writes.
// Returns 0 or an errno value.
int copy_data(int in, int out, std::uint64_t size, std::uint64_t& copied) {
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

// Extended attributes (the access-control list lives among them); ones the destination
// refuses are left behind, as a copy between file systems must.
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

}  // namespace

std::expected<Copied, std::string> copy_file(const std::string& src, const std::string& dest) {
  // Non-blocking so that a named pipe posing as a photo cannot hang the call.
  util::Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.get() < 0) return std::unexpected(util::os_error(errno));
  struct stat source {};
  if (::fstat(in.get(), &source) != 0) return std::unexpected(util::os_error(errno));
  if (!S_ISREG(source.st_mode)) return std::unexpected(std::string("not a regular file"));

  struct stat existing {};
  if (::stat(dest.c_str(), &existing) == 0 && existing.st_dev == source.st_dev &&
      existing.st_ino == source.st_ino) {
    return Copied{.same_file = true, .bytes = 0};
  }

  auto temp = create_temp(parent_of(dest));
  if (!temp) return std::unexpected(util::os_error(temp.error()));
  const std::string temp_path = temp->first;
  util::Fd out(temp->second);
  auto fail = [&](int error) -> std::unexpected<std::string> {
    ::unlink(temp_path.c_str());
    return std::unexpected(util::os_error(error));
  };

  std::uint64_t copied = 0;
  if (const int error =
          copy_data(in.get(), out.get(), static_cast<std::uint64_t>(source.st_size), copied)) {
    return fail(error);
  }
  if (::fchmod(out.get(), source.st_mode & 07777 & ~(S_ISUID | S_ISGID)) != 0) return fail(errno);
  copy_xattrs(in.get(), out.get());
  const struct timespec times[2] = {source.st_atim, source.st_mtim};
  (void)::futimens(out.get(), times);
  if (::fsync(out.get()) != 0) return fail(errno);
  if (out.close_now() != 0) return fail(errno);
  if (::rename(temp_path.c_str(), dest.c_str()) != 0) return fail(errno);
  return Copied{.same_file = false, .bytes = copied};
}

}  // namespace kestrune::file_copy
