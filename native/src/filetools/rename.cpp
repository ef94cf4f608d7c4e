/*
 * Builds a plan that numbers the photos of one folder, checks it, and runs it in two phases.
 * `build_plan` lists the regular photo files, sorts them by path and names each
 * "{base}_{tag}_{number}.{ext}". `check_plan` refuses entries that leave their folder and
 * conflicts found ahead of time. `run_checked_plan` first moves every source to a staging name,
 * then each staging name to its target, so a target that is another entry's source is already
 * free; on a failure `put_back` undoes the moves in reverse. `plan_rename` and `apply_rename`
 * first recover earlier runs from the app's config folder.
 */
#include "filetools/rename.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <set>

#include "filetools/names.h"
#include "filetools/rename_journal.h"
#include "platform/exclusive_rename.h"
#include "util/file_identity.h"
#include "util/open.h"
#include "util/os_error.h"
#include "util/photo_name.h"
#include "util/text.h"
#include "util/utf8.h"

namespace kestrune::rename {
namespace {

bool is_tag_edge(char c) { return c == ' ' || c == '-' || c == '_'; }

// Empty text fails, so a stem ending right after "_{tag}_" keeps that ending.
bool all_ascii_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The stem without an ending this planner gave it before ("_{tag}_" and digits at the end).
std::string_view base_of(std::string_view stem, std::string_view tag) {
  // Example: stem "beach_kid_0007" with tag "kid" finds "_kid_" by `rfind`; "0007" is all digits,
  // so the base is "beach". "beach_kid_07a" stays whole, and with no tag nothing is stripped.
  if (tag.empty()) return stem;
  const std::string marker = fmt::format("_{}_", tag);
  const auto at = stem.rfind(marker);
  if (at == std::string_view::npos) return stem;
  if (!all_ascii_digits(stem.substr(at + marker.size()))) return stem;
  return stem.substr(0, at);
}

// `path` feeds the plan and the sort; `name` is split into stem and extension.
struct Listed {
  std::string path;
  std::string name;
};

// Kept entries have a valid UTF-8 photo name whose target, links followed, is a regular file; a
// link to a photo is listed, while entries whose target cannot be read are dropped. Order is
// listing order, sorted by the caller.
std::expected<std::vector<Listed>, std::string> list_photos(const std::string& dir) {
  DIR* folder = ::opendir(dir.c_str());
  if (folder == nullptr) return std::unexpected(util::os_error(errno));
  std::vector<Listed> photos;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!util::is_valid_utf8(name) || !util::is_photo_name(name)) continue;
    struct stat target {};
    if (::fstatat(::dirfd(folder), entry->d_name, &target, 0) != 0) continue;
    if (!S_ISREG(target.st_mode)) continue;
    photos.push_back(Listed{util::join(dir, name), std::string(name)});
  }
  ::closedir(folder);
  return photos;
}

std::expected<void, util::OsError> rename_exclusive(const std::string& from,
                                                    const std::string& to) {
  // Every rename goes through the working-folder base; `rename_cause` reads EEXIST from it as a
  // taken target.
  return platform::rename_exclusive(util::BaseFolder::working(), from, to);
}

// Example: EEXIST for "a/x.jpg" gives "a/x.jpg already exists".
std::string rename_cause(const util::OsError& error, const std::string& to) {
  if (error.code == EEXIST) return fmt::format("{} already exists", to);
  return util::os_error(error);
}

// `from` and `to` name two files of one folder, so no rename of the plan can move a file
// elsewhere.
bool stays_in_folder(const RenamePlan& entry) {
  // Paths go to system calls as C strings, so a NUL is refused before splitting.
  if (util::has_nul(entry.from) || util::has_nul(entry.to)) return false;
  const auto from = split_plan_path(entry.from);
  const auto to = split_plan_path(entry.to);
  if (!from || !to || from->folder != to->folder) return false;
  return is_plain_name(from->name) && is_plain_name(to->name);
}

// What a run would meet, found before anything is renamed and worded as the run would word it:
// a source that is gone ("stage"), a target named twice or taken by a file that is no source of
// the plan ("finalize"). Sources count by file identity, so a target that differs from a source
// only in case on a file system that ignores case counts as that source.
std::optional<std::string> find_conflict(const std::vector<RenamePlan>& plan) {
  std::set<util::FileIdentity, util::ByFile> sources;
  for (const RenamePlan& entry : plan) {
    // Links are not followed, so a link counts as itself, not as the file it points to.
    const auto source =
        util::identity_at(util::BaseFolder::working(), entry.from, util::Links::not_followed);
    if (!source) return fmt::format("stage {}: {}", entry.from, util::os_error(errno));
    sources.insert(*source);
  }
  std::set<std::string_view> targets;
  for (const RenamePlan& entry : plan) {
    // Two entries with the same target text are refused before anything moves.
    if (!targets.insert(entry.to).second) {
      return fmt::format("finalize {}: {} already exists", entry.to, entry.to);
    }
    const auto taken =
        util::identity_at(util::BaseFolder::working(), entry.to, util::Links::not_followed);
    // A target that exists is allowed only when it is some entry's source, since staging frees it
    // before any target is taken.
    if (taken && !sources.contains(*taken)) {
      return fmt::format("finalize {}: {} already exists", entry.to, entry.to);
    }
  }
  return std::nullopt;
}

// After a failure: the entries before `finalized`, which took their new names, go back to their
// temporary names, then every staged entry (those before `staged`) back to its old name, so the
// folder is as it was before the run. Every source left its name at staging and those names
// are free again once the finalized entries are back on their temporary names. Returns "" or,
// when a file cannot be put back, a note naming where it stays.
std::string put_back(const std::vector<RenamePlan>& plan, const std::vector<std::string>& temps,
                     std::size_t finalized, std::size_t staged) {
  std::string note;
  // Only the first failure is worded, but every later move is still tried.
  auto keep_first = [&](const std::string& where, const std::string& name,
                        const util::OsError& error) {
    if (note.empty()) {
      note = fmt::format(" ({} could not be put back and stays as {}: {})", name, where,
                         util::os_error(error));
    }
  };
  // `i-- > 0` counts down from `finalized - 1` to 0 and does nothing for 0. Example: finalizing
  // entry 2 of 4 fails, so entries 1 and 0 return to their staging names, then entries 3 to 0
  // return to their old names.
  for (std::size_t i = finalized; i-- > 0;) {
    if (auto moved = rename_exclusive(plan[i].to, temps[i]); !moved) {
      keep_first(plan[i].to, plan[i].from, moved.error());
    }
  }
  for (std::size_t i = staged; i-- > 0;) {
    if (auto moved = rename_exclusive(temps[i], plan[i].from); !moved) {
      keep_first(temps[i], plan[i].from, moved.error());
    }
  }
  return note;
}

}  // namespace

void to_json(util::OrderedJson& j, const RenamePlan& p) {
  j = util::OrderedJson{{"from", p.from}, {"to", p.to}};
}

std::expected<RenamePlan, std::string> decode(const util::Json& v, decoding::Tag<RenamePlan>) {
  if (!v.is_object()) return std::unexpected(decoding::invalid_type(v, "struct RenamePlan"));
  auto from = decoding::field<std::string>(v, "from");
  if (!from) return std::unexpected(from.error());
  auto to = decoding::field<std::string>(v, "to");
  if (!to) return std::unexpected(to.error());
  return RenamePlan{std::move(*from), std::move(*to)};
}

// Example: " -kid_ " gives "kid"; "---" gives "", meaning no tag.
std::string clean_tag(std::string_view prefix) {
  std::string_view tag = util::trim(prefix);
  while (!tag.empty() && is_tag_edge(tag.front())) tag.remove_prefix(1);
  while (!tag.empty() && is_tag_edge(tag.back())) tag.remove_suffix(1);
  return std::string(tag);
}

std::expected<std::vector<RenamePlan>, std::string> build_plan(const std::string& dir,
                                                               std::string_view prefix,
                                                               std::uint32_t start,
                                                               std::uint32_t pad) {
  struct stat folder {};
  // `stat` follows links, so a link to a folder is accepted.
  if (util::has_nul(dir) || ::stat(dir.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
    return std::unexpected(fmt::format("folder not found: {}", dir));
  }
  if (pad > kMaxPad) {
    return std::unexpected(fmt::format("digits must be at most {} (got {})", kMaxPad, pad));
  }
  const std::string tag = clean_tag(prefix);
  // Checked after cleaning; a "/" would put the targets in another folder.
  if (tag.find('/') != std::string::npos || tag.find('\0') != std::string::npos) {
    return std::unexpected(std::string("the prefix cannot contain \"/\" or a NUL character"));
  }

  auto photos = list_photos(dir);
  if (!photos) return std::unexpected(photos.error());
  // All paths share `dir`, so this orders by name bytes.
  std::stable_sort(photos->begin(), photos->end(),
                   [](const Listed& a, const Listed& b) { return a.path < b.path; });
  constexpr std::uint64_t kLastNumber = std::numeric_limits<std::uint32_t>::max();
  // Computed in 64 bits: start 4294967290 with 10 photos reaches 4294967299, past the limit, and
  // is refused. An empty folder gives an empty plan.
  if (!photos->empty() && start + static_cast<std::uint64_t>(photos->size() - 1) > kLastNumber) {
    return std::unexpected(fmt::format("numbering from {} for {} photos would pass {}", start,
                                       photos->size(), kLastNumber));
  }

  std::vector<RenamePlan> plan;
  plan.reserve(photos->size());
  for (std::size_t i = 0; i < photos->size(); ++i) {
    const Listed& photo = (*photos)[i];
    const util::NameParts parts = util::split_name(photo.name);
    const std::string_view base = base_of(parts.stem, tag);
    const auto number = static_cast<std::uint32_t>(start + i);
    // Example: base "beach", tag "kid", number 7, pad 4 gives "beach_kid_0007".
    std::string name = tag.empty() ? fmt::format("{}_{:0{}}", base, number, pad)
                                   : fmt::format("{}_{}_{:0{}}", base, tag, number, pad);
    // An extension that is absent or empty adds no ".".
    if (parts.extension && !parts.extension->empty()) {
      name = fmt::format("{}.{}", name, *parts.extension);
    }
    plan.push_back(RenamePlan{photo.path, util::join(dir, name)});
  }
  return plan;
}

std::string staging_name(const RenamePlan& entry, std::size_t index) {
  // The staging name lies beside the target; the index sets apart entries whose targets share a
  // prefix.
  return fmt::format("{}{}{}", entry.to, kStagingMark, index);
}

std::optional<std::string> check_plan(const std::vector<RenamePlan>& plan) {
  // Every entry is checked for its folder before any file is looked at.
  for (const RenamePlan& entry : plan) {
    if (!stays_in_folder(entry)) {
      return fmt::format("plan entry {} → {} does not stay in one folder", entry.from, entry.to);
    }
  }
  return find_conflict(plan);
}

std::expected<std::uint32_t, std::string> run_checked_plan(const std::vector<RenamePlan>& plan,
                                                           bool& all_back,
                                                           const StagedStep& staged_step) {
  // Reset on entry; it turns false only when `put_back` could not restore a file.
  all_back = true;
  std::vector<std::string> temps;
  temps.reserve(plan.size());
  for (std::size_t i = 0; i < plan.size(); ++i) temps.push_back(staging_name(plan[i], i));
  std::size_t staged = 0;
  for (; staged < plan.size(); ++staged) {
    if (auto moved = rename_exclusive(plan[staged].from, temps[staged]); !moved) {
      // `staged` excludes the entry that failed, since it never moved.
      const std::string note = put_back(plan, temps, 0, staged);
      all_back = note.empty();
      return std::unexpected(fmt::format("stage {}: {}{}", plan[staged].from,
                                         rename_cause(moved.error(), temps[staged]), note));
    }
  }
  if (staged_step) {
    // Runs with every source on its staging name and no target taken; a text it returns becomes
    // the error, after everything is put back.
    if (auto failed = staged_step()) {
      const std::string note = put_back(plan, temps, 0, staged);
      all_back = note.empty();
      return std::unexpected(*failed + note);
    }
  }
  std::uint32_t finished = 0;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (auto moved = rename_exclusive(temps[i], plan[i].to); !moved) {
      // The entries before `i` already hold their targets and are moved back first.
      const std::string note = put_back(plan, temps, i, staged);
      all_back = note.empty();
      return std::unexpected(fmt::format("finalize {}: {}{}", plan[i].to,
                                         rename_cause(moved.error(), plan[i].to), note));
    }
    ++finished;
  }
  return finished;
}

std::expected<std::uint32_t, std::string> run_plan(const std::vector<RenamePlan>& plan) {
  if (auto refused = check_plan(plan)) return std::unexpected(std::move(*refused));
  bool all_back = true;
  // The flag is not used here, and no journal is written.
  return run_checked_plan(plan, all_back);
}

std::expected<std::vector<RenamePlan>, std::string> plan_rename(AppHandle& app,
                                                                const std::string& dir,
                                                                const std::string& prefix,
                                                                std::uint32_t start,
                                                                std::uint32_t pad) {
  // Recovery is only tried: without a config folder, planning still goes on.
  if (auto config = app.app_config_dir()) recover_runs(*config);
  return build_plan(dir, prefix, start, pad);
}

std::expected<std::uint32_t, std::string> apply_rename(AppHandle& app,
                                                       const std::vector<RenamePlan>& plan) {
  auto config = app.app_config_dir();
  // Unlike planning, a run needs the config folder for its journal.
  if (!config) return std::unexpected(config.error());
  recover_runs(*config);
  return run_plan_journaled(plan, *config);
}

}  // namespace kestrune::rename
