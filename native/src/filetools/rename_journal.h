// The journal of a rename run: what a run that was killed, or whose drive was pulled, leaves
// for the next `plan_rename` or `apply_rename` to put every file back under its old name.
//
// Where: one file per run, "{pid}-{n}.json" (the run's process id and a count of that process's
// runs) in the folder `kJournalFolder` of the configuration folder. It is saved whole (through
// "{pid}-{n}.json.tmp") before the first rename, saved again with the phase "finalize" once every
// file is under its temporary name, and removed when the run ends with every file under its new
// name or back under its old one. A journal that cannot be used (not a regular file, unreadable,
// not of the form below) is renamed once to "{pid}-{n}.json.unusable" and never read again.
//
// Form: one JSON object, read by the bounded reader (`util::parse_strict`; a key named twice
// refuses it), other keys ignored:
//   {"folder": "/cards/A/DCIM", "phase": "stage",
//    "entries": [{"from": "IMG_1.JPG", "to": "IMG_1_w_0001.JPG",
//                 "size": 4096, "mtime_sec": 1700000000, "mtime_nsec": 0}, ...]}
// `folder` is the plan's one folder, absolute; `from` and `to` are names in it (not empty, "."
// or "..", no "/" and no NUL), so nothing a journal names lies outside its folder. Entry i's
// temporary name is its `to`, kStagingMark and i. The size and modification time are the file's
// when the run began. Phase "stage": each file is under its old or its temporary name; "finalize":
// each is under its temporary or its new name.
// The form of earlier versions is still read: {"entries": [{"from", "to", "temp", "dev", "ino"}]}
// with full paths, every `from` and `to` in one folder, each `temp` the entry's temporary name;
// its files are known by device and inode alone, and its phase is not known.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filetools/rename.h"
#include "util/file_identity.h"

namespace kestrune::rename {

// The folder of the configuration folder that holds the journals of rename runs in progress.
inline constexpr std::string_view kJournalFolder = "rename";
// What a journal that cannot be used is renamed to: its name followed by this.
inline constexpr std::string_view kUnusableMark = ".unusable";

enum class Phase { stage, finalize, earlier };

struct JournalEntry {
  std::string from;  // names in the journal's folder
  std::string to;
  // The stamp (size and modification time); in a journal of the earlier form, device and inode.
  util::FileIdentity identity;
  bool operator==(const JournalEntry&) const = default;
};

struct Journal {
  std::string folder;
  Phase phase = Phase::stage;
  std::vector<JournalEntry> entries;
  bool operator==(const Journal&) const = default;
};

// Whether `name` is one name inside a folder: not empty, ".", "..", no "/" and no NUL.
[[nodiscard]] bool is_plain_name(std::string_view name);
// A path of a plan as plans are checked and journaled: the text before its last "/" (its folder
// as written) and the text after it; nothing when it has no "/". Not util::split_path, which
// reads a path as the system does: a plan's folders are compared as written, so "/a//b" and
// "/a/c" lie in no one folder, and "/a/b/" has an empty name, which no plan takes.
struct PlanPath {
  std::string_view folder;
  std::string_view name;
};
[[nodiscard]] std::optional<PlanPath> split_plan_path(std::string_view path);
// Entry `index`'s temporary name (a name in the folder).
[[nodiscard]] std::string temporary_name(const JournalEntry& entry, std::size_t index);

// The journal a text holds, or nothing when it is not one (of either form). Never throws.
[[nodiscard]] std::optional<Journal> parse_journal(std::string_view text);
// The text of a journal in the current form; not for the phase `earlier`.
[[nodiscard]] std::string encode_journal(const Journal& journal);

// What a name in the journal folder is: a journal or its temporary file, with the process that
// wrote it; anything else (an unusable journal kept aside among them) is nothing.
struct JournalName {
  pid_t owner = 0;
  bool temporary = false;  // "{pid}-{n}.json.tmp"
};
[[nodiscard]] std::optional<JournalName> parse_journal_name(std::string_view name);

// `run_plan` with a journal: before the first rename, the plan with each source's stamp is saved
// (failure: the folder's "mkdir {}: {}" or "write {journal}: {cause}", nothing renamed); once
// every file is staged it is saved again (failure: the run stops there as a stage failure would,
// "write {journal}: {cause}", every file put back). It is removed when the run ends with every
// file under its new name or back under its old one; a run that is killed, or whose files
// cannot all be put back, leaves it for `recover_runs`. An empty plan writes no journal.
[[nodiscard]] std::expected<std::uint32_t, std::string> run_plan_journaled(
    const std::vector<RenamePlan>& plan, const std::filesystem::path& config_dir);

// Puts back the files of every journal whose process no longer runs (or is an earlier process
// with this one's id). A file is recognised by the name it is found under, its journal's name
// for it, and its stamp (a journal of the earlier form: by device and inode): in the phase
// "finalize", each file found under its new name goes back to its temporary name, and once
// every file found is there the journal is saved with the phase "stage"; then each file under
// its temporary name goes back to its old name. Nothing is ever replaced; a file under one of
// the run's names that is not the run's file is left where it is.
// The journal is removed only when none of the run's temporary names is taken and every file
// of the run is found under its old name; otherwise it is kept for the next call: a folder that
// is not there (a card out of its reader) is then not read again in this process until the
// journal changes or the folder comes back, and a folder where the run's files are not found
// (another card in the slot) keeps it too. (A copy of the card with the same names, sizes and
// times, as a camera's second slot writes, cannot be told from it.) A journal's temporary file of a
// process that is gone is removed (the journal it was to replace, if any, stands). Safe to repeat
// after a kill at any point. Reports nothing.
void recover_runs(const std::filesystem::path& config_dir);

}  // namespace kestrune::rename
