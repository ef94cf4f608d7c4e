// The journal's file steps: writing it around a run, and putting back the files of runs that
// were killed.
#include "filetools/rename_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>

#include "platform/exclusive_rename.h"
#include "platform/litter.h"
#include "util/atomic_save.h"
#include "util/dirs.h"
#include "util/fd.h"
#include "util/os_error.h"
#include "util/read_file.h"

namespace kestrune::rename {
namespace {

using util::FileIdentity;
using util::Links;

// Journals of this process's runs in progress: a journal with this process's id that is not
// among them was left by an earlier process that had the same id. Also what this process knows
// of kept journals, so that one whose folder is away, or one that could not be put aside, is
// not read again at every call while it stays as it is. All behind one lock, which recovery
// holds throughout.
std::mutex journals_mutex;
std::set<std::string> running_journals;
struct Away {
  FileIdentity journal;
  std::string folder;
};
std::map<std::string, Away> away_journals;
std::map<std::string, FileIdentity> unusable_journals;

std::filesystem::path journal_folder(const std::filesystem::path& config_dir) {
  return config_dir / std::string(kJournalFolder);
}

// The run's folder: the folder of its entries as written (the same for all, as `check_plan` made
// sure), absolute, "/" for the root.
std::string run_folder(const RenamePlan& entry) {
  const auto split = split_plan_path(entry.from);
  std::string folder(split ? split->folder : std::string_view(entry.from));
  if (folder.empty()) return "/";
  if (folder.starts_with('/')) return folder;
  std::error_code ec;
  return (std::filesystem::current_path(ec) / folder).string();
}

// An entry's name in the run's folder.
std::string name_of(const std::string& path) {
  const auto split = split_plan_path(path);
  return std::string(split ? split->name : std::string_view(path));
}

// The recovery of one journal over its open folder.
class Recovery {
 public:
  Recovery(Journal journal, const util::Fd& folder, std::string path)
      : journal_(std::move(journal)), folder_(folder), path_(std::move(path)) {}

  // True when the journal may go.
  bool run() {
    if (journal_.phase != Phase::stage && !back_to_temporary_names()) return false;
    return !back_to_old_names() && all_home();
  }

 private:
  [[nodiscard]] std::optional<FileIdentity> look(const std::string& name) const {
    return util::identity_at(folder_, name, Links::not_followed);
  }
  // Whether the file found is the entry's.
  [[nodiscard]] bool is_entrys(const std::optional<FileIdentity>& found,
                               const JournalEntry& entry) const {
    if (!found) return false;
    return journal_.phase == Phase::earlier ? found->same_file(entry.identity)
                                            : found->same_stamp(entry.identity);
  }
  [[nodiscard]] bool holds(const std::string& name, const JournalEntry& entry) const {
    return is_entrys(look(name), entry);
  }
  [[nodiscard]] bool move(const std::string& from, const std::string& to) const {
    return platform::rename_exclusive(folder_, from, to).has_value();
  }

  // Files that took their new names go back to their temporary names, last first. In the phase
  // "finalize" every file is under one of those two names, so an entry whose temporary name is
  // free and whose new name holds its stamp has its file there. Then the journal says "stage",
  // but only when some file of the run was found at all: in a folder without any (another card
  // in the slot) the run's files are elsewhere, and still under their new names.
  bool back_to_temporary_names() {
    bool all_there = true;
    std::size_t found = 0;
    for (std::size_t i = journal_.entries.size(); i-- > 0;) {
      const JournalEntry& e = journal_.entries[i];
      const std::string temp = temporary_name(e, i);
      if (const auto staged = look(temp)) {
        found += is_entrys(staged, e) ? 1 : 0;
        continue;
      }
      if (!holds(e.to, e)) continue;  // gone, or changed by its user: left as it is
      if (e.to == e.from || move(e.to, temp)) {
        ++found;
      } else {
        all_there = false;
      }
    }
    if (journal_.phase == Phase::earlier) return true;
    if (!all_there || found == 0) return false;
    journal_.phase = Phase::stage;
    return util::atomic_save(path_, path_ + ".tmp", encode_journal(journal_), "commit journal")
        .has_value();
  }

  // Files under their temporary names go back to their old names, last first. True when some
  // temporary name of the run is still taken.
  bool back_to_old_names() {
    bool staged_left = false;
    for (std::size_t i = journal_.entries.size(); i-- > 0;) {
      const JournalEntry& e = journal_.entries[i];
      const std::string temp = temporary_name(e, i);
      const auto staged = look(temp);
      if (!staged) continue;
      if (!is_entrys(staged, e) || !move(temp, e.from)) staged_left = true;
    }
    return staged_left;
  }

  // Every file of the run under its old name: only then is the journal done with. A card in the
  // slot that is not the run's has other files under those names, or none.
  [[nodiscard]] bool all_home() const {
    for (const JournalEntry& e : journal_.entries) {
      if (!holds(e.from, e)) return false;
    }
    return true;
  }

  Journal journal_;
  const util::Fd& folder_;
  std::string path_;
};

// The journal's text when it is a regular file that can be read; nothing otherwise.
std::optional<std::string> read_journal(const std::string& path) {
  const util::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct ::stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = util::read_to_end(fd);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Puts a journal that cannot be used aside under a name that no recovery reads; where even that
// fails, this process remembers it as it is.
void put_aside(const std::string& path, const FileIdentity& identity) {
  const std::string aside = path + std::string(kUnusableMark);
  if (!platform::rename_exclusive(util::BaseFolder::working(), path, aside)) {
    unusable_journals[path] = identity;
  }
}

// Whether a kept journal, unchanged since it was last read, still waits for its folder.
bool still_away(const std::string& path, const FileIdentity& identity) {
  const auto it = away_journals.find(path);
  if (it == away_journals.end()) return false;
  if (it->second.journal == identity) {
    const util::Fd folder(::open(it->second.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return true;
  }
  away_journals.erase(it);
  return false;
}

void recover_journal(const std::string& path) {
  const auto identity = util::identity_at(util::BaseFolder::working(), path, Links::not_followed);
  if (!identity) return;
  if (const auto it = unusable_journals.find(path);
      it != unusable_journals.end() && it->second == *identity) {
    return;
  }
  if (still_away(path, *identity)) return;
  const auto text = read_journal(path);
  auto journal = text ? parse_journal(*text) : std::nullopt;
  if (!journal) return put_aside(path, *identity);
  const util::Fd folder(::open(journal->folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) {
    away_journals[path] = Away{*identity, journal->folder};
    return;
  }
  if (Recovery(std::move(*journal), folder, path).run()) ::unlink(path.c_str());
}

}  // namespace

void recover_runs(const std::filesystem::path& config_dir) {
  const std::filesystem::path folder = journal_folder(config_dir);
  std::vector<std::string> names;
  {
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) return;
    while (const dirent* entry = ::readdir(listing)) names.emplace_back(entry->d_name);
    ::closedir(listing);
  }
  const std::lock_guard lock(journals_mutex);
  for (const std::string& name : names) {
    const auto journal = parse_journal_name(name);
    const std::string path = (folder / name).string();
    if (!journal || running_journals.contains(path)) continue;
    if (journal->owner != ::getpid() && platform::process_alive(journal->owner)) continue;
    if (journal->temporary) {
      // Killed while writing it: before the first rename nothing was renamed; later the journal
      // it was to replace still stands.
      ::unlink(path.c_str());
      continue;
    }
    recover_journal(path);
  }
}

std::expected<std::uint32_t, std::string> run_plan_journaled(
    const std::vector<RenamePlan>& plan, const std::filesystem::path& config_dir) {
  if (auto refused = check_plan(plan)) return std::unexpected(std::move(*refused));
  if (plan.empty()) return 0;
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path folder = journal_folder(config_dir);
  const std::string path = (folder / fmt::format("{}-{}.json", ::getpid(), counter++)).string();
  Journal journal{run_folder(plan.front()), Phase::stage, {}};
  for (const RenamePlan& entry : plan) {
    const auto found =
        util::identity_at(util::BaseFolder::working(), entry.from, Links::not_followed);
    if (!found) {
      return std::unexpected(fmt::format("stage {}: {}", entry.from, util::os_error(errno)));
    }
    journal.entries.push_back(JournalEntry{name_of(entry.from), name_of(entry.to), *found});
  }
  auto save = [&] {
    return util::atomic_save(path, path + ".tmp", encode_journal(journal),
                             fmt::format("write {}", path));
  };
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
  auto made = util::make_dirs(folder);
  auto saved = made ? save() : std::unexpected(util::os_error(made.error()));
  if (!saved) {
    forget(false);
    return std::unexpected(saved.error());
  }
  bool all_back = true;
  auto ran = run_checked_plan(plan, all_back, [&]() -> std::optional<std::string> {
    journal.phase = Phase::finalize;
    auto resaved = save();
    if (!resaved) return resaved.error();
    return std::nullopt;
  });
  // A run whose files could not all be put back keeps its journal for the next recovery.
  forget(ran.has_value() || all_back);
  return ran;
}

}  // namespace kestrune::rename
