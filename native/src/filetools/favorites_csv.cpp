// Reading a list of picks from a spreadsheet export or a plain list of names.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "filetools/favorites.h"
#include "filetools/names.h"
#include "util/fd.h"
#include "util/open.h"
#include "util/os_error.h"
#include "util/photo_name.h"
#include "util/read_file.h"
#include "util/text.h"
#include "util/utf8.h"

namespace kestrune::favorites {
namespace {

// Trims white space first, so quotes inside surrounding spaces still go, then strips every quote
// at each end rather than one pair: `  ""a.jpg"  ` gives `a.jpg`, and a field of quotes alone
// becomes empty. The view points into the caller's text.
std::string_view clean_field(std::string_view field) {
  field = util::trim(field);
  while (!field.empty() && field.front() == '"') field.remove_prefix(1);
  while (!field.empty() && field.back() == '"') field.remove_suffix(1);
  return field;
}

// Always yields one more field than there are commas: "a,,b" gives "a", "", "b", and an empty line
// gives one empty field; so the caller never sees an empty vector.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto comma = line.find(',');
    fields.push_back(clean_field(line.substr(0, comma)));
    if (comma == std::string_view::npos) return fields;
    line.remove_prefix(comma + 1);
  }
}

// The whole of a regular file; a pipe or a device is refused at once rather than waited on or
// read without end. Failure: the cause alone.
std::expected<std::string, std::string> read_regular(const std::string& path) {
  struct stat st {};
  auto opened = util::open_regular(path, st);
  if (!opened) return std::unexpected(util::os_error(opened.error()));
  auto text = util::read_to_end(*opened);
  if (!text) return std::unexpected(util::os_error(text.error()));
  return std::move(*text);
}

}  // namespace

// Lines are cut at each LF; a last line without LF is still read, and a final LF adds no empty
// line because the loop ends once the text is used up.
std::vector<std::string> parse_csv_names(std::string_view text) {
  std::vector<std::string> result;
  std::size_t line_number = 0;
  while (!text.empty()) {
    const auto feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    text.remove_prefix(feed == std::string_view::npos ? text.size() : feed + 1);
    // A CR is stripped only from lines that ended in LF; on a last line without LF it stays in the
    // text.
    if (feed != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    const bool is_first_line = line_number++ == 0;

    const auto fields = split_fields(line);
    const auto non_empty =
        std::find_if(fields.begin(), fields.end(), [](std::string_view f) { return !f.empty(); });
    // Blank lines, ",," and fields of only quotes end here, adding nothing.
    if (non_empty == fields.end()) continue;
    // The test looks only at the last "/"-component, so "day1/IMG_1.jpg" passes, but the whole
    // field is kept.
    const auto photo = std::find_if(fields.begin(), fields.end(), [](std::string_view f) {
      return util::is_photo_name(names::last_component(f));
    });
    if (photo != fields.end()) {
      result.emplace_back(*photo);
    } else if (!is_first_line) {
      result.emplace_back(*non_empty);
    }
  }
  return result;
}

std::expected<std::vector<std::string>, std::string> parse_favorites_csv(const std::string& path) {
  auto text = read_regular(path);
  if (!text) return std::unexpected(fmt::format("read {}: {}", path, text.error()));
  // The whole text is checked before parsing, so one bad byte anywhere fails the file and no names
  // are returned.
  if (!util::is_valid_utf8(*text)) {
    return std::unexpected(fmt::format("read {}: stream did not contain valid UTF-8", path));
  }
  return parse_csv_names(*text);
}

}  // namespace kestrune::favorites
