#include "platform/copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/file_calls.h"

namespace kestrune::platform {
namespace {

// A fresh hidden file in `folder`, short so that it fits wherever the target's name fits.
std::expected<TempCopy, util::OsError> create_temp(const util::Fd& folder, util::TempForm form) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = util::temp_name(form);
    util::Fd fd(::openat(folder.get(), name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() >= 0) return TempCopy{std::move(name), std::move(fd), 0};
    if (errno != EEXIST) return std::unexpected(util::OsError::last());
  }
  return std::unexpected(util::OsError::of(EEXIST));
}

// Every byte of `in` to `out` from their current offsets, through the process's memory.
std::expected<void, util::OsError> copy_by_reading(const util::Fd& in, const util::Fd& out,
                                                   std::uint64_t& copied) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::OsError::last());
    }
    if (n == 0) return {};
    ssize_t done = 0;
    while (done < n) {
      const ssize_t w =
          ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(util::OsError::last());
      }
      done += w;
    }
    copied += static_cast<std::uint64_t>(n);
  }
}

// Every byte of `in` to `out`: in the kernel where it can, else by reading and writing.
std::expected<void, util::OsError> copy_bytes(const util::Fd& in, const util::Fd& out,
                                              std::uint64_t size, std::uint64_t& copied) {
  auto in_kernel = copy_in_kernel(in, out, size, copied);
  if (!in_kernel) return std::unexpected(std::move(in_kernel.error()));
  if (*in_kernel) return {};
  return copy_by_reading(in, out, copied);
}

}  // namespace

std::expected<TempCopy, util::OsError> copy_to_temp(const util::Fd& in, const struct stat& st,
                                                    const util::Fd& folder, util::TempForm form) {
  auto temp = create_temp(folder, form);
  if (!temp) return std::unexpected(std::move(temp.error()));
  auto fail = [&](util::OsError error) -> std::unexpected<util::OsError> {
    ::unlinkat(folder.get(), temp->name.c_str(), 0);
    return std::unexpected(std::move(error));
  };
  const util::Fd& out = temp->fd;
  if (auto copied = copy_bytes(in, out, static_cast<std::uint64_t>(st.st_size), temp->bytes);
      !copied) {
    return fail(std::move(copied.error()));
  }
  copy_extended_attributes(in, out);
  // After the attributes (an access-control list sets the group bits) and after the writes (which
  // clear set-user-id): the creation mask may have narrowed the bits, the copy carries them.
  if (::fchmod(out.get(), st.st_mode & 07777 & ~(S_ISUID | S_ISGID)) != 0) {
    return fail(util::OsError::last());
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.get(), times) != 0) return fail(util::OsError::last());
  if (::fsync(out.get()) != 0) return fail(util::OsError::last());
  return std::move(*temp);
}

}  // namespace kestrune::platform
