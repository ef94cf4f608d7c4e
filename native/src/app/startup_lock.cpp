#include "app/startup_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>

#include "folders/links.h"
#include "util/os_error.h"

namespace kestrune::startup {

std::expected<void, std::string> hold_config_lock(const AppHandle& app) {
  auto dir = links::config_dir(app);
  if (!dir) return {};
  const std::string file = (*dir / kConfigLockName).string();
  // A lock belongs to its open file: a second open in this process would refuse itself.
  static std::mutex mutex;
  static std::set<std::string> held;
  std::lock_guard guard(mutex);
  if (held.contains(file)) return {};
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::unexpected(fmt::format("cannot lock {}: {}", file, util::os_error(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return std::unexpected(
          fmt::format("Kestrune is already running: another process holds {}", file));
    }
    return std::unexpected(fmt::format("cannot lock {}: {}", file, util::os_error(err)));
  }
  // Never closed: the system lets go of the lock when the process ends.
  held.insert(file);
  return {};
}

}  // namespace kestrune::startup
