/*
 * Copies the photos a client asked for out of a shoot folder tree into a destination folder, and
 * reports what was copied and what was not found. extract_to and extract_selected open a
 * destination the user chose, making its parents. extract_client_favourites opens the favourites
 * folder, and optionally a client subfolder, inside the shoot folder without entering symbolic
 * links. Both go through extract_into, which walks the source and indexes the files by lower-cased
 * name or stem. For each request it copies every match under a name that clashes neither with this
 * call's earlier copies nor with a file of the shoot.
 */
#include "filetools/favorites.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "filetools/file_copy.h"
#include "filetools/names.h"
#include "platform/litter.h"
#include "util/child_folder.h"
#include "util/dirs.h"
#include "util/fd.h"
#include "util/file_identity.h"
#include "util/open.h"
#include "util/os_error.h"
#include "util/photo_name.h"
#include "util/text.h"
#include "util/utf8.h"

namespace kestrune::favorites {
namespace {

// These map to '-' in a client folder name: path separators, the punctuation listed, C0 controls,
// DEL and the C1 range.
bool is_unsafe_in_segment(UChar32 c) {
  switch (c) {
    case '/':
    case '\\':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
      return true;
    default:
      return (c >= 0x00 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F);
  }
}

// Only leading and trailing dots go, so "." and ".." become empty and ".hidden." becomes "hidden",
// while inner dots stay.
std::string_view strip_dots(std::string_view text) {
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

// A lower-cased key to the positions in the file list that carry it, in walk order.
using Index = std::unordered_map<std::string, std::vector<std::size_t>>;

struct Indexes {
  Index by_name;
  Index by_stem;
};

// Every file stays listed under its key in walk order, so one request can match several files:
// IMG_1.jpg in two subfolders gives "img_1.jpg" the positions of both, and both are copied.
Indexes build_indexes(const std::vector<std::string>& files) {
  Indexes indexes;
  indexes.by_name.reserve(files.size());
  indexes.by_stem.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string_view name = util::split_path(files[i]).name;
    // A name that is not text cannot be asked for; keying it under "" would let a request like
    // "day1/" (empty last component) copy every such file.
    if (!util::is_valid_utf8(name)) continue;
    indexes.by_name[util::lower_case(name)].push_back(i);
    indexes.by_stem[util::lower_case(util::split_name(name).stem)].push_back(i);
  }
  return indexes;
}

enum class Occupant { none, source, shoot_file };

// What already stands under a target path. A destination inside the walked tree holds files
// of the shoot itself; those are never replaced (an earlier run's copies outside the tree are).
class Occupants {
 public:
  explicit Occupants(const std::vector<std::string>& files) : files_(files) {}

  // Classifies by what the path itself is, a link included. It gives source when the path resolves
  // to the very file being copied, shoot_file when it is one of the walked files, and none
  // otherwise, which lets an earlier run's copy be replaced.
  Occupant find(const std::string& path, const std::string& src) {
    using util::identity_at;
    using util::Links;
    const util::BaseFolder here = util::BaseFolder::working();
    const auto entry = identity_at(here, path, Links::not_followed);
    if (!entry) return Occupant::none;
    const auto target = identity_at(here, path, Links::follow);
    const auto source = identity_at(here, src, Links::follow);
    if (target && source && target->same_file(*source)) return Occupant::source;
    if (!walked_) {
      // Read once, and only when some target name exists already.
      walked_.emplace();
      for (const std::string& file : files_) {
        if (const auto listed = identity_at(here, file, Links::not_followed)) {
          walked_->insert(*listed);
        }
      }
    }
    return walked_->contains(*entry) ? Occupant::shoot_file : Occupant::none;
  }

 private:
  const std::vector<std::string>& files_;
  std::optional<std::set<util::FileIdentity, util::ByFile>> walked_;
};

// Stem "IMG_1" and extension "jpg" with number 3 give "IMG_1-3.jpg"; without an extension the
// result is "IMG_1-3".
std::string numbered_name(const util::NameParts& parts, std::uint64_t number) {
  if (!parts.extension) return fmt::format("{}-{}", parts.stem, number);
  return fmt::format("{}-{}.{}", parts.stem, number, *parts.extension);
}

// The name a copy takes: the source's own unless `own_taken` or `is_free` refuses it; then
// "{stem}-{n}{.ext}" from `first_number` on, raised until `is_free` accepts one.
template <typename IsFree>
std::string choose_target(std::string_view source_name, bool own_taken, std::uint64_t first_number,
                          IsFree is_free) {
  std::string own(source_name);
  if (!own_taken && is_free(own)) return own;
  const util::NameParts parts = util::split_name(source_name);
  // There is no upper bound: the loop ends only when is_free accepts a numbered name.
  for (std::uint64_t number = first_number;; ++number) {
    std::string candidate = numbered_name(parts, number);
    if (is_free(candidate)) return candidate;
  }
}

// Opens (and makes) the destination folder.
using OpenDest = std::function<std::expected<util::Fd, std::string>()>;

// A folder that `extract_selected` is pointed at, with its parents made; links on the way are
// the user's own choice and followed.
std::expected<util::Fd, std::string> open_chosen(const std::string& dest) {
  if (util::has_nul(dest)) {
    return std::unexpected(fmt::format("mkdir {}: {}", dest, util::kNulInPath));
  }
  if (auto made = util::make_dirs(dest); !made)
    return std::unexpected(util::os_error(made.error()));
  auto folder = util::open_folder(dest);
  if (!folder) {
    return std::unexpected(fmt::format("mkdir {}: {}", dest, util::os_error(folder.error())));
  }
  return std::move(*folder);
}

// The folder `name` inside the open folder `parent`, made when missing and never entered
// through a symbolic link (which would send the copies wherever it points, replacing files
// there). `shown` is its path for the failure texts.
std::expected<util::Fd, std::string> open_own_folder(const util::Fd& parent,
                                                     const std::string& name,
                                                     const std::string& shown,
                                                     const std::string& dest) {
  auto folder = util::open_child_folder(parent, name, util::WhenMissing::make);
  if (folder) return std::move(folder->fd);
  // A refused link is named by its own path so the message points at it; other failures name the
  // whole destination.
  const bool linked = folder.error().cause == util::kLinkedFolder;
  return std::unexpected(
      fmt::format("mkdir {}: {}", linked ? shown : dest, util::os_error(folder.error())));
}

// "Client Favourites" (and the client's folder in it) inside the shoot folder `parent`.
std::expected<util::Fd, std::string> open_favourites(const std::string& parent,
                                                     const std::optional<std::string>& client,
                                                     const std::string& dest) {
  const auto shoot = util::open_folder(parent);
  if (!shoot) {
    return std::unexpected(fmt::format("mkdir {}: {}", dest, util::os_error(shoot.error())));
  }
  const std::string folder(kFavouritesFolder);
  const std::string folder_path = util::join(parent, folder);
  auto favourites = open_own_folder(*shoot, folder, folder_path, dest);
  // A missing or blank client name leaves the copies in the favourites folder itself; otherwise
  // the sanitised name adds one more folder level.
  if (!favourites || !client || util::trim(*client).empty()) return favourites;
  const std::string segment = sanitize_segment(*client);
  return open_own_folder(*favourites, segment, util::join(folder_path, segment), dest);
}

}  // namespace

void to_json(util::OrderedJson& j, const CopiedFile& c) {
  j = util::OrderedJson{{"name", c.name}, {"src", c.src}, {"dest", c.dest}, {"bytes", c.bytes}};
}

void to_json(util::OrderedJson& j, const ExtractReport& r) {
  j = util::OrderedJson{{"copied", r.copied},
                        {"missing", r.missing},
                        {"total_copied_bytes", r.total_copied_bytes},
                        {"dest_dir", r.dest_dir}};
}

// Walks the text by code point: unsafe ones become '-', and bytes that do not decode (U8_NEXT
// gives a negative value) are kept as they are. The result is trimmed, cleared of edge dots and
// trimmed again: "A/B: Smith." gives "A-B- Smith", and "..." leaves nothing, so "client" is used.
std::string sanitize_segment(std::string_view client) {
  std::string mapped;
  mapped.reserve(client.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(client.data());
  const auto length = static_cast<std::int32_t>(client.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && is_unsafe_in_segment(c)) {
      mapped.push_back('-');
    } else {
      mapped.append(
          client.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  const std::string_view cleaned = util::trim(strip_dots(util::trim(mapped)));
  if (cleaned.empty()) return "client";
  return std::string(cleaned);
}

// Builds the same path that open_favourites opens, for the report and the failure texts; the two
// must keep the same rule for blank client names.
std::string favourites_dir(std::string_view parent, const std::optional<std::string>& client) {
  std::string dir = util::join(parent, kFavouritesFolder);
  if (client && !util::trim(*client).empty()) dir = util::join(dir, sanitize_segment(*client));
  return dir;
}

namespace {

std::expected<ExtractReport, std::string> extract_into(const std::vector<std::string>& requested,
                                                       const std::string& source,
                                                       const std::string& dest, bool match_by_stem,
                                                       const OpenDest& open_dest) {
  struct stat source_stat {};
  if (util::has_nul(source) || ::stat(source.c_str(), &source_stat) != 0 ||
      !S_ISDIR(source_stat.st_mode)) {
    return std::unexpected(fmt::format("source folder not found: {}", source));
  }

  std::vector<std::string> files;
  walk(source, files);
  const Indexes indexes = build_indexes(files);
  const Index& index = match_by_stem ? indexes.by_stem : indexes.by_name;

  auto opened = open_dest();
  if (!opened) return std::unexpected(opened.error());
  const util::Fd& folder = *opened;
  platform::sweep_folder_once(folder, util::place_of(dest));

  ExtractReport report;
  report.dest_dir = dest;
  // Lower-cased names used in this call: source names and the numbered names given out.
  std::unordered_set<std::string> taken;
  Occupants occupants(files);
  for (const std::string& asked : requested) {
    const std::string_view name = util::trim(asked);
    if (name.empty()) continue;
    // By stem, only the last component of the request counts and its extension is dropped, so
    // "day1/IMG_1.CR2" looks up "img_1" and finds IMG_1.jpg. By name, the whole trimmed request is
    // the key, so a request with a folder part matches no indexed name.
    const std::string key =
        match_by_stem ? util::lower_case(util::split_name(names::last_component(name)).stem)
                      : util::lower_case(name);
    const auto found = index.find(key);
    if (found == index.end()) {
      report.missing.emplace_back(name);
      continue;
    }
    for (const std::size_t position : found->second) {
      const std::string& src = files[position];
      const std::string_view source_name = util::split_path(src).name;
      std::string lowered = util::lower_case(source_name);
      // Numbering starts one above the number of copies made so far: with two copied, a second
      // IMG_1.jpg becomes IMG_1-3.jpg if that name is free.
      const std::string target = choose_target(
          source_name, taken.contains(lowered), report.copied.size() + 1,
          [&](const std::string& candidate) {
            if (taken.contains(util::lower_case(candidate))) return false;
            // A name is free unless this call already used it, ignoring case, or a shoot file
            // stands there; a path holding the source itself is accepted.
            return occupants.find(util::join(dest, candidate), src) != Occupant::shoot_file;
          });
      taken.insert(util::lower_case(target));
      // The source's own name is reserved too, so a later file with the same name is numbered even
      // when this one was renamed.
      taken.insert(std::move(lowered));

      std::string dest_path = util::join(dest, target);
      auto copied = file_copy::copy_file_into(src, folder, target);
      // One failed copy ends the whole call with its cause; copies already made are not undone
      // here and appear in no report.
      if (!copied) return std::unexpected(fmt::format("copy {}: {}", src, copied.error()));
      // A copy onto the source itself is left out of the report and the byte total, though its
      // name stays reserved.
      if (copied->same_file) continue;
      report.total_copied_bytes += copied->bytes;
      report.copied.push_back(CopiedFile{.name = std::string(source_name),
                                         .src = src,
                                         .dest = std::move(dest_path),
                                         .bytes = copied->bytes});
    }
  }
  return report;
}

}  // namespace

std::expected<ExtractReport, std::string> extract_to(const std::vector<std::string>& requested,
                                                     const std::string& source,
                                                     const std::string& dest, bool match_by_stem) {
  return extract_into(requested, source, dest, match_by_stem, [&] { return open_chosen(dest); });
}

std::expected<std::string, std::string> favourites_dest(const std::string& parent_dir,
                                                        const std::optional<std::string>& client) {
  return favourites_dir(parent_dir, client);
}

std::expected<ExtractReport, std::string> extract_client_favourites(
    const std::vector<std::string>& names, const std::string& parent_dir,
    const std::optional<std::string>& client, bool match_by_stem) {
  // Unlike extract_to, an empty request list is refused instead of giving an empty report.
  if (names.empty()) return std::unexpected(std::string("no favourites to copy"));
  const std::string dest = favourites_dir(parent_dir, client);
  // The shoot folder is both the walked source and the destination's parent, so the destination
  // lies inside the walked tree, where the Occupants check keeps shoot files from being replaced.
  return extract_into(names, parent_dir, dest, match_by_stem,
                      [&] { return open_favourites(parent_dir, client, dest); });
}

std::expected<ExtractReport, std::string> extract_selected(const std::vector<std::string>& names,
                                                           const std::string& source_dir,
                                                           const std::string& dest_dir,
                                                           bool match_by_stem) {
  return extract_to(names, source_dir, dest_dir, match_by_stem);
}

}  // namespace kestrune::favorites
