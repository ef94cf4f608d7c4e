#include "folders/links.h"
#include "util/not_built.h"

namespace kestrune::links {

std::expected<FolderLink, std::string> add_link(AppHandle&, const std::string&, const std::string&,
                                                const std::string&, const std::string&) {
  return util::not_built("add_link");
}

std::expected<FolderLink, std::string> update_link(
    AppHandle&, const std::string&, std::optional<bool>, const std::optional<std::string>&,
    const std::optional<std::string>&, const std::optional<std::string>&, std::optional<bool>,
    std::optional<std::uint64_t>, std::optional<bool>) {
  return util::not_built("update_link");
}

std::expected<void, std::string> remove_link(AppHandle&, const std::string&) {
  return util::not_built("remove_link");
}

}  // namespace kestrune::links
