// Folder access grants. On macOS these are security-scoped bookmarks; on Linux there is no
// sandbox grant to claim, so a bookmark is our own opaque record of the folder: its canonical
// path with its device and inode numbers, in standard Base64. Claiming it finds the folder at
// that path again; the stale flag says the folder there is no longer the one bookmarked.
// Both functions are thread-safe and keep no state.
#pragma once

#include <expected>
#include <string>

namespace kestrune::platform {

struct Claimed {
  std::string path;    // the folder's current path
  bool stale = false;  // the bookmark still resolves but should be made anew
};

// `platform::bookmark`: a bookmark of the folder `path` (symbolic links followed), as Base64
// text. Failure: "bookmark {path}: {cause}" when the folder cannot be read or is no folder.
[[nodiscard]] std::expected<std::string, std::string> bookmark(const std::string& path);

// `platform::claim`: the folder a bookmark names, now. Failures:
//   "bookmark is not base64: {cause}"            the text is not canonical standard Base64;
//   "resolve bookmark: {cause}"                  not one of our records, or no folder at its path;
//   "the sandbox refused access to this folder"  the folder cannot be listed by this process.
[[nodiscard]] std::expected<Claimed, std::string> claim(const std::string& bookmark_text);

}  // namespace kestrune::platform
