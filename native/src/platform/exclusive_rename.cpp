/*
 * Renames within a folder without replacing an existing name, trying three ways in turn: the
 * system's no-replace rename, a hard link followed by removal of the old name, and a check that
 * the name is free before a plain rename.
 */
#include "platform/exclusive_rename.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_calls.h"

namespace kestrune::platform {

std::expected<void, util::OsError> rename_exclusive(util::BaseFolder folder,
                                                    const std::string& from,
                                                    const std::string& to) {
  auto renamed = rename_no_replace(folder, from, to);
  if (!renamed) return std::unexpected(std::move(renamed.error()));
  if (*renamed) return {};
  const int at = folder.get();
  // linkat refuses an existing `to` with EEXIST, which is returned like any error outside the
  // three not-offered codes.
  if (::linkat(at, from.c_str(), at, to.c_str(), 0) != 0) {
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) {
      return std::unexpected(util::OsError::last());
    }
    // Neither (FAT and exFAT drives served through FUSE): a look, then a plain rename.
    struct stat st {};
    if (::fstatat(at, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return std::unexpected(util::OsError::of(EEXIST));
    }
    if (errno != ENOENT) return std::unexpected(util::OsError::last());
    if (::renameat(at, from.c_str(), at, to.c_str()) != 0) {
      return std::unexpected(util::OsError::last());
    }
    return {};
  }
  // After the link the file has both names; if removing `from` fails, `to` is removed so that the
  // file stays under `from` only.
  if (::unlinkat(at, from.c_str(), 0) != 0) {
    const util::OsError error = util::OsError::last();
    ::unlinkat(at, to.c_str(), 0);
    return std::unexpected(error);
  }
  return {};
}

}  // namespace kestrune::platform
