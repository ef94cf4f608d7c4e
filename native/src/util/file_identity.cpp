/*
 * Builds FileIdentity values from stat metadata, either given by the caller or fetched by fstatat
 * relative to a borrowed folder.
 */
#include "util/file_identity.h"

#include <fcntl.h>

namespace kestrune::util {

FileIdentity identity_of(const struct ::stat& st) {
  return FileIdentity{.device = st.st_dev,
                      .inode = st.st_ino,
                      .size = static_cast<std::uint64_t>(st.st_size),
                      .mtime_sec = st.st_mtim.tv_sec,
                      .mtime_nsec = st.st_mtim.tv_nsec};
}

std::optional<FileIdentity> identity_at(BaseFolder folder, const std::string& name, Links links) {
  struct ::stat st {};
  // not_followed describes a link itself rather than the file it leads to.
  const int flags = links == Links::follow ? 0 : AT_SYMLINK_NOFOLLOW;
  if (::fstatat(folder.get(), name.c_str(), &st, flags) != 0) return std::nullopt;
  return identity_of(st);
}

}  // namespace kestrune::util
