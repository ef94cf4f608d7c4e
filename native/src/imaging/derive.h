// Tiered JPEG derivation: one photo into the file that is uploaded for it, a JPEG near its
// tier's byte budget (upright, with the source's Exif block and an sRGB profile) or, for the
// tier "original", an unchanged copy.
//
// The sequence, each step calling the next:
//   `compress_tier`      picks the destination and reads the tier text;
//   `compress_for_tier`  original tier: opens the source once, reads its bytes and the stored
//                        size from those bytes, then `compress_to_jpeg` with them unchanged;
//                        every other tier: `compress_to_tier`;
//   `compress_to_tier`   stat, then one open: format, decoder (its first read is the head that
//                        holds the Exif block), orientation, planned size, decode upright at
//                        that size, 8-bit RGB, encode at the predicted quality, at most
//                        `quality::MAX_QUALITY_STEPS` quality steps, at most one final shrink,
//                        then `compress_to_jpeg` with the last output;
//   `compress_to_jpeg`   the destination's folder, the write and the result.
//
// Every function runs its whole job on the calling thread and keeps nothing between calls but
// the codec's per-thread scratch rows. Calls with different destinations share nothing; two
// calls with one destination each write a temporary file in the destination's folder and rename
// it into place, so a reader sees one call's complete file (the later rename wins) and a failed
// write leaves no partial file behind.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "imaging/quality.h"
#include "util/fd.h"
#include "util/folder_names.h"
#include "util/json.h"

namespace kestrune::derive {

// The name of the derivatives folder beside a source photo.
inline constexpr std::string_view DERIVED_FOLDER = util::kDerivedFolderName;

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

// `compress_tier`: derives `src_path` at the tier that `tier` names (`parse_tier`) into
// `dest_path` when it is a text that is not blank, else into `derived_dest(src_path,
// DERIVED_FOLDER)`. Failures: as `compress_for_tier`.
[[nodiscard]] std::expected<CompressResult, std::string> compress_tier(
    const std::string& src_path, const std::optional<std::string>& dest_path,
    const std::string& tier);

// `derived_dest`: {parent of source}/{folder}/{stem of source}.jpg. The root or the empty path
// use "." as parent; a bare file name keeps the result relative. A path without a last
// component (ending in "..", the root) or whose last component is not UTF-8 has the stem
// "photo".
[[nodiscard]] std::string derived_dest(std::string_view src_path, std::string_view folder);

// `compress_for_tier`: opens the source's folder first, which the finishing step writes into;
// then the original tier copies the source's bytes unchanged, once the codec has recognised
// those very bytes, read their stored size and found the picture whole, with every image that
// a camera's Multi-Picture Format index declares ("read {}: {}", "dimensions {}: {}", "decode
// {}: {}", all with the source path; a file that is not regular fails the read at once). The
// bytes are those of a file that nobody wrote from the start of the read to its end
// (platform/unchanged_read.h): one that another process holds open for writing is refused with
// "decode {}: the file is still being written", one whose size, modification time or identity
// moved meanwhile with "decode {}: the file changed while it was copied". Every other tier is
// `compress_to_tier`. Finishing failures: as `compress_to_jpeg`.
[[nodiscard]] std::expected<CompressResult, std::string> compress_for_tier(
    const std::string& src_path, const std::string& dest_path, quality::QualityTier tier);

// `compress_to_tier`: the derivation proper: decode, upright, plan the size, 8-bit RGB, encode at
// the predicted quality, at most three quality steps while the output is above the accepted
// size, then at most one final shrink accepted as it comes; every encode carries the source's
// Exif block (orientation 1) and the sRGB profile. Failures: "stat {}: {}", "open {}: {}",
// "format {}: {}", "decode {}: {}" (also for a file that is not regular, a size beyond the
// codec's decoding limit and picture data cut short or corrupt), "read {}: {}" (source path),
// "encode {}: {}" (destination), then as `compress_to_jpeg`. Nothing is written unless every
// step before the write succeeded.
// `source_folder` is the source's folder as the caller opened it, as for `compress_to_jpeg`.
[[nodiscard]] std::expected<CompressResult, std::string> compress_to_tier(
    const std::string& src_path, const std::string& dest_path, quality::QualityTier tier,
    const util::Fd& source_folder);

// `compress_to_jpeg`: the derived destination (`derived_dest` of the source) goes into the
// derivatives folder inside `source_folder`, the source's folder as the caller opened it (not
// open: opened now by the source's path); only that one folder is made there, never the
// source's folder or any above it, and a source folder that has gone fails ("mkdir {}: {}" with
// the derivatives folder). Any other destination has its folder created with its parents
// ("mkdir {}: {}" with that folder, or with a parent that cannot be made). Either folder is
// refused when it is a symbolic link ("mkdir {}: is a symbolic link"); folders made before a
// failure stay. Temporary files that a killed derivation left in the derivatives folder are
// removed first (never in a folder that the caller named). Then it writes `bytes` to a temporary
// file in that folder (the derivative form of util/temp_names.h) and renames it over the
// destination, both through the folder's descriptor ("write {}: {}" with the destination; the
// temporary file is removed and the destination stays as it was), and builds the result with
// the file name taken from the source path and the SHA-256 of `bytes`.
[[nodiscard]] std::expected<CompressResult, std::string> compress_to_jpeg(
    const std::string& src_path, const std::string& dest_path, std::string_view bytes,
    std::uint64_t original_bytes, std::uint32_t width, std::uint32_t height,
    const util::Fd& source_folder);

}  // namespace kestrune::derive
