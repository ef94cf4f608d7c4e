// Tiered JPEG derivation: one photo into the file that is uploaded for it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "util/json.h"

namespace kestrune::derive {

struct CompressResult {
  std::string src_path;
  std::string dest_path;
  std::string file_name;
  std::uint64_t original_bytes = 0;
  std::uint64_t compressed_bytes = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string sha256;
};
void to_json(util::OrderedJson& j, const CompressResult& r);

// `compress_tier`: derives `src_path` at `tier` into `dest_path` (or the default folder).
[[nodiscard]] std::expected<CompressResult, std::string> compress_tier(
    const std::string& src_path, const std::optional<std::string>& dest_path,
    const std::string& tier);

}  // namespace kestrune::derive
