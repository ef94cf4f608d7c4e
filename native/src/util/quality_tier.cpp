/*
 * Maps tier texts to QualityTier values and back. parse_tier accepts each id and its aliases,
 * while tier_id returns only the id, so parse_tier(tier_id(t)) gives back t for each of the four
 * tiers.
 */
#include "util/quality_tier.h"

namespace kestrune::quality {

QualityTier parse_tier(std::string_view text) noexcept {
  if (text == "high_resolution" || text == "high" || text == "hi_res") {
    return QualityTier::high_resolution;
  }
  if (text == "maximum" || text == "max") return QualityTier::maximum;
  if (text == "original" || text == "originals") return QualityTier::original;
  // Any other text lands here, so "High" or " max" both give standard.
  return QualityTier::standard;
}

std::string_view tier_id(QualityTier tier) noexcept {
  switch (tier) {
    case QualityTier::high_resolution:
      return "high_resolution";
    case QualityTier::maximum:
      return "maximum";
    case QualityTier::original:
      return "original";
    case QualityTier::standard:
      break;
  }
  return "standard";
}

}  // namespace kestrune::quality
