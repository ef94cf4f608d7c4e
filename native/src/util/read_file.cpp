/*
 * Reads a whole file. read_file opens the path read-only and passes the descriptor to read_to_end,
 * which reads in 64 KiB pieces until end of file; read_file then adds the path as the error's
 * context.
 */
#include "util/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kestrune::util {

std::expected<std::string, OsError> read_to_end(const Fd& file) {
  std::string out;
  struct stat st {};
  // The size is only a hint for the reservation: when fstat fails or reports zero (a pipe or some
  // pseudo file), the loop still reads to the end.
  if (::fstat(file.get(), &st) == 0 && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError::last());
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::expected<std::string, OsError> read_file(const std::filesystem::path& path) {
  const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto text = file.get() < 0 ? std::unexpected(OsError::last()) : read_to_end(file);
  if (!text) text.error().context = "read " + path.string();
  return text;
}

}  // namespace kestrune::util
