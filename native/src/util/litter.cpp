/*
 * Recognises the temporary and aside names that the core writes, finds the process that made each,
 * and clears those whose process has gone. temp_owner and parse_aside take the process id out of a
 * name, process_alive probes it with a null signal, and is_dead_litter combines the two.
 * sweep_folder lists a folder through its descriptor, collects the dead names first and only then
 * acts on them. sweep_folder_once guards the sweep with a set of folder identities shared across
 * the process under a mutex, so each folder is swept at most once per process.
 */
#include "util/litter.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "util/file_identity.h"
#include "util/file_ops.h"

namespace kestrune::util {
namespace {

// Prefixes and suffixes of the name forms; aside_name and parse_aside use the last two as a pair.
constexpr std::string_view kMove = ".krune_move_";
constexpr std::string_view kCopy = ".krune_copy_";
constexpr std::string_view kPart = ".part";
constexpr std::string_view kAside = ".krune_aside_";
constexpr std::string_view kAsideEnd = ".krune";

// A decimal number that fills `text` exactly.
std::optional<long long> whole_number(std::string_view text) {
  // At most 18 digits, so every accepted value fits a long long; from_chars takes a minus sign,
  // but the negative check refuses it, and trailing characters fail the end check.
  if (text.empty() || text.size() > 18) return std::nullopt;
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

std::optional<pid_t> as_pid(std::string_view text) {
  const auto value = whole_number(text);
  // 0 and values above INT_MAX are refused, so kill is never sent to pid 0, which would address
  // the whole process group.
  if (!value || *value <= 0 || *value > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(*value);
}

// "{pid}_{n}" after one of the copy prefixes.
std::optional<pid_t> pid_and_counter(std::string_view rest) {
  // The first underscore splits the pid from the counter: in "4321_7" the pid is 4321 and 7 must
  // be a whole number.
  const auto underscore = rest.find('_');
  if (underscore == std::string_view::npos || !whole_number(rest.substr(underscore + 1))) {
    return std::nullopt;
  }
  return as_pid(rest.substr(0, underscore));
}

}  // namespace

std::optional<pid_t> temp_owner(std::string_view name) {
  if (name.starts_with(kMove)) return pid_and_counter(name.substr(kMove.size()));
  if (name.starts_with(kCopy)) return pid_and_counter(name.substr(kCopy.size()));
  // The .part form: in ".IMG_1.jpg.4321-7.part" the text after the last dash, 7, is the counter,
  // and the text after the last dot before it, 4321, is the pid.
  if (!name.starts_with('.') || !name.ends_with(kPart)) return std::nullopt;
  std::string_view rest = name.substr(0, name.size() - kPart.size());
  const auto dash = rest.rfind('-');
  if (dash == std::string_view::npos || !whole_number(rest.substr(dash + 1))) return std::nullopt;
  rest = rest.substr(0, dash);
  const auto dot = rest.rfind('.');
  // dot == 0 leaves no name before the pid, as in ".4321-7.part", which is refused.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return as_pid(rest.substr(dot + 1));
}

std::optional<std::string> aside_name(std::string_view name) {
  // The name carries this process's pid so that a later sweep can tell whether the process that
  // set the file aside still runs; a result longer than NAME_MAX is refused.
  std::string aside = fmt::format("{}{}_{}{}", kAside, ::getpid(), name, kAsideEnd);
  if (aside.size() > NAME_MAX) return std::nullopt;
  return aside;
}

std::optional<Aside> parse_aside(std::string_view name) {
  if (!name.starts_with(kAside) || !name.ends_with(kAsideEnd)) return std::nullopt;
  std::string_view rest = name.substr(kAside.size());
  rest.remove_suffix(kAsideEnd.size());
  const auto underscore = rest.find('_');
  // The original's name after the first underscore must not be empty, and a name with underscores
  // of its own stays whole because only the first one splits.
  if (underscore == std::string_view::npos || underscore + 1 >= rest.size()) return std::nullopt;
  const auto pid = as_pid(rest.substr(0, underscore));
  if (!pid) return std::nullopt;
  return Aside{*pid, std::string(rest.substr(underscore + 1))};
}

bool process_alive(pid_t pid) {
  if (pid == ::getpid()) return true;
  // Signal 0 only checks that the process exists; EPERM means it exists under another user, so its
  // files are left alone. A pid reused by another process also reads as alive.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

bool is_dead_litter(std::string_view name) {
  if (const auto owner = temp_owner(name)) return !process_alive(*owner);
  if (const auto aside = parse_aside(name)) return !process_alive(aside->pid);
  return false;
}

void sweep_folder(int folder) {
  // A second descriptor is opened because closedir closes the one given to fdopendir, and the
  // caller's folder descriptor must stay open.
  const int listing_fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return;
  }
  // Names are collected before any rename or unlink so that the folder is not changed while it is
  // being listed.
  std::vector<std::string> dead;
  while (const struct ::dirent* entry = ::readdir(listing)) {
    if (is_dead_litter(entry->d_name)) dead.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  for (const std::string& name : dead) {
    if (const auto aside = parse_aside(name)) {
      // Taken aside and then not removed: the filed copy may be of another file, so this one
      // goes back under its name, never away.
      (void)rename_exclusive(folder, name.c_str(), folder, aside->name.c_str());
      continue;
    }
    struct ::stat st {};
    // Only a regular file, with links not followed, is removed; a folder or symbolic link under a
    // temporary name stays.
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      (void)::unlinkat(folder, name.c_str(), 0);
    }
  }
}

void sweep_folder_once(int folder) {
  struct ::stat st {};
  if (::fstat(folder, &st) != 0) return;
  static std::mutex mutex;
  // The set lives for the whole process and grows by one entry for each folder swept.
  static std::set<FileIdentity, ByFile> swept;
  {
    const std::lock_guard lock(mutex);
    // The insert happens under the lock but the sweep outside it, so a second thread reaching the
    // same folder returns at once, even while the first is still sweeping.
    if (!swept.insert(identity_of(st)).second) return;
  }
  sweep_folder(folder);
}

}  // namespace kestrune::util
