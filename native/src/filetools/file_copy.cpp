/*
 * Copies one regular file into a name of an open folder through a temporary file that is renamed
 * over that name once complete. The source is opened first, then compared by identity with
 * whatever the name already holds, so a copy onto itself returns `same_file` without writing.
 * Otherwise the temporary copy is closed and renamed, or removed on failure.
 */
#include "filetools/file_copy.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/copy.h"
#include "util/fd.h"
#include "util/file_identity.h"
#include "util/open.h"
#include "util/os_error.h"
#include "util/temp_names.h"

namespace kestrune::file_copy {

std::expected<Copied, std::string> copy_file_into(const std::string& src, const util::Fd& folder,
                                                  const std::string& name) {
  if (util::has_nul(name)) return std::unexpected(std::string(util::kNulInPath));
  struct stat source {};
  auto opened = util::open_regular(src, source);
  if (!opened) return std::unexpected(util::os_error(opened.error()));
  const util::Fd in = std::move(*opened);

  // A name that does not exist yet gives no identity, and the copy goes ahead.
  if (const auto existing = util::identity_at(folder, name, util::Links::follow);
      existing && existing->same_file(util::identity_of(source))) {
    return Copied{.same_file = true, .bytes = 0};
  }

  auto temp = platform::copy_to_temp(in, source, folder, util::TempForm::favourite);
  if (!temp) return std::unexpected(util::os_error(temp.error()));
  // A failed close counts as a failed copy, so the name is never taken by it.
  if (temp->fd.close_now() != 0 ||
      ::renameat(folder.get(), temp->name.c_str(), folder.get(), name.c_str()) != 0) {
    // Saved before `unlinkat`, which may change `errno`.
    const int error = errno;
    ::unlinkat(folder.get(), temp->name.c_str(), 0);
    return std::unexpected(util::os_error(error));
  }
  return Copied{.same_file = false, .bytes = temp->bytes};
}

}  // namespace kestrune::file_copy
