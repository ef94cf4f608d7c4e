#include "folders/outcome.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "folders/ingest.h"
#include "platform/copy.h"
#include "platform/exclusive_rename.h"
#include "platform/litter.h"
#include "platform/unchanged_read.h"
#include "util/child_folder.h"
#include "util/clock.h"
#include "util/fd.h"
#include "util/file_identity.h"
#include "util/folder_names.h"
#include "util/open.h"
#include "util/os_error.h"
#include "util/photo_name.h"
#include "util/temp_names.h"
#include "util/text.h"
#include "util/utf8.h"

namespace kestrune::outcome {
namespace {

// The outcome folder's parent (the file's folder, or "." for a path without one) and the file's
// last name as raw bytes (empty when it has none).
struct Split {
  std::string folder;
  std::string name;
};

Split split(std::string_view path) {
  const util::PathSplit parts = util::split_path(path);
  Split out;
  out.folder = parts.name.empty() || parts.folder.empty() ? "." : std::string(parts.folder);
  if (parts.name != "." && parts.name != "..") out.name = std::string(parts.name);
  return out;
}

struct Failure {
  std::string_view step;  // "mkdir" or "copy"
  std::string cause;
};

// A flush of a folder, where the file system offers one.
std::expected<void, util::OsError> sync_folder(const util::Fd& folder) {
  if (::fsync(folder.get()) == 0 || errno == EINVAL || errno == EROFS || errno == ENOTSUP)
    return {};
  return std::unexpected(util::OsError::last());
}

std::unexpected<Failure> failure(std::string_view step, const util::OsError& error) {
  return std::unexpected(Failure{step, util::os_error(error)});
}

// Closes the copy (a delayed write failure shows here) and checks that the original was
// unchanged from the start of the copy to its end: whatever was written while the copy ran, or
// a new file put under its name, would be lost with the original.
std::expected<void, Failure> check_copy(const platform::UnchangedRead& source,
                                        platform::TempCopy& temp) {
  if (temp.fd.close_now() != 0) return failure("copy", util::OsError::last());
  if (auto unchanged = source.finish(temp.bytes); !unchanged) {
    return failure("copy", unchanged.error().cause);
  }
  return {};
}

// Gives the checked copy its outcome name, never replacing anything there.
std::expected<void, Failure> file_copy(const util::Fd& folder, const platform::TempCopy& temp,
                                       const std::string& name) {
  if (auto renamed = platform::rename_exclusive(folder, temp.name, name); !renamed) {
    return failure("copy", renamed.error());
  }
  return {};
}

// The filed name, and a folder made for it, must be on disk before the original goes.
std::expected<void, Failure> flush_filed(const util::Fd& parent, const util::Fd& folder,
                                         bool created) {
  auto flushed = sync_folder(folder);
  if (flushed && created) flushed = sync_folder(parent);
  if (!flushed) return failure("copy", flushed.error());
  return {};
}

// Copies the regular file `path` into the outcome folder `bucket` inside `parent` under `name`:
// into a temporary file first, flushed with the original's permissions, times and extended
// attributes, then renamed onto `name` without replacing anything, and the folders flushed. The
// outcome folder is made only once the original is open and found to be a regular file that no
// one writes, and never entered through a symbolic link; what killed moves left in it (`where`
// is its place) is swept first. On success the original was unchanged from the start of the
// copy to its end, and `before` holds what it was.
std::expected<void, Failure> copy_into_outcome(const std::string& path, const util::Fd& parent,
                                               const std::string& bucket, util::Place where,
                                               const std::string& name, struct ::stat& before) {
  auto source = platform::UnchangedRead::open(path);
  if (!source) return failure("copy", source.error().cause);
  before = source->before();
  auto outcome = util::open_child_folder(parent, bucket, util::WhenMissing::make);
  if (!outcome) return failure("mkdir", outcome.error());
  const util::Fd& folder = outcome->fd;
  platform::sweep_folder_once(folder, where);

  auto temp = platform::copy_to_temp(source->file(), before, folder, util::TempForm::filing);
  if (!temp) return failure("copy", temp.error());
  auto filed = check_copy(*source, *temp);
  if (filed) filed = file_copy(folder, *temp, name);
  if (!filed) {
    ::unlinkat(folder.get(), temp->name.c_str(), 0);
    return filed;
  }
  return flush_filed(parent, folder, outcome->created);
}

// Removes the original `name` in `parent` only when it still is the file that was copied: a
// program that saved a new file over the name meanwhile (a temporary file renamed over it) must
// not lose it. The file is first taken aside under a name of its own in the same folder, which
// no one else uses and which is no photo name, then checked, then removed; another file goes
// back under its name. A crash leaves the photo filed and at most its aside file, which a later
// sweep puts back under its name.
std::expected<void, Failure> remove_copied(const util::Fd& parent, const std::string& name,
                                           const struct ::stat& copied) {
  const std::string aside = util::temp_name(util::TempForm::aside, name);
  if (auto taken = platform::rename_exclusive(parent, name, aside); !taken) {
    return failure("remove", taken.error());
  }
  // Links followed, as for the copy: a link to the photo goes, its target was filed.
  const auto found = util::identity_at(parent, aside, util::Links::follow);
  const bool same = found && found->same_file(util::identity_of(copied));
  if (same && ::unlinkat(parent.get(), aside.c_str(), 0) == 0) return {};
  const util::OsError error = util::OsError::last();
  (void)platform::rename_exclusive(parent, aside, name);
  if (!same) return failure("copy", util::OsError::fault(platform::kChanged));
  return failure("remove", error);
}

}  // namespace

std::string_view folder_for(std::string_view outcome) {
  if (outcome == "success") return util::kSuccessFolderName;
  if (outcome == "duplicate") return util::kDuplicateFolderName;
  return util::kErrorFolderName;
}

std::string bucket_dest(std::string_view path, std::string_view outcome, std::uint64_t now_ms) {
  const Split parts = split(path);
  const std::string folder = util::join(parts.folder, folder_for(outcome));
  const bool text = !parts.name.empty() && util::is_valid_utf8(parts.name);
  const std::string name = text ? parts.name : "file";
  std::string plain = util::join(folder, name);  // not const: returned by move
  struct ::stat st {};
  if (util::has_nul(plain) || ::stat(plain.c_str(), &st) != 0) return plain;
  const util::NameParts parts_of_name = util::split_name(name);
  const std::string suffix =
      parts_of_name.extension ? "." + std::string(*parts_of_name.extension) : "";
  return util::join(folder, fmt::format("{}-{}{}", parts_of_name.stem, now_ms, suffix));
}

std::string bucket_dest(std::string_view path, std::string_view outcome) {
  return bucket_dest(path, outcome, util::now_ms());
}

std::expected<std::string, std::string> move_ingested(const std::string& path,
                                                      const std::string& outcome) {
  return move_ingested_at(path, outcome, util::now_ms());
}

std::expected<std::string, std::string> move_ingested_at(const std::string& path,
                                                         const std::string& outcome,
                                                         std::uint64_t now_ms) {
  if (util::has_nul(path)) {
    return std::unexpected(fmt::format("copy {}: {}", path, util::kNulInPath));
  }
  const std::string dest = bucket_dest(path, outcome, now_ms);
  const std::string bucket(folder_for(outcome));
  const util::PathSplit filed_as = util::split_path(dest);
  const std::string folder(filed_as.folder);
  const std::string name(filed_as.name);
  const Split parts = split(path);
  // The photo's own folder, never made: a card pulled before filing leaves its mount point
  // empty, and a folder made there would pass for the card.
  const auto parent = util::open_folder(parts.folder);
  if (!parent) {
    return std::unexpected(fmt::format("copy {}: {}", path, util::os_error(parent.error())));
  }

  struct ::stat copied {};
  auto filed = copy_into_outcome(path, *parent, bucket, util::place_of(folder), name, copied);
  if (filed) filed = remove_copied(*parent, parts.name, copied);
  if (!filed) {
    const std::string_view subject = filed.error().step == "mkdir" ? folder : path;
    return std::unexpected(
        fmt::format("{} {}: {}", filed.error().step, subject, filed.error().cause));
  }
  return util::to_valid_utf8(dest);
}

}  // namespace kestrune::outcome
