/*
 * Returns a view into `path`; a trailing "/" gives an empty view.
 */
#include "filetools/names.h"

namespace kestrune::names {

std::string_view last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace kestrune::names
