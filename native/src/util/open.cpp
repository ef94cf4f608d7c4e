#include "util/open.h"

#include <fcntl.h>

#include <cerrno>

namespace kestrune::util {
namespace {

OsError not_regular(const struct stat& st) {
  return S_ISDIR(st.st_mode) ? OsError::of(EISDIR) : OsError::fault(kNotRegular);
}

}  // namespace

std::expected<Fd, OsError> open_without_waiting(const std::string& path, struct stat& st) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(OsError::last());
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(OsError::last());
  if (S_ISREG(st.st_mode)) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  return fd;
}

std::expected<Fd, OsError> open_regular(const std::string& path, struct stat& st) {
  if (has_nul(path)) return std::unexpected(OsError::fault(kNulInPath));
  // Opening some devices has effects of its own (a tape rewinds), so look first.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return std::unexpected(not_regular(st));
  }
  auto opened = open_without_waiting(path, st);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Fd fd = std::move(*opened);
  // The name may have been swapped since the look; the open file itself decides.
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(st));
  return fd;
}

}  // namespace kestrune::util
