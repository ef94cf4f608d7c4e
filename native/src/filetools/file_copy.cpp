#include "filetools/file_copy.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "util/fd.h"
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

// A fresh hidden file in `folder`; short so that it fits wherever the target name fits.
std::expected<std::pair<std::string, int>, int> create_temp(int folder) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = fmt::format(".krune_copy_{}_{}", ::getpid(), counter++);
    const int fd =
        ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{std::move(name), fd};
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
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
  const util::Fd in(*opened);

  struct stat existing {};
  if (::fstatat(folder, name.c_str(), &existing, 0) == 0 && existing.st_dev == source.st_dev &&
      existing.st_ino == source.st_ino) {
    return Copied{.same_file = true, .bytes = 0};
  }

  auto temp = create_temp(folder);
  if (!temp) return std::unexpected(util::os_error(temp.error()));
  const std::string temp_name = temp->first;
  util::Fd out(temp->second);
  auto fail = [&](int error) -> std::unexpected<std::string> {
    ::unlinkat(folder, temp_name.c_str(), 0);
    return std::unexpected(util::os_error(error));
  };

  std::uint64_t copied = 0;
  if (const int error = util::copy_bytes(in.get(), out.get(),
                                         static_cast<std::uint64_t>(source.st_size), copied)) {
    return fail(error);
  }
  if (::fchmod(out.get(), source.st_mode & 07777 & ~(S_ISUID | S_ISGID)) != 0) return fail(errno);
  util::copy_xattrs(in.get(), out.get());
  const struct timespec times[2] = {source.st_atim, source.st_mtim};
  (void)::futimens(out.get(), times);
  if (::fsync(out.get()) != 0) return fail(errno);
  if (out.close_now() != 0) return fail(errno);
  if (::renameat(folder, temp_name.c_str(), folder, name.c_str()) != 0) return fail(errno);
  return Copied{.same_file = false, .bytes = copied};
}

}  // namespace kestrune::file_copy
