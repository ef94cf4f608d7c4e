#include "filetools/file_copy.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/fd.h"
#include "util/file_identity.h"
#include "util/file_ops.h"
#include "util/os_error.h"

namespace kestrune::file_copy {
namespace {

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::expected<Copied, std::string> copy_file(const std::string& src, const std::string& dest) {
  if (util::has_nul(dest)) return std::unexpected(std::string(util::kNulInPath));
  const std::string folder_path = parent_of(dest);
  const util::Fd folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return std::unexpected(util::os_error(errno));
  return copy_file_into(src, folder.get(), dest.substr(dest.rfind('/') + 1));
}

std::expected<Copied, std::string> copy_file_into(const std::string& src, int folder,
                                                  const std::string& name) {
  if (util::has_nul(name)) return std::unexpected(std::string(util::kNulInPath));
  struct stat source {};
  auto opened = util::open_regular(src, source);
  if (!opened) return std::unexpected(opened.error());
  const util::Fd in = std::move(*opened);

  if (const auto existing = util::identity_at(folder, name.c_str(), util::Links::follow);
      existing && existing->same_file(util::identity_of(source))) {
    return Copied{.same_file = true, .bytes = 0};
  }

  auto temp = util::copy_to_temp(in.get(), source, folder, ".krune_copy_");
  if (!temp) return std::unexpected(util::os_error(temp.error()));
  if (temp->fd.close_now() != 0 ||
      ::renameat(folder, temp->name.c_str(), folder, name.c_str()) != 0) {
    const int error = errno;
    ::unlinkat(folder, temp->name.c_str(), 0);
    return std::unexpected(util::os_error(error));
  }
  return Copied{.same_file = false, .bytes = temp->bytes};
}

}  // namespace kestrune::file_copy
