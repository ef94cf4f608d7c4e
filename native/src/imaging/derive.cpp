// The command, the destination rule, the original tier's copy and the finishing write.
#include "imaging/derive.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "imaging/codec.h"
#include "platform/litter.h"
#include "platform/unchanged_read.h"
#include "util/atomic_save.h"
#include "util/child_folder.h"
#include "util/dirs.h"
#include "util/fd.h"
#include "util/os_error.h"
#include "util/photo_name.h"
#include "util/sha256.h"
#include "util/temp_names.h"
#include "util/text.h"
#include "util/utf8.h"

namespace kestrune::derive {
namespace {

// The folder that holds the source, opened for use as a base of the writes only (a folder that
// can be searched but not listed serves too); not open (-1) when it cannot be opened, which the
// source's own steps then report.
util::Fd open_source_folder(const std::string& src_path) {
  const util::PathSplit split = util::split_path(src_path);
  const std::string parent(!split.name.empty() && !split.folder.empty() ? split.folder
                                                                        : std::string_view("."));
  return util::Fd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// A destination folder that the caller named, with its parents made (links on the way are the
// caller's own choice and followed), refused when it is a symbolic link itself: the file would
// go wherever that points, replacing what is there.
std::expected<util::Fd, std::string> open_dest_folder(const std::string& dir) {
  auto failure = [&](std::string_view cause) {
    return std::unexpected(fmt::format("mkdir {}: {}", dir, cause));
  };
  const util::PathSplit split = util::split_path(dir);
  if (split.name.empty() || split.name == "." || split.name == "..") {
    if (auto made = util::make_dirs(dir); !made)
      return std::unexpected(util::os_error(made.error()));
    auto folder = util::open_folder(dir);
    if (!folder) return failure(util::os_error(folder.error()));
    return std::move(*folder);
  }
  const std::string above(split.folder.empty() ? std::string_view(".") : split.folder);
  if (auto made = util::make_dirs(above); !made)
    return std::unexpected(util::os_error(made.error()));
  auto parent = util::open_folder(above);
  if (!parent) return failure(util::os_error(parent.error()));
  auto folder = util::open_child_folder(*parent, std::string(split.name), util::WhenMissing::make);
  if (!folder) return failure(util::os_error(folder.error()));
  return std::move(folder->fd);
}

// The derivatives folder inside the source's folder `source_folder` (opened when the derivation
// began; by its path now when that open failed), made there when missing; nothing above it is
// ever made, and a folder that has gone fails the write.
std::expected<util::Fd, std::string> open_derived_folder(const std::string& src_path,
                                                         const std::string& dir,
                                                         const util::Fd& source_folder) {
  const util::Fd own = source_folder.get() < 0 ? open_source_folder(src_path) : util::Fd(-1);
  const util::Fd& parent = source_folder.get() < 0 ? own : source_folder;
  if (parent.get() < 0) {
    return std::unexpected(fmt::format("mkdir {}: {}", dir, util::os_error(errno)));
  }
  auto folder =
      util::open_child_folder(parent, std::string(DERIVED_FOLDER), util::WhenMissing::make);
  if (!folder) {
    return std::unexpected(fmt::format("mkdir {}: {}", dir, util::os_error(folder.error())));
  }
  return std::move(folder->fd);
}

// The original tier's read: a file still arriving is refused as a picture not yet whole.
std::expected<std::string, std::string> read_whole_original(const std::string& src_path) {
  auto bytes = platform::read_unchanged(src_path);
  if (bytes) return std::move(*bytes);
  const platform::ReadFault fault = bytes.error().fault;
  const bool arriving =
      fault == platform::ReadFault::written || fault == platform::ReadFault::changed;
  return std::unexpected(fmt::format("{} {}: {}", arriving ? "decode" : "read", src_path,
                                     util::os_error(bytes.error().cause)));
}

}  // namespace

void to_json(util::OrderedJson& j, const CompressResult& r) {
  j = util::OrderedJson{{"src_path", r.src_path},
                        {"dest_path", r.dest_path},
                        {"file_name", r.file_name},
                        {"original_bytes", r.original_bytes},
                        {"compressed_bytes", r.compressed_bytes},
                        {"width", r.width},
                        {"height", r.height},
                        {"sha256", r.sha256}};
}

std::string derived_dest(std::string_view src_path, std::string_view folder) {
  const util::PathSplit last = util::split_path(src_path);
  std::string_view dir = !last.name.empty() ? last.folder : std::string_view(".");
  std::string stem = "photo";
  if (!last.name.empty() && last.name != ".." && last.name != "." &&
      util::is_valid_utf8(last.name)) {
    stem = std::string(util::split_name(last.name).stem);
  }
  return util::join(util::join(dir, folder), fmt::format("{}.jpg", stem));
}

std::expected<CompressResult, std::string> compress_tier(
    const std::string& src_path, const std::optional<std::string>& dest_path,
    const std::string& tier) {
  const std::string dest = dest_path && !util::is_blank(*dest_path, util::IllFormed::kNotBlank)
                               ? *dest_path
                               : derived_dest(src_path, DERIVED_FOLDER);
  return compress_for_tier(src_path, dest, quality::parse_tier(tier));
}

std::expected<CompressResult, std::string> compress_for_tier(const std::string& src_path,
                                                             const std::string& dest_path,
                                                             quality::QualityTier tier) {
  // The source's folder as it is now: the derivative goes into it, never into a folder that a
  // path names later (a card pulled meanwhile must not be made again by the write).
  const util::Fd source_folder = open_source_folder(src_path);
  if (tier != quality::QualityTier::original) {
    return compress_to_tier(src_path, dest_path, tier, source_folder);
  }
  auto bytes = read_whole_original(src_path);
  if (!bytes) return std::unexpected(bytes.error());
  auto size = codec::stored_dimensions(src_path, *bytes);
  if (!size) return std::unexpected(fmt::format("dimensions {}: {}", src_path, size.error()));
  if (auto whole = codec::check_whole(src_path, *bytes); !whole) {
    return std::unexpected(fmt::format("decode {}: {}", src_path, whole.error()));
  }
  return compress_to_jpeg(src_path, dest_path, *bytes, bytes->size(), size->width, size->height,
                          source_folder);
}

std::expected<CompressResult, std::string> compress_to_jpeg(
    const std::string& src_path, const std::string& dest_path, std::string_view bytes,
    std::uint64_t original_bytes, std::uint32_t width, std::uint32_t height,
    const util::Fd& source_folder) {
  CompressResult result;
  result.sha256 = util::sha256_hex(bytes);
  // The platform's own reading of the destination: one ending in "/" names no file, and fails.
  const std::filesystem::path dest(dest_path);
  const std::string dir = dest.has_parent_path() ? dest.parent_path().string() : ".";
  const bool derived = dest_path == derived_dest(src_path, DERIVED_FOLDER);
  auto opened = derived ? open_derived_folder(src_path, dir, source_folder) : open_dest_folder(dir);
  if (!opened) return std::unexpected(opened.error());
  const util::Fd& folder = *opened;
  // Only the derivatives folder is the program's own: a folder the caller named may hold files
  // of the user that merely look like temporary names.
  if (derived) platform::sweep_folder_once(folder, util::place_of(dir));
  const std::string name = dest.filename().string();
  if (auto saved = util::atomic_save_in(folder, util::temp_name(util::TempForm::derivative, name),
                                        name, bytes, fmt::format("write {}", dest_path));
      !saved) {
    return std::unexpected(saved.error());
  }
  result.src_path = src_path;
  result.dest_path = dest_path;
  const util::PathSplit last = util::split_path(src_path);
  result.file_name = last.name != ".." && last.name != "." ? std::string(last.name) : std::string();
  result.original_bytes = original_bytes;
  result.compressed_bytes = bytes.size();
  result.width = width;
  result.height = height;
  return result;
}

}  // namespace kestrune::derive
