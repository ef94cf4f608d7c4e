/*
 * Encodes a folder as an opaque Base64 record and resolves such records back to a path. `bookmark`
 * canonicalises and checks the folder, then writes the magic, device, inode and path; `claim`
 * validates that shape, re-checks the folder at the stored path and compares identities. Neither
 * function keeps state.
 */
#include "platform/bookmark.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "util/base64.h"
#include "util/file_identity.h"
#include "util/os_error.h"

namespace kestrune::platform {
namespace {

// Record layout: magic, device (8 bytes, little-endian), inode (8 bytes), then the path bytes.
constexpr std::string_view kMagic = "KSTBMK1";
// The magic plus two eight-byte numbers: 7 + 16 = 23 bytes before the path starts.
constexpr std::size_t kHeader = kMagic.size() + 16;

// Least significant byte first: 0x0102 becomes 02 01 followed by six zero bytes.
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
}

std::uint64_t get_u64(std::string_view in) {
  std::uint64_t v = 0;
  // Walks from the last byte down so that the first byte ends up least significant, undoing
  // put_u64.
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(in[i]);
  return v;
}

// A folder as its record holds it: its canonical path and identity.
struct Folder {
  std::string path;
  util::FileIdentity identity;
};

std::expected<Folder, util::OsError> inspect(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::unexpected(util::OsError::last());
  struct ::stat st {};
  if (::stat(real.get(), &st) != 0) return std::unexpected(util::OsError::last());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(util::OsError::of(ENOTDIR));
  return Folder{real.get(), util::identity_of(st)};
}

}  // namespace

std::expected<std::string, std::string> bookmark(const std::string& path) {
  auto found = inspect(path);
  if (!found)
    return std::unexpected(fmt::format("bookmark {}: {}", path, util::os_error(found.error())));
  std::string record(kMagic);
  put_u64(record, static_cast<std::uint64_t>(found->identity.device));
  put_u64(record, static_cast<std::uint64_t>(found->identity.inode));
  record += found->path;
  return util::base64_encode(record);
}

std::expected<Claimed, std::string> claim(const std::string& bookmark_text) {
  auto record = util::base64_decode(bookmark_text);
  if (!record) return std::unexpected(fmt::format("bookmark is not base64: {}", record.error()));
  const std::string_view bytes = *record;
  // Requiring more than the header rejects an empty path, so the later front() check always has a
  // character to read.
  if (bytes.size() <= kHeader || bytes.substr(0, kMagic.size()) != kMagic) {
    return std::unexpected(std::string("resolve bookmark: not a folder bookmark"));
  }
  util::FileIdentity recorded;
  recorded.device = static_cast<dev_t>(get_u64(bytes.substr(kMagic.size(), 8)));
  recorded.inode = static_cast<ino_t>(get_u64(bytes.substr(kMagic.size() + 8, 8)));
  const std::string path(bytes.substr(kHeader));
  // A NUL would cut the path short in the system calls, and a relative path would depend on the
  // working folder.
  if (path.find('\0') != std::string::npos || path.front() != '/') {
    return std::unexpected(std::string("resolve bookmark: not a folder bookmark"));
  }
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("resolve bookmark: {}", util::os_error(errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(fmt::format("resolve bookmark: {}", util::os_error(ENOTDIR)));
  }
  // Access here means being able to list the folder and reach its files.
  if (::access(path.c_str(), R_OK | X_OK) != 0) {
    return std::unexpected(std::string("the sandbox refused access to this folder"));
  }
  // Stale when the device or inode found at the path differs from those recorded; the folder is
  // still returned.
  return Claimed{path, !util::identity_of(st).same_file(recorded)};
}

}  // namespace kestrune::platform
