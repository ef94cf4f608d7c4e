#include "imaging/quality.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace kestrune::quality {
namespace {

constexpr std::array<TierLimits, 4> kLimits{{
    {78, 66, 88, 512'000, 614'400, true},
    {88, 62, 94, 2'464'153, 2'621'440, true},
    {96, 82, 97, 9'961'472, 10'485'760, true},
    {100, 100, 100, 0, 0, false},
}};

// cap_offset is 78 - b evaluated in double precision, not the decimal difference.
constexpr Regime kDense{14.968, 84.426, 78.0 - 84.426, 0.0673};
constexpr Regime kSparse{15.024, 88.811, 78.0 - 88.811, 0.056};

constexpr double kSparseBelow = 0.8;
// The standard budget of 512,000 bytes in bits.
constexpr double kStandardBudgetBits = 4'096'000.0;
// A picture is left alone while the target is within 3% per side of its size.
constexpr double kKeepMargin = 0.97;
constexpr double kShortestLongEdge = 2'160.0;
constexpr double kShrinkMargin = 0.97;

// Rounds half away from zero (std::round's rule), then clamps to low..high (in that order).
std::uint8_t clamp_quality(double x, const TierLimits& limits) {
  x = std::round(x);
  x = std::max(x, static_cast<double>(limits.quality_low));
  x = std::min(x, static_cast<double>(limits.quality_high));
  return static_cast<std::uint8_t>(x);
}

}  // namespace

const TierLimits& tier_limits(QualityTier tier) noexcept {
  const auto index = static_cast<std::size_t>(tier);
  return kLimits[index < kLimits.size() ? index : 0];
}

double bits_per_pixel(std::uint64_t budget_bytes, std::uint64_t pixels) noexcept {
  return static_cast<double>(budget_bytes) * 8.0 / static_cast<double>(pixels);
}

const Regime& regime_for(double bits_per_pixel) noexcept {
  return bits_per_pixel < kSparseBelow ? kSparse : kDense;
}

std::uint8_t predict_quality(QualityTier tier, std::uint64_t budget_bytes,
                             std::uint64_t pixels) noexcept {
  const TierLimits& limits = tier_limits(tier);
  if (pixels == 0) return limits.quality_cap;
  const double bpp = bits_per_pixel(budget_bytes, pixels);
  const Regime& regime = regime_for(bpp);
  // A budget of 0 gives ln 0 = -inf, which the clamp raises to quality_low.
  double x = regime.a * std::log(bpp) + regime.b;
  x = std::min(x, static_cast<double>(limits.quality_cap));
  return clamp_quality(x, limits);
}

std::uint32_t round_side(double side) noexcept {
  const double rounded = std::round(side);
  constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
  if (!(rounded >= 2.0)) return 1;  // also NaN
  if (rounded >= kMax) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(rounded);
}

Size plan_size(QualityTier tier, std::uint32_t width, std::uint32_t height) noexcept {
  width = std::max<std::uint32_t>(width, 1);
  height = std::max<std::uint32_t>(height, 1);
  if (tier != QualityTier::standard) return {width, height};

  const double px =
      static_cast<double>(static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height));
  const Regime& regime = regime_for(kStandardBudgetBits / px);
  // The pixel count at which the standard budget starts exactly at the cap of 78.
  const double target = std::max(kStandardBudgetBits / std::exp(regime.cap_offset / regime.a), 1.0);
  const auto t = static_cast<std::uint64_t>(target);
  if (static_cast<double>(t) >= px * kKeepMargin * kKeepMargin) return {width, height};

  double s = std::sqrt(static_cast<double>(t) / px);
  const double long_edge = static_cast<double>(std::max(width, height));
  if (s * long_edge < kShortestLongEdge) s = kShortestLongEdge / long_edge;
  s = std::min(s, 1.0);
  return {round_side(width * s), round_side(height * s)};
}

double step_constant(QualityTier tier, std::uint64_t pixels) noexcept {
  return regime_for(bits_per_pixel(tier_limits(tier).budget_bytes, pixels)).k;
}

std::uint8_t next_quality(QualityTier tier, std::uint8_t quality, std::uint64_t length,
                          double k) noexcept {
  const TierLimits& limits = tier_limits(tier);
  const double ratio = static_cast<double>(limits.budget_bytes) / static_cast<double>(length);
  const double x = static_cast<double>(quality) + std::log(ratio) / k;
  if (std::isnan(x)) return quality;  // no finite step: the loop ends
  return clamp_quality(x, limits);
}

Size final_shrink_box(QualityTier tier, Size size, std::uint64_t length) noexcept {
  const double accept = static_cast<double>(tier_limits(tier).accept_bytes);
  const double s = std::sqrt(accept / static_cast<double>(length)) * kShrinkMargin;
  return {round_side(size.width * s), round_side(size.height * s)};
}

}  // namespace kestrune::quality
