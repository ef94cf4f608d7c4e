// Batch rename by a numbered plan, previewed first and applied through temporary names.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "app/decode.h"
#include "util/json.h"

namespace kestrune::rename {

struct RenamePlan {
  std::string from;
  std::string to;
};
void to_json(util::OrderedJson& j, const RenamePlan& p);
// Both keys required; other keys ignored.
[[nodiscard]] std::expected<RenamePlan, std::string> decode(const util::Json& v,
                                                            decoding::Tag<RenamePlan>);

[[nodiscard]] std::expected<std::vector<RenamePlan>, std::string> plan_rename(
    const std::string& dir, const std::string& prefix, std::uint32_t start, std::uint32_t pad);
[[nodiscard]] std::expected<std::uint32_t, std::string> apply_rename(
    const std::vector<RenamePlan>& plan);

}  // namespace kestrune::rename
