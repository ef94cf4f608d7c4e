// Properties of the favourites list reader that must hold for any bytes; shared by the
// libFuzzer target and the test that replays its corpus.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filetools/favorites.h"
#include "filetools/names.h"
#include "folders/ingest.h"
#include "util/photo_name.h"
#include "util/text.h"
#include "util/utf8.h"

namespace kestrune::fuzz {

namespace detail {

// The reader's rules, line by line over the whole text: cut at every LF (a final piece after
// the last LF is a line when not empty), drop one CR before each LF, split each line at every
// ",", clean each field, and take the first photo field, else the first non-empty one unless it
// is line 0.
inline std::vector<std::string> reference_csv_names(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    std::string_view line = text.substr(start, i - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));

  std::vector<std::string> out;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    std::vector<std::string_view> fields;
    std::size_t from = 0;
    for (std::size_t i = 0; i <= lines[n].size(); ++i) {
      if (i < lines[n].size() && lines[n][i] != ',') continue;
      std::string_view field = util::trim(lines[n].substr(from, i - from));
      const auto first = field.find_first_not_of('"');
      field = first == std::string_view::npos ? std::string_view{} : field.substr(first);
      field = field.substr(0, field.find_last_not_of('"') + 1);
      fields.push_back(field);
      from = i + 1;
    }
    std::optional<std::string_view> pick;
    for (const auto f : fields) {
      if (util::is_photo_name(names::last_component(f))) {
        pick = f;
        break;
      }
    }
    if (!pick && n > 0) {
      for (const auto f : fields) {
        if (!f.empty()) {
          pick = f;
          break;
        }
      }
    }
    if (pick) out.emplace_back(*pick);
  }
  return out;
}

}  // namespace detail

// The first property that fails for `input`, or none.
inline std::optional<std::string> check_favorites_csv(std::string_view input) {
  const auto names_read = favorites::parse_csv_names(input);
  const bool valid = util::is_valid_utf8(input);
  for (const std::string& name : names_read) {
    if (name.empty()) return "an empty name";
    if (input.find(name) == std::string_view::npos) return "a name that is not in the text";
    if (name.find_first_of(",\n") != std::string::npos) return "a name across fields or lines";
    if (name.front() == '"' || name.back() == '"') return "a name with an outer double quote";
    if (valid && !util::is_valid_utf8(name)) return "a name cut inside a character";
  }
  if (names_read != detail::reference_csv_names(input)) return "disagrees with the line rules";
  return std::nullopt;
}

}  // namespace kestrune::fuzz
