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

#include "filetools/names.h"
#include "folders/ingest.h"
#include "util/os_error.h"

namespace kestrune::rename {
namespace {

bool is_tag_edge(char c) { return c == ' ' || c == '-' || c == '_'; }

bool all_ascii_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The stem without an ending this planner gave it before ("_{tag}_" and digits at the end).
std::string_view base_of(std::string_view stem, std::string_view tag) {
  if (tag.empty()) return stem;
  const std::string marker = fmt::format("_{}_", tag);
  const auto at = stem.rfind(marker);
  if (at == std::string_view::npos) return stem;
  if (!all_ascii_digits(stem.substr(at + marker.size()))) return stem;
  return stem.substr(0, at);
}

struct Listed {
  std::string path;
  std::string name;
};

std::expected<std::vector<Listed>, std::string> list_photos(const std::string& dir) {
  DIR* folder = ::opendir(dir.c_str());
  if (folder == nullptr) return std::unexpected(util::os_error(errno));
  std::vector<Listed> photos;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!ingest::is_valid_utf8(name) || !ingest::is_photo_name(name)) continue;
    struct stat target {};
    if (::fstatat(::dirfd(folder), entry->d_name, &target, 0) != 0) continue;
    if (!S_ISREG(target.st_mode)) continue;
    photos.push_back(Listed{names::join(dir, name), std::string(name)});
  }
  ::closedir(folder);
  return photos;
}

// A rename that never replaces: the kernel's exclusive rename, or on file systems without it a
// hard link (which refuses an existing name) followed by removing the old name. Returns 0 or an
// errno value.
int rename_exclusive(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    const int error = errno;
    ::unlink(to.c_str());
    return error;
  }
  return 0;
}

std::string rename_cause(int error, const std::string& to) {
  if (error == EEXIST) return fmt::format("{} already exists", to);
  return util::os_error(error);
}

bool is_plain_name(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

// `from` and `to` name two files of one folder, so no rename of the plan can move a file
// elsewhere.
bool stays_in_folder(const RenamePlan& entry) {
  if (entry.from.find('\0') != std::string::npos || entry.to.find('\0') != std::string::npos) {
    return false;
  }
  const auto from_slash = entry.from.rfind('/');
  const auto to_slash = entry.to.rfind('/');
  if (from_slash == std::string::npos || to_slash == std::string::npos) return false;
  if (std::string_view(entry.from).substr(0, from_slash) !=
      std::string_view(entry.to).substr(0, to_slash)) {
    return false;
  }
  return is_plain_name(std::string_view(entry.from).substr(from_slash + 1)) &&
         is_plain_name(std::string_view(entry.to).substr(to_slash + 1));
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

std::string clean_tag(std::string_view prefix) {
  std::string_view tag = names::trim(prefix);
  while (!tag.empty() && is_tag_edge(tag.front())) tag.remove_prefix(1);
  while (!tag.empty() && is_tag_edge(tag.back())) tag.remove_suffix(1);
  return std::string(tag);
}

std::expected<std::vector<RenamePlan>, std::string> build_plan(const std::string& dir,
                                                               std::string_view prefix,
                                                               std::uint32_t start,
                                                               std::uint32_t pad) {
  struct stat folder {};
  if (::stat(dir.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
    return std::unexpected(fmt::format("folder not found: {}", dir));
  }
  if (pad > kMaxPad) {
    return std::unexpected(fmt::format("digits must be at most {} (got {})", kMaxPad, pad));
  }
  const std::string tag = clean_tag(prefix);
  if (tag.find('/') != std::string::npos || tag.find('\0') != std::string::npos) {
    return std::unexpected(std::string("the prefix cannot contain \"/\" or a NUL character"));
  }

  auto photos = list_photos(dir);
  if (!photos) return std::unexpected(photos.error());
  std::stable_sort(photos->begin(), photos->end(),
                   [](const Listed& a, const Listed& b) { return a.path < b.path; });
  constexpr std::uint64_t kLastNumber = std::numeric_limits<std::uint32_t>::max();
  if (!photos->empty() && start + static_cast<std::uint64_t>(photos->size() - 1) > kLastNumber) {
    return std::unexpected(fmt::format("numbering from {} for {} photos would pass {}", start,
                                       photos->size(), kLastNumber));
  }

  std::vector<RenamePlan> plan;
  plan.reserve(photos->size());
  for (std::size_t i = 0; i < photos->size(); ++i) {
    const Listed& photo = (*photos)[i];
    const names::NameParts parts = names::split_name(photo.name);
    const std::string_view base = base_of(parts.stem, tag);
    const auto number = static_cast<std::uint32_t>(start + i);
    std::string name = tag.empty() ? fmt::format("{}_{:0{}}", base, number, pad)
                                   : fmt::format("{}_{}_{:0{}}", base, tag, number, pad);
    if (parts.extension && !parts.extension->empty()) {
      name = fmt::format("{}.{}", name, *parts.extension);
    }
    plan.push_back(RenamePlan{photo.path, names::join(dir, name)});
  }
  return plan;
}

std::expected<std::uint32_t, std::string> run_plan(const std::vector<RenamePlan>& plan) {
  for (const RenamePlan& entry : plan) {
    if (!stays_in_folder(entry)) {
      return std::unexpected(
          fmt::format("plan entry {} → {} does not stay in one folder", entry.from, entry.to));
    }
  }
  std::vector<std::string> staged;
  staged.reserve(plan.size());
  for (std::size_t i = 0; i < plan.size(); ++i) {
    std::string temp = fmt::format("{}{}{}", plan[i].to, kStagingMark, i);
    if (const int error = rename_exclusive(plan[i].from, temp)) {
      return std::unexpected(fmt::format("stage {}: {}", plan[i].from, rename_cause(error, temp)));
    }
    staged.push_back(std::move(temp));
  }
  std::uint32_t finished = 0;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (const int error = rename_exclusive(staged[i], plan[i].to)) {
      return std::unexpected(
          fmt::format("finalize {}: {}", plan[i].to, rename_cause(error, plan[i].to)));
    }
    ++finished;
  }
  return finished;
}

std::expected<std::vector<RenamePlan>, std::string> plan_rename(const std::string& dir,
                                                                const std::string& prefix,
                                                                std::uint32_t start,
                                                                std::uint32_t pad) {
  return build_plan(dir, prefix, start, pad);
}

std::expected<std::uint32_t, std::string> apply_rename(const std::vector<RenamePlan>& plan) {
  return run_plan(plan);
}

}  // namespace kestrune::rename
