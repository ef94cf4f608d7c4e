// The quality model: the four quality tiers (their table and `parse_tier` are in
// util/quality_tier.h), their limits, the starting JPEG quality for a byte budget, the standard
// tier's planned size, and the arithmetic of the size correction.
//
// Pure functions over integers and doubles: no I/O, no allocation, no state; any thread may call
// them. "Round" here always means half away from zero (77.5 gives 78, -2.5 gives -3).
#pragma once

#include <cstdint>

#include "util/quality_tier.h"

namespace kestrune::quality {

// `TierLimits`: the per-tier constants. The original tier has no budget: its `budget_bytes` and
// `accept_bytes` are 0 and `size_loop` is false, so nothing reads them.
struct TierLimits {
  std::uint8_t quality_cap;    // highest quality that `predict_quality` starts from
  std::uint8_t quality_low;    // lowest quality any step may choose
  std::uint8_t quality_high;   // highest quality any step may choose
  std::uint64_t budget_bytes;  // byte size aimed at
  std::uint64_t accept_bytes;  // largest byte size accepted without correction
  bool size_loop;              // whether the size loop and the final shrink run
};

// The tier's row.
[[nodiscard]] const TierLimits& tier_limits(QualityTier tier) noexcept;

// The most quality steps the size loop takes, for every tier whose `size_loop` is set.
inline constexpr unsigned MAX_QUALITY_STEPS = 3;

// One regime of the quality curve: quality = a * ln(bits per pixel) + b; `cap_offset` is the
// stored 78 - b; `k` is the size loop's step constant.
struct Regime {
  double a;
  double b;
  double cap_offset;
  double k;
};

// budget * 8.0 / pixels in double precision (infinite for 0 pixels).
[[nodiscard]] double bits_per_pixel(std::uint64_t budget_bytes, std::uint64_t pixels) noexcept;

// The sparse regime below 0.8 bits per pixel, else the dense one.
[[nodiscard]] const Regime& regime_for(double bits_per_pixel) noexcept;

// `predict_quality`: the starting quality for `budget_bytes` at `pixels` (the pixel count as it
// will be encoded): the regime's curve, capped at `quality_cap`, rounded, then clamped to
// `quality_low`..`quality_high`. 0 pixels give `quality_cap`; a budget of 0 gives `quality_low`.
// The original tier always gives 100.
[[nodiscard]] std::uint8_t predict_quality(QualityTier tier, std::uint64_t budget_bytes,
                                           std::uint64_t pixels) noexcept;

// A picture's width and height in pixels; the codec's sides are this type too.
struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// `plan_size`: the size to encode an upright width x height picture at. A side of 0 counts as 1.
// Only the standard tier shrinks, to about 8.4 million pixels, and only pictures of at least
// 8,939,783 pixels; every other tier returns the sides unchanged.
[[nodiscard]] Size plan_size(QualityTier tier, std::uint32_t width, std::uint32_t height) noexcept;

// A picture side from a scaled double: rounded, clamped to 0..4,294,967,295, and a result below
// 2 (NaN included) becomes 1.
[[nodiscard]] std::uint32_t round_side(double side) noexcept;

// The size loop's step constant k for a picture of `pixels` at the tier's budget: the regime of
// the bits per pixel 8 * budget / pixels.
[[nodiscard]] double step_constant(QualityTier tier, std::uint64_t pixels) noexcept;

// One quality step of the size loop after an output of `length` bytes at quality `quality`:
// round(quality + ln(budget / length) / k), raised to at least `quality_low`, then lowered to at
// most `quality_high`. The loop goes on only while the answer is below `quality`.
[[nodiscard]] std::uint8_t next_quality(QualityTier tier, std::uint8_t quality,
                                        std::uint64_t length, double k) noexcept;

// The box of the final shrink of a picture of `size` whose output is `length` bytes long:
// s = sqrt(accept / length) * 0.97, each side `round_side(side * s)`.
[[nodiscard]] Size final_shrink_box(QualityTier tier, Size size, std::uint64_t length) noexcept;

}  // namespace kestrune::quality
