/*
 * Opens photos for reading without waiting in the open, copies a file's bytes, extended
 * attributes, permission bits and times into a fresh temporary file in the destination folder, and
 * renames without replacing an existing name. The usual path is open_regular, then copy_to_temp,
 * which runs create_temp, copy_bytes and copy_xattrs in that order before setting the mode and
 * times and flushing, and then the caller's rename_exclusive. Failures come back as errno values
 * or as texts built by os_error, and no state is kept between calls.
 */
#include "util/file_ops.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "util/os_error.h"

namespace kestrune::util {

namespace {

// A folder is reported with the system's EISDIR text, and every other kind that is not a regular
// file (pipe, device, socket) with kNotRegular.
std::string not_regular(const struct stat& st) {
  return S_ISDIR(st.st_mode) ? os_error(EISDIR) : std::string(kNotRegular);
}

// A fresh hidden file in `folder`, short so that it fits wherever the target's name fits.
std::expected<TempCopy, int> create_temp(const Fd& folder, TempForm form) {
  // Up to 100 names are tried. Only a clash with an existing name moves on to a fresh name. Any
  // other error ends the search at once, and a hundred clashes in a row end it with EEXIST.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = temp_name(form);
    // O_EXCL with O_NOFOLLOW means neither an existing file nor a symbolic link under the name is
    // opened or written through. Mode 0600 keeps the copy private until copy_to_temp sets its real
    // bits.
    Fd fd(::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   0600));
    if (fd.get() >= 0) return TempCopy{std::move(name), std::move(fd), 0};
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

}  // namespace

std::expected<Fd, std::string> open_without_waiting(const std::string& path, struct stat& st) {
  // O_NONBLOCK keeps the open of a named pipe from waiting for a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
  if (S_ISREG(st.st_mode)) {
    // Only a regular file is put back to blocking reads; if the flag cannot be read or cleared,
    // the failure is ignored and the descriptor stays non-blocking.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  return fd;
}

std::expected<Fd, std::string> open_regular(const std::string& path, struct stat& st) {
  if (has_nul(path)) return std::unexpected(std::string(kNulInPath));
  // Opening some devices has effects of its own (a tape rewinds), so look first.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return std::unexpected(not_regular(st));
  }
  // open_without_waiting overwrites st with the open file's own metadata, which the check below
  // relies on.
  auto opened = open_without_waiting(path, st);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Fd fd = std::move(*opened);
  // The name may have been swapped since the look; the open file itself decides.
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(st));
  return fd;
}

std::expected<std::string, int> read_to_end(int fd) {
  std::string out;
  struct stat st {};
  // The size only sizes the reservation; the loop reads until read returns 0, so a file that grows
  // or shrinks meanwhile is still read to its real end.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int copy_bytes(int in, int out, std::uint64_t size, std::uint64_t& copied) {
  // A clone shares the source's blocks, so the whole size counts as copied at once; on any failure
  // the kernel copy is tried next.
  if (::ioctl(out, FICLONE, in) == 0) {
    copied = size;
    return 0;
  }
  copied = 0;
  bool kernel_copy = true;
  while (kernel_copy) {
    // Each call asks for up to 1 << 30 bytes and advances both descriptors' offsets; a return of 0
    // marks the end of the source.
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) {
      copied += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    // These errors before any byte has moved mean the kernel copy is unavailable for this pair, so
    // the read and write loop takes over from the start; after a partial copy the same errors are
    // returned instead.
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
    // A short write resumes where it stopped until the whole chunk is out, and copied grows only
    // by whole chunks.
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

void copy_xattrs(int in, int out) {
  // The first call, with no buffer, asks only for the length of the name list; zero or an error
  // means there is nothing to copy.
  const ssize_t size = ::flistxattr(in, nullptr, 0);
  if (size <= 0) return;
  std::vector<char> list(static_cast<std::size_t>(size));
  const ssize_t got = ::flistxattr(in, list.data(), list.size());
  if (got <= 0) return;
  std::vector<char> value;
  // The list holds names each ended by a NUL. i moves past a name and its terminator before the
  // value is fetched, so the continues below go on to the next name.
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

std::expected<TempCopy, int> copy_to_temp(int in, const struct stat& st, const Fd& folder,
                                          TempForm form) {
  auto temp = create_temp(folder, form);
  if (!temp) return std::unexpected(temp.error());
  // Every failure once the temporary file exists removes its name before the error is handed up.
  auto fail = [&](int error) -> std::unexpected<int> {
    ::unlinkat(folder.get(), temp->name.c_str(), 0);
    return std::unexpected(error);
  };
  const int out = temp->fd.get();
  if (const int error = copy_bytes(in, out, static_cast<std::uint64_t>(st.st_size), temp->bytes)) {
    return fail(error);
  }
  copy_xattrs(in, out);
  // After the attributes (an access-control list sets the group bits) and after the writes (which
  // clear set-user-id): the creation mask may have narrowed the bits, the copy carries them.
  if (::fchmod(out, st.st_mode & 07777 & ~(S_ISUID | S_ISGID)) != 0) return fail(errno);
  // futimens takes the access time first, then the modification time.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out, times) != 0) return fail(errno);
  // The flush comes last, so the bytes, attributes, mode and times reach the disk before the
  // caller renames.
  if (::fsync(out) != 0) return fail(errno);
  return std::move(*temp);
}

int rename_exclusive(int from_dir, const char* from, int to_dir, const char* to) {
  // RENAME_NOREPLACE fails with EEXIST when to exists; only errors saying that the call or flag is
  // unsupported fall through to the link path.
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  // linkat refuses an existing name with EEXIST, which is returned as it is.
  if (::linkat(from_dir, from, to_dir, to, 0) != 0) {
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return errno;
    // Neither (FAT and exFAT drives served through FUSE): a look, then a plain rename.
    struct stat st {};
    if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    return ::renameat(from_dir, from, to_dir, to) == 0 ? 0 : errno;
  }
  // After the link the file has both names. If the old name cannot be removed, the new link is
  // taken away so that the file stays under from only, and the first error is returned.
  if (::unlinkat(from_dir, from, 0) != 0) {
    const int error = errno;
    ::unlinkat(to_dir, to, 0);
    return error;
  }
  return 0;
}

// Device, inode, size and the modification time to the nanosecond must all match; the change time
// and permissions are not compared.
bool same_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace kestrune::util
