// Favourites extraction: copying clients' picks (with their twins) out of a shoot folder, and
// reading a list of picks from a CSV export.
//
// Every operation here may run on any worker thread; nothing is shared between calls and
// nothing is locked. Two extractions into one destination at the same time are not coordinated.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/folder_names.h"
#include "util/json.h"

namespace kestrune::favorites {

// One copy made. `name` is the source file's own name as on disk, also when the copy took a
// numbered name; `bytes` is what the copy wrote.
struct CopiedFile {
  std::string name;
  std::string src;
  std::string dest;
  std::uint64_t bytes = 0;
};
void to_json(util::OrderedJson& j, const CopiedFile& c);

// The result of one extraction. `missing` holds every trimmed requested name that matched
// nothing, in request order (twice when requested twice); `dest_dir` is the destination text
// as passed.
struct ExtractReport {
  std::vector<CopiedFile> copied;
  std::vector<std::string> missing;
  std::uint64_t total_copied_bytes = 0;
  std::string dest_dir;
};
void to_json(util::OrderedJson& j, const ExtractReport& r);

// The standard destination inside a shoot folder.
inline constexpr std::string_view kFavouritesFolder = util::kFavouritesFolderName;

// A client name made safe as one folder name: / \ : * ? " < > | and control characters
// (U+0000-U+001F, U+007F-U+009F) become "-"; then white space is trimmed, every "." at both ends
// removed and white space trimmed again; nothing left gives "client". The result is never "",
// "." or "..", and holds no "/".
[[nodiscard]] std::string sanitize_segment(std::string_view client);

// `parent` joined with "Client Favourites", and further with `sanitize_segment(client)` when a
// client is given whose trimmed text is not empty.
[[nodiscard]] std::string favourites_dir(std::string_view parent,
                                         const std::optional<std::string>& client);

// Appends every non-folder entry below `folder` (files, links to files, broken links, special
// files) to `out`, depth first in listing order. Folders named exactly "Selected", "Client
// Favourites", "Kestrune-compressed" or "Kestrune-watermarked" are not entered; links to folders
// are followed, but each folder is entered at most once per walk (by device and inode): a second
// route to it (a loop, or another link) is neither entered nor listed. Only folders are opened.
// Folders that cannot be listed and entries that cannot be read are skipped silently.
void walk(const std::string& folder, std::vector<std::string>& out);

// Copies every file of the tree below `source` that a requested name matches into `dest`
// (created with its parents), flat, in request order and walk order. A name is trimmed (empty:
// skipped) and matched ignoring case (full Unicode lower-casing): by its whole text against
// file names, or with `match_by_stem` by the stem of its last "/"-component against file stems.
// File names that are not valid UTF-8 match nothing. A copy whose name (ignoring case) is taken
// already in this call gets "{stem}-{n}{.ext}", n being the count of copies so far plus one,
// raised further while that name is taken too, so no copy of a call replaces another. A file
// from an earlier run under a target name is replaced, but a file that the walk listed (the
// destination lies inside the source tree) never is: its name counts as taken. A match whose
// target is the source file itself is skipped (neither copied nor missing) and its name stays
// taken.
// Only regular files are copied (links followed): a listed pipe or device fails its copy at once.
// Before copying, what killed copies left in `dest` is swept (platform/litter.h: only when `dest`
// is "Client Favourites" or a client's folder in it). Failures: "source folder not found: {source}"
// (nothing created, also for a `source` holding a NUL character); "mkdir {dest}: {cause}" (nothing
// copied; parents made before the failure stay); "copy {src path}: {cause}" (stops at once; earlier
// copies stay, the failing one leaves nothing behind under its target name nor a temporary file).
[[nodiscard]] std::expected<ExtractReport, std::string> extract_to(
    const std::vector<std::string>& names, const std::string& source, const std::string& dest,
    bool match_by_stem);

// `favourites_dest`: `favourites_dir` of the two; never fails.
[[nodiscard]] std::expected<std::string, std::string> favourites_dest(
    const std::string& parent_dir, const std::optional<std::string>& client);
// `extract_client_favourites`: an empty `names` fails with "no favourites to copy"; otherwise
// `extract_to` from `parent_dir` into `favourites_dir(parent_dir, client)`, whose two folders
// are made only inside the shoot folder as it exists and never entered through a symbolic link
// ("mkdir {folder}: is a symbolic link" naming the linked one; other failures "mkdir {dest}:
// {cause}"; "Client Favourites" stays when its client's folder cannot be made).
[[nodiscard]] std::expected<ExtractReport, std::string> extract_client_favourites(
    const std::vector<std::string>& names, const std::string& parent_dir,
    const std::optional<std::string>& client, bool match_by_stem);
// `extract_selected`: `extract_to` of the four as given; an empty list is not refused.
[[nodiscard]] std::expected<ExtractReport, std::string> extract_selected(
    const std::vector<std::string>& names, const std::string& source_dir,
    const std::string& dest_dir, bool match_by_stem);

// The names of a favourites list, one per non-empty line: lines end in LF or CRLF; fields are
// split at every "," (no quoting), trimmed of white space, then of double quotes at both ends;
// the first field whose last "/"-component passes the photo test is taken, else the first
// non-empty field, except on line 0, which is then taken for a header and skipped. A byte-order
// mark stays part of the first field. Never fails.
[[nodiscard]] std::vector<std::string> parse_csv_names(std::string_view text);

// `parse_favorites_csv`: `parse_csv_names` of the file at `path`. Failure: "read {path}: {cause}"
// when the file cannot be read, is not a regular file (a named pipe or a device is refused at
// once, never waited on), is not valid UTF-8, or `path` holds a NUL character.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> parse_favorites_csv(
    const std::string& path);

}  // namespace kestrune::favorites
