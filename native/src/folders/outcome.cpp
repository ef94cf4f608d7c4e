#include "folders/outcome.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "folders/ingest.h"
#include "util/atomic_save.h"
#include "util/fd.h"
#include "util/os_error.h"

namespace kestrune::outcome {
namespace {

struct Split {
  std::string folder;  // the outcome folder's parent: the file's folder, or "."
  std::string name;    // the file's last name as raw bytes; empty when it has none
};

Split split(std::string_view path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const std::size_t slash = p.rfind('/');
  Split out;
  if (slash == std::string_view::npos) {
    out.folder = ".";
    out.name = std::string(p);
  } else {
    out.folder = slash == 0 ? "/" : std::string(p.substr(0, slash));
    out.name = std::string(p.substr(slash + 1));
  }
  if (out.name == "." || out.name == "..") out.name.clear();
  // The root and the empty path have no parent.
  if (p.empty() || p == "/") {
    out.folder = ".";
    out.name.clear();
  }
  return out;
}

std::string join(const std::string& folder, std::string_view name) {
  return folder.ends_with('/') ? folder + std::string(name) : folder + "/" + std::string(name);
}

std::uint64_t current_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Copies `from` into a new file `to`, which must not exist; errno on failure, with the new file
// removed again.
int copy_exclusive(const std::string& from, const std::string& to) {
  util::Fd src(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (src.get() < 0) return errno;
  struct ::stat st {};
  if (::fstat(src.get(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  const mode_t mode = st.st_mode & 07777;
  util::Fd dst(
      ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0666));
  if (dst.get() < 0) return errno;
  auto fail = [&](int err) {
    ::unlink(to.c_str());
    return err;
  };
  bool use_read_write = false;
  for (;;) {
    if (!use_read_write) {
      const ssize_t n = ::copy_file_range(src.get(), nullptr, dst.get(), nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
        return fail(errno);
      }
      use_read_write = true;  // not offered between these file systems: copy by hand
    }
    char buffer[1 << 16];
    const ssize_t n = ::read(src.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(dst.get(), buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      done += w;
    }
  }
  // The creation mask may have narrowed the bits; the copy carries the original's exactly.
  if (::fchmod(dst.get(), mode) != 0) return fail(errno);
  // The original is deleted next, so the copy must be on disk first.
  if (::fsync(dst.get()) != 0) return fail(errno);
  if (dst.close_now() != 0) return fail(errno);
  const auto slash = to.rfind('/');
  util::Fd folder(::open(slash == std::string::npos ? "." : to.substr(0, slash).c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) ::fsync(folder.get());
  return 0;
}

}  // namespace

std::string_view folder_for(std::string_view outcome) {
  if (outcome == "success") return "Kestrune-success";
  if (outcome == "duplicate") return "Kestrune-duplicate";
  return "Kestrune-error";
}

std::string bucket_dest(std::string_view path, std::string_view outcome, std::uint64_t now_ms) {
  const Split parts = split(path);
  const std::string folder = join(parts.folder, folder_for(outcome));
  const bool text = !parts.name.empty() && ingest::is_valid_utf8(parts.name);
  const std::string name = text ? parts.name : "file";
  std::string plain = join(folder, name);  // not const: returned by move
  struct ::stat st {};
  if (::stat(plain.c_str(), &st) != 0) return plain;
  const auto ext = ingest::extension_of(name);
  const std::string stem = ext ? name.substr(0, name.size() - ext->size() - 1) : name;
  const std::string suffix = ext ? "." + std::string(*ext) : "";
  return join(folder, fmt::format("{}-{}{}", stem, now_ms, suffix));
}

std::string bucket_dest(std::string_view path, std::string_view outcome) {
  return bucket_dest(path, outcome, current_ms());
}

std::expected<std::string, std::string> move_ingested(const std::string& path,
                                                      const std::string& outcome) {
  return move_ingested_at(path, outcome, current_ms());
}

std::expected<std::string, std::string> move_ingested_at(const std::string& path,
                                                         const std::string& outcome,
                                                         std::uint64_t now_ms) {
  const std::string dest = bucket_dest(path, outcome, now_ms);
  const std::string folder = dest.substr(0, dest.rfind('/'));
  if (auto made = util::make_dirs(folder); !made) return std::unexpected(made.error());
  if (const int err = copy_exclusive(path, dest); err != 0) {
    return std::unexpected(fmt::format("copy {}: {}", path, util::os_error(err)));
  }
  if (::unlink(path.c_str()) != 0) {
    return std::unexpected(fmt::format("remove {}: {}", path, util::os_error(errno)));
  }
  return ingest::to_valid_utf8(dest);
}

}  // namespace kestrune::outcome
