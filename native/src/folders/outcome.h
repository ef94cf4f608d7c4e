// Outcome folders: filing an ingested original beside itself by its upload outcome.
#pragma once

#include <expected>
#include <string>

namespace kestrune::outcome {

// `move_ingested`: the destination path of the filed original.
[[nodiscard]] std::expected<std::string, std::string> move_ingested(const std::string& path,
                                                                    const std::string& outcome);

}  // namespace kestrune::outcome
