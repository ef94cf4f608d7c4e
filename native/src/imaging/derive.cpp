// The command, the destination rule, the original tier's copy and the finishing write.
#include "imaging/derive.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "imaging/codec.h"
#include "util/atomic_save.h"
#include "util/fd.h"
#include "util/file_ops.h"
#include "util/litter.h"
#include "util/os_error.h"
#include "util/photo_name.h"
#include "util/sha256.h"
#include "util/text.h"
#include "util/unchanged_read.h"
#include "util/utf8.h"

namespace kestrune::derive {
namespace {

// The components of a path as the platform's path type sees them: separators collapse, "."
// inside the path is no component, a leading "." is one.
struct LastComponent {
  bool any = false;         // the path has a component other than the root
  std::string_view name;    // the last component
  std::string_view parent;  // the path before it, trailing separators and "." dropped
};

LastComponent last_component(std::string_view path) {
  LastComponent out;
  std::string_view rest = path;
  for (;;) {
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    const std::size_t slash = rest.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (name.empty()) return out;  // only the root (or nothing) is left
    if (name == "." && slash != std::string_view::npos) {
      rest = rest.substr(0, slash);  // "a/." is "a"
      continue;
    }
    out.any = true;
    out.name = name;
    std::string_view parent =
        slash == std::string_view::npos ? std::string_view{} : rest.substr(0, slash + 1);
    for (;;) {
      while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
      if (parent.size() > 2 && parent.ends_with("/.")) {
        parent.remove_suffix(2);
        continue;
      }
      break;
    }
    out.parent = parent;
    return out;
  }
}

// A name in the destination's folder that no other call uses at the same time.
std::string temporary_name(const std::filesystem::path& dest) {
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format(".{}.{}-{}.part", dest.filename().string(), ::getpid(), counter.fetch_add(1));
}

// The destination's folder, created when missing and opened so that the file goes into that
// very folder: a folder that is a symbolic link (copied from an archive or another drive) would
// send the file wherever it points, replacing what is there, so it is refused.
std::expected<int, std::string> open_dest_folder(const std::filesystem::path& dir) {
  auto link_refused = [&] {
    return std::unexpected(fmt::format("mkdir {}: is a symbolic link", dir.string()));
  };
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return link_refused();
  if (auto made = util::make_dirs(dir); !made) return std::unexpected(made.error());
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return link_refused();  // replaced by a link since
    return std::unexpected(fmt::format("mkdir {}: {}", dir.string(), util::os_error(errno)));
  }
  return fd;
}

// The folder that holds the source, opened for use as a base of the writes only (a folder that
// can be searched but not listed serves too); -1 when it cannot be opened, which the source's own
// steps then report.
int open_source_folder(const std::string& src_path) {
  const LastComponent last = last_component(src_path);
  const std::string parent(last.any && !last.parent.empty() ? last.parent : std::string_view("."));
  return ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// The derivatives folder inside the source's folder `source_folder` (opened when the derivation
// began; by its path when the caller gave none), made there when missing; nothing above it is
// ever made, and a folder that has gone fails the write.
std::expected<int, std::string> open_derived_folder(const std::string& src_path,
                                                    const std::filesystem::path& dir,
                                                    int source_folder) {
  const util::Fd own(source_folder < 0 ? open_source_folder(src_path) : -1);
  const int parent = source_folder < 0 ? own.get() : source_folder;
  auto failure = [&](int error) {
    return std::unexpected(fmt::format("mkdir {}: {}", dir.string(), util::os_error(error)));
  };
  if (parent < 0) return failure(errno);
  const std::string name(DERIVED_FOLDER);
  if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return failure(errno);
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return std::unexpected(fmt::format("mkdir {}: is a symbolic link", dir.string()));
    }
    return failure(error);
  }
  return fd;
}

// The original tier's read: a file still arriving is refused as a picture not yet whole.
std::expected<std::string, std::string> read_whole_original(const std::string& src_path) {
  auto bytes = util::read_unchanged(src_path);
  if (bytes) return std::move(*bytes);
  const util::ReadFault fault = bytes.error().fault;
  const bool arriving = fault == util::ReadFault::written || fault == util::ReadFault::changed;
  return std::unexpected(
      fmt::format("{} {}: {}", arriving ? "decode" : "read", src_path, bytes.error().cause));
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
  const LastComponent last = last_component(src_path);
  std::string_view dir = last.any ? last.parent : std::string_view(".");
  std::string stem = "photo";
  if (last.any && last.name != ".." && last.name != "." && util::is_valid_utf8(last.name)) {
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
  const util::Fd source_folder(open_source_folder(src_path));
  if (tier != quality::QualityTier::original) {
    return compress_to_tier(src_path, dest_path, tier, source_folder.get());
  }
  auto bytes = read_whole_original(src_path);
  if (!bytes) return std::unexpected(bytes.error());
  auto size = codec::stored_dimensions(src_path, *bytes);
  if (!size) return std::unexpected(fmt::format("dimensions {}: {}", src_path, size.error()));
  if (auto whole = codec::check_whole(src_path, *bytes); !whole) {
    return std::unexpected(fmt::format("decode {}: {}", src_path, whole.error()));
  }
  return compress_to_jpeg(src_path, dest_path, *bytes, bytes->size(), size->width, size->height,
                          source_folder.get());
}

std::expected<CompressResult, std::string> compress_to_jpeg(
    const std::string& src_path, const std::string& dest_path, std::string_view bytes,
    std::uint64_t original_bytes, std::uint32_t width, std::uint32_t height, int source_folder) {
  CompressResult result;
  result.sha256 = util::sha256_hex(bytes);
  const std::filesystem::path dest(dest_path);
  const std::filesystem::path dir = dest.has_parent_path() ? dest.parent_path() : ".";
  auto opened = dest_path == derived_dest(src_path, DERIVED_FOLDER)
                    ? open_derived_folder(src_path, dir, source_folder)
                    : open_dest_folder(dir);
  if (!opened) return std::unexpected(opened.error());
  const util::Fd folder(*opened);
  util::sweep_folder_once(folder.get());
  if (auto saved =
          util::atomic_save_in(folder.get(), temporary_name(dest), dest.filename().string(), bytes,
                               fmt::format("write {}", dest_path));
      !saved) {
    return std::unexpected(saved.error());
  }
  result.src_path = src_path;
  result.dest_path = dest_path;
  const LastComponent last = last_component(src_path);
  result.file_name =
      last.any && last.name != ".." && last.name != "." ? std::string(last.name) : std::string();
  result.original_bytes = original_bytes;
  result.compressed_bytes = bytes.size();
  result.width = width;
  result.height = height;
  return result;
}

}  // namespace kestrune::derive
