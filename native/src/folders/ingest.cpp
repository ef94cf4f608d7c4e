#include "folders/ingest.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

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

bool ascii_lower_equal(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t prefix = 0;
    const std::size_t n = util::utf8_sequence(bytes.substr(i), &prefix);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t prefix = 0;
    const std::size_t n = util::utf8_sequence(bytes.substr(i), &prefix);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += prefix;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::optional<std::string_view> extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool is_photo_name(std::string_view name) {
  const auto ext = extension_of(name);
  if (!ext || ext->empty() || !is_valid_utf8(*ext)) return false;
  // Full Unicode lower-casing turns no non-ASCII character into a letter or digit of these
  // extensions (only KELVIN SIGN lower-cases to ASCII, to "k"), so an ASCII fold decides it.
  return std::any_of(PHOTO_EXTENSIONS.begin(), PHOTO_EXTENSIONS.end(),
                     [&](std::string_view known) { return ascii_lower_equal(*ext, known); });
}

bool should_ingest(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!is_photo_name(name)) return false;
  // Reserved names are plain text, so a component that is not valid UTF-8 never matches one.
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (std::find(RESERVED_FOLDERS.begin(), RESERVED_FOLDERS.end(), part) !=
        RESERVED_FOLDERS.end()) {
      return false;
    }
    i = j + 1;
  }
  return true;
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
  std::string out = to_valid_utf8(rest);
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
