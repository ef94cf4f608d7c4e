/*
 * Tests pin down the quality rules with exact values: how tier ids are parsed, the limit row of
 * each tier, the two regimes split at 0.8 bits per pixel, the planned size for each tier, the
 * quality predicted from a byte budget and a pixel count, how a side is rounded, and the steps of
 * the size loop with its final shrink. Because every expectation is an exact number, changing any
 * constant or any rounding makes a test fail.
 */
#include "imaging/quality.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace kestrune::quality {
namespace {

constexpr auto kStandard = QualityTier::standard;
constexpr auto kHigh = QualityTier::high_resolution;
constexpr auto kMaximum = QualityTier::maximum;
constexpr auto kOriginal = QualityTier::original;
// Each loop over kAll covers all four tiers.
constexpr QualityTier kAll[] = {kStandard, kHigh, kMaximum, kOriginal};

// Matching is exact and case-sensitive, with no trimming. The trailing NUL in "max\0" shows that
// the whole length is compared, and any text that does not match, the empty string included, gives
// standard.
TEST(ParseTier, IdsAndAliasesExactlyEverythingElseStandard) {
  const struct {
    std::string text;
    QualityTier tier;
  } cases[] = {
      {"standard", kStandard}, {"high_resolution", kHigh},
      {"high", kHigh},         {"hi_res", kHigh},
      {"maximum", kMaximum},   {"max", kMaximum},
      {"original", kOriginal}, {"originals", kOriginal},
      {"", kStandard},         {"STANDARD", kStandard},
      {"High", kStandard},     {" max", kStandard},
      {"max ", kStandard},     {"hi-res", kStandard},
      {"Original", kStandard}, {std::string("max\0", 4), kStandard},
      {"garbage", kStandard},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_tier(c.text), c.tier) << '"' << c.text << '"';
  }
}

TEST(ParseTier, IdRoundTrips) {
  // tier_id gives the canonical id, never an alias.
  for (QualityTier tier : kAll) EXPECT_EQ(parse_tier(tier_id(tier)), tier);
  EXPECT_EQ(tier_id(kHigh), "high_resolution");
}

// The row fields are cap, low, high, budget, accept and whether the size loop runs. For the three
// resized tiers the budget is at most the accept size: 512'000 × 1.2 = 614'400 and 10'485'760 ×
// 0.95 = 9'961'472.
TEST(TierLimits, Rows) {
  const struct {
    QualityTier tier;
    TierLimits row;
  } cases[] = {
      {kStandard, {78, 66, 88, 512'000, 614'400, true}},
      {kHigh, {88, 62, 94, 2'464'153, 2'621'440, true}},
      {kMaximum, {96, 82, 97, 9'961'472, 10'485'760, true}},
      {kOriginal, {100, 100, 100, 0, 0, false}},
  };
  for (const auto& c : cases) {
    const TierLimits& got = tier_limits(c.tier);
    SCOPED_TRACE(std::string(tier_id(c.tier)));
    EXPECT_EQ(got.quality_cap, c.row.quality_cap);
    EXPECT_EQ(got.quality_low, c.row.quality_low);
    EXPECT_EQ(got.quality_high, c.row.quality_high);
    EXPECT_EQ(got.budget_bytes, c.row.budget_bytes);
    EXPECT_EQ(got.accept_bytes, c.row.accept_bytes);
    EXPECT_EQ(got.size_loop, c.row.size_loop);
  }
}

// 0.8 itself falls in the dense regime and anything just below it in the sparse one. The constants
// are compared with ==, so each must be the exact double; each cap_offset equals 78 − b, for
// example 78 − 84.426 = −6.426000000000002.
TEST(Regimes, StoredConstantsAreTheDoubleResults) {
  const Regime& dense = regime_for(0.8);
  const Regime& sparse = regime_for(0.7999999999);
  EXPECT_EQ(dense.a, 14.968);
  EXPECT_EQ(dense.b, 84.426);
  EXPECT_EQ(dense.cap_offset, -6.426000000000002);
  EXPECT_EQ(dense.k, 0.0673);
  EXPECT_EQ(sparse.a, 15.024);
  EXPECT_EQ(sparse.b, 88.811);
  EXPECT_EQ(sparse.cap_offset, -10.811000000000007);
  EXPECT_EQ(sparse.k, 0.056);
  // The pixel counts at which the standard budget starts at exactly 78.
  EXPECT_EQ(static_cast<std::uint64_t>(4'096'000.0 / std::exp(dense.cap_offset / dense.a)),
            6'292'300u);
  // 512'000 bytes are 4'096'000 bits, and exp(cap_offset / a) is about 0.651 bits per pixel for
  // dense and 0.487 for sparse.
  EXPECT_EQ(static_cast<std::uint64_t>(4'096'000.0 / std::exp(sparse.cap_offset / sparse.a)),
            8'411'441u);
}

// The standard tier's planned size and the quality it then starts from.
TEST(PlanSize, StandardWorkedExamples) {
  // Resized sizes land near 8.41 million pixels with the aspect ratio kept, for example 3552 ×
  // 2368 = 8,411,136. 3648 × 2432 = 8,871,936 is below the resize threshold and keeps its size,
  // but it is above 8,696,085 pixels, so it starts at 77.
  const struct {
    std::uint32_t w, h;
    Size planned;
    std::uint8_t quality;
  } cases[] = {
      {6000, 4000, {3552, 2368}, 78}, {4000, 6000, {2368, 3552}, 78},
      {8256, 5504, {3552, 2368}, 78}, {4000, 3000, {3349, 2512}, 78},
      {3000, 3000, {2900, 2900}, 78}, {12000, 2000, {7104, 1184}, 78},
      {3648, 2432, {3648, 2432}, 77}, {3600, 2400, {3600, 2400}, 78},
      {3000, 2000, {3000, 2000}, 78}, {2990, 2990, {2900, 2900}, 78},
      {2989, 2991, {2899, 2901}, 78},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
    const Size got = plan_size(kStandard, c.w, c.h);
    EXPECT_EQ(got, c.planned);
    const std::uint64_t pixels = std::uint64_t{got.width} * got.height;
    EXPECT_EQ(predict_quality(kStandard, 512'000, pixels), c.quality);
  }
}

TEST(PlanSize, ResizesFromExactlyTheThresholdPixelCount) {
  // 8,939,782 = 2 x 4,469,891 and 8,939,783 is prime: a single row of each is enough.
  EXPECT_EQ(plan_size(kStandard, 4'469'891, 2), (Size{4'469'891, 2}));
  // At exactly 8,939,783 pixels the image shrinks, so the threshold includes that count; the scale
  // of about √(8.41M / 8.94M) ≈ 0.97 is what leaves the height at 1.
  const Size resized = plan_size(kStandard, 8'939'783, 1);
  EXPECT_NE(resized, (Size{8'939'783, 1}));
  EXPECT_EQ(resized.height, 1u);  // 0.97 rounds to 1
  EXPECT_LT(resized.width, 8'939'783u);
}

TEST(PlanSize, ZeroSidesAndOtherTiers) {
  for (QualityTier tier : kAll) {
    // A zero side becomes 1 and the other side is kept, as the high tier's 0 × 5000 case shows.
    EXPECT_EQ(plan_size(tier, 0, 0), (Size{1, 1})) << tier_id(tier);
  }
  EXPECT_EQ(plan_size(kHigh, 0, 5000), (Size{1, 5000}));
  for (QualityTier tier : {kHigh, kMaximum, kOriginal}) {
    EXPECT_EQ(plan_size(tier, 2990, 2990), (Size{2990, 2990}));
    EXPECT_EQ(plan_size(tier, 8256, 5504), (Size{8256, 5504}));
  }
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // The product of two maximal sides needs 64 bits; the planned result still stays square and at
  // least 2 wide.
  const Size huge = plan_size(kStandard, kMax, kMax);
  EXPECT_GE(huge.width, 2u);
  EXPECT_EQ(huge.width, huge.height);
}

TEST(PredictQuality, OtherTiersWorkedExamples) {
  const struct {
    QualityTier tier;
    std::uint64_t budget, w, h;
    std::uint8_t quality;
  } cases[] = {
      {kHigh, 2'464'153, 6000, 4000, 81},    {kHigh, 2'464'153, 8256, 5504, 76},
      {kHigh, 2'464'153, 4000, 3000, 88},    {kMaximum, 9'961'472, 6000, 4000, 96},
      {kMaximum, 9'961'472, 8256, 5504, 93},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(predict_quality(c.tier, c.budget, c.w * c.h), c.quality)
        << tier_id(c.tier) << ' ' << c.w << " x " << c.h;
  }
}

// A zero budget gives quality_low and zero pixels give quality_cap. Zero of both gives the cap, so
// zero pixels take precedence.
TEST(PredictQuality, BoundsAndDegenerateInputs) {
  const struct {
    QualityTier tier;
    std::uint8_t at_zero_budget, at_zero_pixels;
  } cases[] = {{kStandard, 66, 78}, {kHigh, 62, 88}, {kMaximum, 82, 96}, {kOriginal, 100, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(tier_id(c.tier)));
    EXPECT_EQ(predict_quality(c.tier, 0, 24'000'000), c.at_zero_budget);
    EXPECT_EQ(predict_quality(c.tier, 512'000, 0), c.at_zero_pixels);
    EXPECT_EQ(predict_quality(c.tier, 0, 0), c.at_zero_pixels);
    // A huge budget for one pixel is capped.
    EXPECT_EQ(predict_quality(c.tier, std::numeric_limits<std::uint64_t>::max(), 1),
              c.at_zero_pixels);
  }
  for (std::uint64_t budget : {0ull, 1ull, 512'000ull, 1ull << 40}) {
    EXPECT_EQ(predict_quality(kOriginal, budget, 24'000'000), 100);
  }
}

// 8,696,085 is the last pixel count at which the standard budget still predicts the cap of 78.
TEST(PredictQuality, StandardDropsBelowTheCapOnlyFromTheKnownPixelCount) {
  EXPECT_EQ(predict_quality(kStandard, 512'000, 8'696'085), 78);
  EXPECT_EQ(predict_quality(kStandard, 512'000, 8'696'086), 77);
}

// Negative inputs, NaN and values below 1.5 all give 1; anything beyond the largest uint32 is
// clamped to it.
TEST(RoundSide, HalfAwayFromZeroClampedAtLeastOne) {
  const struct {
    double in;
    std::uint32_t out;
  } cases[] = {
      {0.0, 1},
      {0.4, 1},
      {1.49, 1},
      {1.5, 2},
      {2.5, 3},
      {3429.5, 3430},
      {-7.0, 1},
      {1e300, 4'294'967'295u},
      {4'294'967'295.4, 4'294'967'295u},
      {std::numeric_limits<double>::quiet_NaN(), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(round_side(c.in), c.out) << c.in;
}

// The size loop's worked example: 6000 x 4000 at standard, planned 3552 x 2368.
TEST(SizeLoop, WorkedExample) {
  const std::uint64_t pixels = 3552ull * 2368ull;
  // 4'096'000 bits over 8,411,136 pixels is about 0.487 bits per pixel, below 0.8, so k is the
  // sparse regime's 0.056.
  const double k = step_constant(kStandard, pixels);
  EXPECT_EQ(k, 0.056);
  // Sizes of 700'000, then 630'000, then 640'000 bytes against the 512'000 budget step the quality
  // 78 → 72 → 68 → 64, and 64 is then raised to quality_low.
  EXPECT_EQ(next_quality(kStandard, 78, 700'000, k), 72);
  EXPECT_EQ(next_quality(kStandard, 72, 630'000, k), 68);
  EXPECT_EQ(next_quality(kStandard, 68, 640'000, k), 66);  // 64 raised to quality_low
  // The width before rounding is 3429.5, the value that the round_side test case turns into 3430.
  EXPECT_EQ(final_shrink_box(kStandard, {3552, 2368}, 620'000), (Size{3430, 2287}));
  // At quality_low the step is not below the quality, so the loop ends and the shrink follows.
  EXPECT_EQ(next_quality(kStandard, 66, 700'000, k), 66);
  EXPECT_EQ(final_shrink_box(kStandard, {3552, 2368}, 700'000), (Size{3228, 2152}));
}

TEST(SizeLoop, StepConstantFollowsTheRegimeAndStepsStayClamped) {
  // 2'464'153 bytes × 8 over 24 million pixels is 0.8214 bits per pixel, in the dense regime; over
  // 45.4 million pixels it is 0.4338, in the sparse one. Zero pixels count as dense.
  EXPECT_EQ(step_constant(kHigh, 6000ull * 4000ull), 0.0673);  // 0.8214 bits per pixel
  EXPECT_EQ(step_constant(kHigh, 8256ull * 5504ull), 0.056);   // 0.4338
  EXPECT_EQ(step_constant(kStandard, 0), 0.0673);
  // Far below the budget the step would rise; it is clamped to quality_high, never beyond.
  EXPECT_EQ(next_quality(kHigh, 80, 1, 0.0673), 94);
  // A size far over the budget is clamped to quality_low, here 82.
  EXPECT_EQ(next_quality(kMaximum, 96, 1ull << 40, 0.056), 82);
  EXPECT_EQ(next_quality(kStandard, 78, 0, 0.056), 88);
}

}  // namespace
}  // namespace kestrune::quality
