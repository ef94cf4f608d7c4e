// Favourites extraction: copying clients' picks (with their twins) out of a shoot folder.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace kestrune::favorites {

struct CopiedFile {
  std::string name;
  std::string src;
  std::string dest;
  std::uint64_t bytes = 0;
};
void to_json(util::OrderedJson& j, const CopiedFile& c);

struct ExtractReport {
  std::vector<CopiedFile> copied;
  std::vector<std::string> missing;
  std::uint64_t total_copied_bytes = 0;
  std::string dest_dir;
};
void to_json(util::OrderedJson& j, const ExtractReport& r);

[[nodiscard]] std::expected<std::string, std::string> favourites_dest(
    const std::string& parent_dir, const std::optional<std::string>& client);
[[nodiscard]] std::expected<ExtractReport, std::string> extract_client_favourites(
    const std::vector<std::string>& names, const std::string& parent_dir,
    const std::optional<std::string>& client, bool match_by_stem);
[[nodiscard]] std::expected<ExtractReport, std::string> extract_selected(
    const std::vector<std::string>& names, const std::string& source_dir,
    const std::string& dest_dir, bool match_by_stem);

// `parse_favorites_csv`: the file names listed in a favourites CSV export.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> parse_favorites_csv(
    const std::string& path);

}  // namespace kestrune::favorites
