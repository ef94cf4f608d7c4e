#include "folders/outcome.h"

#include "util/not_built.h"

namespace kestrune::outcome {

std::expected<std::string, std::string> move_ingested(const std::string&, const std::string&) {
  return util::not_built("move_ingested");
}

}  // namespace kestrune::outcome
