// The four quality tiers and how a tier text is read: the one table that the quality model and
// the link store's tier normaliser both take. It sits below both modules so that neither
// includes the other; its names stay in the quality model's namespace, which owns the tiers.
//
// Pure functions, no state; any thread may call them.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrune::quality {

// The index of each tier is its row in every table of the quality model.
enum class QualityTier : std::uint8_t {
  standard = 0,
  high_resolution = 1,
  maximum = 2,
  original = 3,
};

// `parse_tier`: exact, case-sensitive, untrimmed comparison with the ids and their aliases
// ("high" and "hi_res" for high_resolution, "max" for maximum, "originals" for original); any
// other text, the empty one included, is standard. Never fails.
[[nodiscard]] QualityTier parse_tier(std::string_view text) noexcept;

// The tier's id: "standard", "high_resolution", "maximum" or "original".
[[nodiscard]] std::string_view tier_id(QualityTier tier) noexcept;

}  // namespace kestrune::quality
