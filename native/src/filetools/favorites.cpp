#include "filetools/favorites.h"

#include "util/not_built.h"

namespace kestrune::favorites {

void to_json(util::OrderedJson& j, const CopiedFile& c) {
  j = util::OrderedJson{{"name", c.name}, {"src", c.src}, {"dest", c.dest}, {"bytes", c.bytes}};
}

void to_json(util::OrderedJson& j, const ExtractReport& r) {
  j = util::OrderedJson{{"copied", r.copied},
                        {"missing", r.missing},
                        {"total_copied_bytes", r.total_copied_bytes},
                        {"dest_dir", r.dest_dir}};
}

std::expected<std::string, std::string> favourites_dest(const std::string&,
                                                        const std::optional<std::string>&) {
  return util::not_built("favourites_dest");
}
std::expected<ExtractReport, std::string> extract_client_favourites(
    const std::vector<std::string>&, const std::string&, const std::optional<std::string>&, bool) {
  return util::not_built("extract_client_favourites");
}
std::expected<ExtractReport, std::string> extract_selected(const std::vector<std::string>&,
                                                           const std::string&, const std::string&,
                                                           bool) {
  return util::not_built("extract_selected");
}
std::expected<std::vector<std::string>, std::string> parse_favorites_csv(const std::string&) {
  return util::not_built("parse_favorites_csv");
}

}  // namespace kestrune::favorites
