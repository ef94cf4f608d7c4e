/*
 * Opens folders to write into and refuses a symbolic link in a child's place. The child is made
 * first if asked, then opened with O_NOFOLLOW, and a failed open is looked at once more so that a
 * link is reported as kLinkedFolder.
 */
#include "util/child_folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "util/open.h"

namespace kestrune::util {

std::expected<Fd, OsError> open_folder(const std::string& path) {
  if (has_nul(path)) return std::unexpected(OsError::of(EINVAL));
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(OsError::last());
  return fd;
}

std::expected<ChildFolder, OsError> open_child_folder(const Fd& parent, const std::string& name,
                                                      WhenMissing missing) {
  if (has_nul(name)) return std::unexpected(OsError::fault(kNulInPath));
  ChildFolder out{Fd(-1), false};
  if (missing == WhenMissing::make) {
    // EEXIST is accepted: an existing folder is simply opened, with created left false.
    out.created = ::mkdirat(parent.get(), name.c_str(), 0777) == 0;
    if (!out.created && errno != EEXIST) return std::unexpected(OsError::last());
  }
  out.fd.reset(
      ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (out.fd.get() >= 0) return out;
  // Saved first, because the fstatat below may overwrite errno.
  const OsError error = OsError::last();
  struct ::stat st {};
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(OsError::fault(kLinkedFolder));
  }
  return std::unexpected(error);
}

}  // namespace kestrune::util
