#include "folders/ingest.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "util/photo_name.h"
#include "util/utf8.h"

namespace kestrune::ingest {
namespace {

struct Component {
  std::string_view text;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Components as a path library sees them: a leading "/" is one component of its own,
// repeated separators and "." after the first component vanish.
std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back({path.substr(0, 1), 0, 1});
    i = 1;
  }
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    // A leading "." of a relative path stays: "./a" and "a" are different paths.
    if (part != "." || (out.empty() && i == 0)) out.push_back({part, i, j});
    i = j;
  }
  return out;
}

}  // namespace

bool should_ingest(std::string_view path) {
  // The text after the last "/", not util::split_path's last name: a path that ends in "/" or
  // "/." names a folder, never a photo.
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!util::is_photo_name(name)) return false;
  // Reserved names are plain text, so a component that is not valid UTF-8 never matches one.
  const std::vector<Component> parts = components(path);
  return std::none_of(parts.begin(), parts.end(),
                      [](const Component& part) { return is_reserved_folder(part.text); });
}

std::string relative_path(std::string_view root, std::string_view path) {
  const auto base = components(root);
  const auto full = components(path);
  std::string_view rest = path;
  bool under = base.size() <= full.size();
  for (std::size_t k = 0; under && k < base.size(); ++k) under = base[k].text == full[k].text;
  if (under) {
    if (base.size() == full.size()) {
      rest = {};
    } else {
      const std::size_t begin = full[base.size()].begin;
      rest = path.substr(begin, full.back().end - begin);
    }
  }
  std::string out = util::to_valid_utf8(rest);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::uint64_t mtime_ms(const struct ::timespec& mtime) {
  if (mtime.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(mtime.tv_sec) * 1000 +
         static_cast<std::uint64_t>(mtime.tv_nsec) / 1000000;
}

std::uint64_t file_mtime_ms(std::string_view path) {
  struct ::stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return 0;
  return mtime_ms(st.st_mtim);
}

}  // namespace kestrune::ingest
