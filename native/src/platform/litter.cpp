#include "platform/litter.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "platform/exclusive_rename.h"
#include "util/child_folder.h"
#include "util/file_identity.h"
#include "util/folder_names.h"
#include "util/text.h"

namespace kestrune::platform {
namespace {

using util::Fd;
using util::Place;
using util::TempForm;

// How many of a folder's last names the program made: those are opened without following a
// link, since the program never writes through one there. A client's folder counts with
// "Client Favourites" above it; a folder of the user (where only aside files lie) counts none.
int made_levels(Place where) {
  if (where.parent == util::kFavouritesFolderName) return 2;
  for (const TempForm form : {TempForm::filing, TempForm::favourite, TempForm::derivative}) {
    if (util::written_in(form, where)) return 1;
  }
  return 0;
}

// The folder at `path` as its writers reach it: by its path down to the levels the program
// made, then one level at a time without following a link.
std::optional<Fd> open_as_written(std::string_view path, int made) {
  if (made == 0) {
    auto folder = util::open_folder(std::string(path));
    if (!folder) return std::nullopt;
    return std::move(*folder);
  }
  const util::PathSplit split = util::split_path(path);
  if (split.name.empty() || split.name == "." || split.name == "..") return std::nullopt;
  const std::string_view above = split.folder.empty() ? std::string_view(".") : split.folder;
  auto parent = open_as_written(above, made - 1);
  if (!parent) return std::nullopt;
  auto child = util::open_child_folder(*parent, std::string(split.name), util::WhenMissing::fail);
  if (!child) return std::nullopt;
  return std::move(child->fd);
}

}  // namespace

bool process_alive(pid_t pid) {
  if (pid == ::getpid()) return true;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

bool is_dead_litter(std::string_view name, Place where) {
  const auto temp = util::read_temp_name(name, where);
  return temp && !process_alive(temp->owner);
}

void sweep_folder(const Fd& folder, Place where) {
  const int listing_fd = ::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return;
  }
  std::vector<std::string> dead;
  while (const struct ::dirent* entry = ::readdir(listing)) {
    if (is_dead_litter(entry->d_name, where)) dead.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  for (const std::string& name : dead) {
    const auto temp = util::read_temp_name(name, where);
    if (temp && temp->form == TempForm::aside) {
      // Taken aside and then not removed: the filed copy may be of another file, so this one
      // goes back under its name, never away.
      (void)rename_exclusive(folder, name, std::string(temp->target));
      continue;
    }
    struct ::stat st {};
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
      (void)::unlinkat(folder.get(), name.c_str(), 0);
    }
  }
}

void sweep_folder_once(const Fd& folder, Place where) {
  struct ::stat st {};
  if (::fstat(folder.get(), &st) != 0) return;
  static std::mutex mutex;
  static std::set<util::FileIdentity, util::ByFile> swept;
  {
    const std::lock_guard lock(mutex);
    if (!swept.insert(util::identity_of(st)).second) return;
  }
  sweep_folder(folder, where);
}

bool sweep_listed(const std::vector<std::string>& paths) {
  std::map<std::string_view, Place> folders;
  bool aside_seen = false;
  for (const std::string& path : paths) {
    const util::PathSplit file = util::split_path(path);
    if (file.name.empty()) continue;
    const Place where = util::place_of(file.folder);
    const auto temp = util::read_temp_name(file.name, where);
    if (!temp || process_alive(temp->owner)) continue;
    folders.emplace(file.folder, where);
    aside_seen = aside_seen || temp->form == TempForm::aside;
  }
  for (const auto& [path, where] : folders) {
    const auto folder =
        open_as_written(path.empty() ? std::string_view(".") : path, made_levels(where));
    if (folder) sweep_folder(*folder, where);
  }
  return aside_seen;
}

}  // namespace kestrune::platform
