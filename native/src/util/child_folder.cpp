#include "util/child_folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "util/file_ops.h"
#include "util/os_error.h"

namespace kestrune::util {

std::expected<Fd, int> open_folder(const std::string& path) {
  if (has_nul(path)) return std::unexpected(EINVAL);
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno);
  return fd;
}

std::expected<ChildFolder, std::string> open_child_folder(const Fd& parent, const std::string& name,
                                                          WhenMissing missing) {
  if (has_nul(name)) return std::unexpected(std::string(kNulInPath));
  ChildFolder out{Fd(-1), false};
  if (missing == WhenMissing::make) {
    out.created = ::mkdirat(parent.get(), name.c_str(), 0777) == 0;
    if (!out.created && errno != EEXIST) return std::unexpected(os_error(errno));
  }
  out.fd.reset(
      ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (out.fd.get() >= 0) return out;
  const int error = errno;
  struct ::stat st {};
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(std::string(kLinkedFolder));
  }
  return std::unexpected(os_error(error));
}

}  // namespace kestrune::util
