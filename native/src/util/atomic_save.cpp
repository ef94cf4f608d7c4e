/*
 * Both savers follow one order: write every byte to a temporary file, flush it to disk and close
 * it, rename it over the target, then flush the folder so that the rename itself survives a crash.
 * write_flushed does the first three steps for both savers. atomic_save works with paths and
 * truncates any leftover temporary file, while atomic_save_in works by names inside an already
 * open folder.
 */
#include "util/atomic_save.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "util/fd.h"
#include "util/os_error.h"

namespace kestrune::util {
namespace {

// Best effort: a folder that cannot be opened or flushed is passed over silently, because the
// rename has already happened by then.
void flush_folder(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

// Writes all of `bytes` to `fd`, flushes it to disk and closes it: 0, or the errno of the step
// that failed.
int write_flushed(Fd& fd, std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  // write may take fewer bytes than asked, so the loop advances by what it wrote, and an
  // interrupted call is simply retried.
  while (left > 0) {
    const ssize_t n = ::write(fd.get(), data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return errno;
  if (fd.close_now() != 0) return errno;
  return 0;
}

}  // namespace

std::expected<void, std::string> atomic_save(const std::filesystem::path& target,
                                             const std::filesystem::path& temp,
                                             std::string_view bytes,
                                             std::string_view commit_label) {
  auto write_failure = [&](int err) {
    ::unlink(temp.c_str());
    return std::unexpected(fmt::format("write {}: {}", temp.string(), os_error(err)));
  };
  {
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0)
      return std::unexpected(fmt::format("write {}: {}", temp.string(), os_error(errno)));
    if (const int err = write_flushed(fd, bytes); err != 0) return write_failure(err);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return std::unexpected(fmt::format("{}: {}", commit_label, os_error(errno)));
  }
  flush_folder(target.has_parent_path() ? target.parent_path() : std::filesystem::path("."));
  return {};
}

std::expected<void, std::string> atomic_save_in(const Fd& folder, const std::string& temp,
                                                const std::string& target, std::string_view bytes,
                                                std::string_view label) {
  auto failed = [&](int err) {
    ::unlinkat(folder.get(), temp.c_str(), 0);
    return std::unexpected(fmt::format("{}: {}", label, os_error(err)));
  };
  {
    // O_EXCL makes an existing file of the temporary name a failure, and O_NOFOLLOW refuses a link
    // there, so nothing is written through either.
    Fd fd(::openat(folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   0666));
    if (fd.get() < 0) return std::unexpected(fmt::format("{}: {}", label, os_error(errno)));
    if (const int err = write_flushed(fd, bytes); err != 0) return failed(err);
  }
  if (::renameat(folder.get(), temp.c_str(), folder.get(), target.c_str()) != 0) {
    return failed(errno);
  }
  ::fsync(folder.get());
  return {};
}

}  // namespace kestrune::util
