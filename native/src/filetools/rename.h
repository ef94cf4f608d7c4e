// Batch rename by a numbered plan: previewed first (nothing touched), then applied through
// temporary names so that swaps and shifted numberings work.
//
// Any worker thread may call these; the only shared state is the set of this process's runs in
// progress (behind one lock), which tells their journals from those of killed runs.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/app_handle.h"
#include "util/decode.h"
#include "util/json.h"

namespace kestrune::rename {

struct RenamePlan {
  std::string from;
  std::string to;
};
void to_json(util::OrderedJson& j, const RenamePlan& p);
// Both keys required; other keys ignored.
[[nodiscard]] std::expected<RenamePlan, std::string> decode(const util::Json& v,
                                                            decoding::Tag<RenamePlan>);

// The largest `pad` the planner accepts.
inline constexpr std::uint32_t kMaxPad = 65535;
// What every temporary name of a run adds to its target: `to` + kStagingMark + entry index.
inline constexpr std::string_view kStagingMark = ".krune_tmp_";

// The tag of a prefix: White_Space trimmed at both ends, then every " ", "-" and "_" at both
// ends removed. May be empty.
[[nodiscard]] std::string clean_tag(std::string_view prefix);

// The plan for the photos directly in `dir` (regular files, links followed, passing the photo
// test; names that are not valid UTF-8 are left out, since a text plan cannot name them), in
// byte order of their names: entry i renames "{dir}/{name}" to "{dir}/{base}_{tag}_{number}.{ext}"
// ("{base}_{number}.{ext}" with an empty tag), where number = start + i written with at least
// `pad` digits and base is the stem less an earlier "_{tag}_{digits}" ending. Reads only.
// Failures, in this order: "folder not found: {dir}"; "digits must be at most 65535 (got {pad})";
// "the prefix cannot contain \"/\" or a NUL character" (a new name would leave the folder);
// the system's error text alone when the folder cannot be listed; "numbering from {start} for
// {count} photos would pass 4294967295".
[[nodiscard]] std::expected<std::vector<RenamePlan>, std::string> build_plan(
    const std::string& dir, std::string_view prefix, std::uint32_t start, std::uint32_t pad);

// Carries out a plan: first every `from` to its temporary name, then every temporary name to
// its `to`, in plan order; returns how many entries took their new names. A rename never
// replaces an existing file. Before anything is renamed, a plan whose `from` and `to` are not
// two names in one folder (same text before the last "/", names not empty, "." or "..", no NUL)
// is refused with "plan entry {from} → {to} does not stay in one folder"; then a source that is
// gone is refused with "stage {from}: {cause}", and a target named twice or taken by a file that
// is not a source of the plan with "finalize {to}: {to} already exists".
// A rename that fails during the run gives "stage {from}: {cause}" or "finalize {to}: {cause}"
// (when the new name is taken the cause is "{path} already exists", naming the file in the way),
// and every file is first put back under its old name; a file that cannot be put back is named
// in a note at the end: " ({from} could not be put back and stays as {where}: {cause})".
[[nodiscard]] std::expected<std::uint32_t, std::string> run_plan(
    const std::vector<RenamePlan>& plan);

// The pieces of `run_plan` that the journaled run shares: the temporary name of entry `index`;
// the checks made before anything is renamed (the failure text, or nothing); the renames
// themselves, with `all_back` false when a failed run could not put every file back. `staged`,
// when given, is called once every file is under its temporary name: a failure text it returns
// fails the run there, as a stage failure would, with every file put back.
[[nodiscard]] std::string staging_name(const RenamePlan& entry, std::size_t index);
[[nodiscard]] std::optional<std::string> check_plan(const std::vector<RenamePlan>& plan);
using StagedStep = std::function<std::optional<std::string>()>;
[[nodiscard]] std::expected<std::uint32_t, std::string> run_checked_plan(
    const std::vector<RenamePlan>& plan, bool& all_back, const StagedStep& staged = {});

// `plan_rename`: first `recover_runs` (filetools/rename_journal.h) of the configuration folder
// (when it can be found), then `build_plan` of the four.
[[nodiscard]] std::expected<std::vector<RenamePlan>, std::string> plan_rename(
    AppHandle& app, const std::string& dir, const std::string& prefix, std::uint32_t start,
    std::uint32_t pad);
// `apply_rename`: `recover_runs`, then `run_plan_journaled` of the plan; fails with the
// configuration folder's own text when it cannot be found.
[[nodiscard]] std::expected<std::uint32_t, std::string> apply_rename(
    AppHandle& app, const std::vector<RenamePlan>& plan);

}  // namespace kestrune::rename
