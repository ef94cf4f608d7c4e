#include "platform/tree_listing.h"

#include <dirent.h>
#include <sys/stat.h>

#include "util/text.h"

namespace kestrune::platform {
namespace {

bool not_before(const timespec& t, const timespec& since) {
  return t.tv_sec > since.tv_sec || (t.tv_sec == since.tv_sec && t.tv_nsec >= since.tv_nsec);
}

const timespec& change_time(const struct stat& st) {
#if defined(__APPLE__)
  return st.st_ctimespec;
#else
  return st.st_ctim;
#endif
}

// Whether the entry at `path`, or what a symbolic link there leads to, changed at or after
// `since`. An entry that cannot be read counts as changed: let the reader decide.
bool changed_since(const std::string& path, const timespec& since) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || not_before(change_time(st), since)) return true;
  if (!S_ISLNK(st.st_mode)) return false;
  return ::stat(path.c_str(), &st) != 0 || not_before(change_time(st), since);
}

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Lists `dir`, appending the folders in it to `folders` and, when `files` is given, everything
// else to it.
void list_folder(const std::string& dir, timespec since, bool only_changed, ListedFolder* files,
                 std::vector<std::string>& folders) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return;
  while (const dirent* entry = ::readdir(listing)) {
    if (is_dot_or_dot_dot(entry->d_name)) continue;
    std::string path = util::join(dir, entry->d_name);
    bool folder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      folder = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (folder) {
      folders.push_back(std::move(path));
    } else if (files != nullptr) {
      files->files.emplace_back(entry->d_name, !only_changed || changed_since(path, since));
    }
  }
  ::closedir(listing);
}

}  // namespace

std::vector<ListedFolder> list_tree(const std::string& top, timespec changed_since,
                                    const FolderVisitor& visit) {
  std::vector<std::string> to_visit{top};
  std::vector<ListedFolder> found;
  std::vector<std::string> folders;
  while (!to_visit.empty()) {
    const std::string dir = std::move(to_visit.back());
    to_visit.pop_back();
    const FolderVisit choice = visit(dir);
    if (choice.action == FolderVisit::stop) break;
    ListedFolder* files = nullptr;
    if (choice.action == FolderVisit::enter) {
      files = &found.emplace_back(ListedFolder{dir, choice.tag, {}});
    }
    folders.clear();
    list_folder(dir, changed_since, choice.only_changed, files, folders);
    // Reversed onto the stack, so folders are entered in listing order.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) to_visit.push_back(*it);
  }
  return found;
}

}  // namespace kestrune::platform
