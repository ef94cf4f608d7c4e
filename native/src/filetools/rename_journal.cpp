// The journal of a rename run: what a killed run had renamed, so that its files go back under
// their old names.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <set>

#include "filetools/rename.h"
#include "util/atomic_save.h"
#include "util/file_ops.h"
#include "util/litter.h"
#include "util/os_error.h"

namespace kestrune::rename {
namespace {

// Journals of this process's runs in progress: a journal with this process's id that is not
// among them was left by an earlier process that had the same id.
std::mutex journals_mutex;
std::set<std::string> running_journals;

struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
};

bool is(const std::string& path, const Identity& id) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_dev == id.device && st.st_ino == id.inode;
}

int rename_exclusive(const std::string& from, const std::string& to) {
  return util::rename_exclusive(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

struct Recorded {
  RenamePlan entry;
  std::string temp;
  Identity id;
};

std::optional<std::vector<Recorded>> parse_journal(const std::string& text) {
  const util::Json json = util::Json::parse(text, nullptr, false);
  if (!json.is_object() || !json.contains("entries") || !json["entries"].is_array()) {
    return std::nullopt;
  }
  std::vector<Recorded> out;
  for (const util::Json& e : json["entries"]) {
    if (!e.is_object() || !e.contains("from") || !e.contains("to") || !e.contains("temp") ||
        !e.contains("dev") || !e.contains("ino") || !e["from"].is_string() ||
        !e["to"].is_string() || !e["temp"].is_string() || !e["dev"].is_number_unsigned() ||
        !e["ino"].is_number_unsigned()) {
      return std::nullopt;
    }
    out.push_back(Recorded{{e["from"].get<std::string>(), e["to"].get<std::string>()},
                           e["temp"].get<std::string>(),
                           {e["dev"].get<dev_t>(), e["ino"].get<ino_t>()}});
  }
  return out;
}

// Every file of the run back under its old name: first those that took their new names back to
// their temporary names (which frees the old names they may hold), then every temporary name to
// its old name. Each step moves a file only when it is the run's own (by identity) and never
// replaces anything, so running it again after a kill in the middle does the rest. True when
// every file of the run is back or gone.
bool restore(const std::vector<Recorded>& run) {
  bool complete = true;
  for (std::size_t i = run.size(); i-- > 0;) {
    const Recorded& r = run[i];
    if (r.entry.to != r.entry.from && is(r.entry.to, r.id) &&
        rename_exclusive(r.entry.to, r.temp) != 0) {
      complete = false;
    }
  }
  for (std::size_t i = run.size(); i-- > 0;) {
    const Recorded& r = run[i];
    if (is(r.temp, r.id) && rename_exclusive(r.temp, r.entry.from) != 0) complete = false;
    // A folder that is not there (a card out of its reader) keeps the journal for later.
    struct stat folder {};
    const std::string parent = r.entry.from.substr(0, r.entry.from.rfind('/'));
    if (::stat(parent.empty() ? "/" : parent.c_str(), &folder) != 0) complete = false;
  }
  return complete;
}

// "{pid}-{n}.json" or "{pid}-{n}.json.tmp": the pid.
std::optional<pid_t> journal_owner(std::string_view name) {
  if (name.ends_with(".tmp")) name.remove_suffix(4);
  if (!name.ends_with(".json")) return std::nullopt;
  name.remove_suffix(5);
  const auto dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  if (ec != std::errc() || end != name.data() + dash || pid <= 0) return std::nullopt;
  return pid;
}

std::filesystem::path journal_folder(const std::filesystem::path& config_dir) {
  return config_dir / std::string(kJournalFolder);
}

}  // namespace

void recover_runs(const std::filesystem::path& config_dir) {
  const std::filesystem::path folder = journal_folder(config_dir);
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) names.emplace_back(entry->d_name);
  ::closedir(listing);
  const std::lock_guard lock(journals_mutex);
  for (const std::string& name : names) {
    const auto owner = journal_owner(name);
    const std::string path = (folder / name).string();
    if (!owner || running_journals.contains(path)) continue;
    if (*owner != ::getpid() && util::process_alive(*owner)) continue;
    if (name.ends_with(".tmp")) {
      // Killed while writing its journal: nothing was renamed yet.
      ::unlink(path.c_str());
      continue;
    }
    auto text = util::read_file(path);
    const auto run = text ? parse_journal(*text) : std::nullopt;
    if (!run || restore(*run)) ::unlink(path.c_str());
  }
}

std::expected<std::uint32_t, std::string> run_plan_journaled(
    const std::vector<RenamePlan>& plan, const std::filesystem::path& config_dir) {
  if (auto refused = check_plan(plan)) return std::unexpected(std::move(*refused));
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path folder = journal_folder(config_dir);
  const std::string name = fmt::format("{}-{}.json", ::getpid(), counter++);
  const std::string path = (folder / name).string();
  util::OrderedJson entries = util::OrderedJson::array();
  for (std::size_t i = 0; i < plan.size(); ++i) {
    struct stat st {};
    if (::lstat(plan[i].from.c_str(), &st) != 0) {
      return std::unexpected(fmt::format("stage {}: {}", plan[i].from, util::os_error(errno)));
    }
    entries.push_back(util::OrderedJson{{"from", plan[i].from},
                                        {"to", plan[i].to},
                                        {"temp", staging_name(plan[i], i)},
                                        {"dev", st.st_dev},
                                        {"ino", st.st_ino}});
  }
  {
    const std::lock_guard lock(journals_mutex);
    running_journals.insert(path);
  }
  auto forget = [&](bool remove) {
    if (remove) ::unlink(path.c_str());
    const std::lock_guard lock(journals_mutex);
    running_journals.erase(path);
  };
  // On disk before the first rename, so that a kill at any later moment finds it.
  auto saved = util::make_dirs(folder);
  if (saved) {
    saved = util::atomic_save(path, path + ".tmp",
                              util::OrderedJson{{"entries", std::move(entries)}}.dump(),
                              fmt::format("write {}", path));
  }
  if (!saved) {
    forget(false);
    return std::unexpected(saved.error());
  }
  bool all_back = true;
  auto ran = run_checked_plan(plan, all_back);
  // A run whose files could not all be put back keeps its journal for the next recovery.
  forget(ran.has_value() || all_back);
  return ran;
}

}  // namespace kestrune::rename
