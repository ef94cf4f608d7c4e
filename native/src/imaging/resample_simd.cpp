// Built once per x86-64 level (SSE4, AVX2, AVX-512 and a portable fallback); the dispatcher picks
// the best one the processor offers on first use. Compiled at -O2 (see native/cmake/imaging.cmake).
#include "imaging/resample_simd.h"

#undef HWY_TARGET_INCLUDE
// Names this same file, so that foreach_target.h includes it again once for each enabled target,
// each time with a different HWY_NAMESPACE; the path must stay equal to this file's include path.
#define HWY_TARGET_INCLUDE "imaging/resample_simd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

// Everything up to HWY_AFTER_NAMESPACE is compiled with the instruction set of the current target,
// so intrinsics of that target may be used in between.
HWY_BEFORE_NAMESPACE();
namespace kestrune::codec::kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Eight independent accumulators per step hide the latency of the multiply-add chains.
template <typename LoadRow>
HWY_INLINE void VerticalLoop(const float* weights, int taps, float* out, std::size_t count,
                             LoadRow load) {
  // Vectors of the target's native width: n is 1 for the scalar build, 4 on SSE4, 8 on AVX2 and 16
  // on AVX-512.
  const hn::ScalableTag<float> d;
  const std::size_t n = hn::Lanes(d);
  // There is no tail loop, so count must be a multiple of 8 × n and each row must hold that many
  // samples. kPad = 128 satisfies every target; on AVX-512, for example, one step covers 8 × 16 =
  // 128 columns.
  for (std::size_t i = 0; i < count; i += 8 * n) {
    auto a0 = hn::Zero(d), a1 = hn::Zero(d), a2 = hn::Zero(d), a3 = hn::Zero(d);
    auto a4 = hn::Zero(d), a5 = hn::Zero(d), a6 = hn::Zero(d), a7 = hn::Zero(d);
    // With taps of zero the accumulators stay zero and zeros are stored.
    for (int t = 0; t < taps; ++t) {
      // One weight per tap serves every column, so it is broadcast once and reused by all eight
      // multiply-adds.
      const auto w = hn::Set(d, weights[t]);
      a0 = hn::MulAdd(w, load(t, i), a0);
      a1 = hn::MulAdd(w, load(t, i + n), a1);
      a2 = hn::MulAdd(w, load(t, i + 2 * n), a2);
      a3 = hn::MulAdd(w, load(t, i + 3 * n), a3);
      a4 = hn::MulAdd(w, load(t, i + 4 * n), a4);
      a5 = hn::MulAdd(w, load(t, i + 5 * n), a5);
      a6 = hn::MulAdd(w, load(t, i + 6 * n), a6);
      a7 = hn::MulAdd(w, load(t, i + 7 * n), a7);
    }
    // Unaligned stores, so out needs no particular alignment.
    hn::StoreU(a0, d, out + i);
    hn::StoreU(a1, d, out + i + n);
    hn::StoreU(a2, d, out + i + 2 * n);
    hn::StoreU(a3, d, out + i + 3 * n);
    hn::StoreU(a4, d, out + i + 4 * n);
    hn::StoreU(a5, d, out + i + 5 * n);
    hn::StoreU(a6, d, out + i + 6 * n);
    hn::StoreU(a7, d, out + i + 7 * n);
  }
}

void VerticalSum(const float* const* rows, const float* weights, int taps, float* out,
                 std::size_t count) {
  const hn::ScalableTag<float> d;
  VerticalLoop(weights, taps, out, count,
               [&](int t, std::size_t i) { return hn::LoadU(d, rows[t] + i); });
}

// 8-bit rows are converted as they are read: four times less to hold in cache than floats.
void VerticalSumU8(const std::uint8_t* const* rows, const float* weights, int taps, float* out,
                   std::size_t count) {
  const hn::ScalableTag<float> d;
  // Rebind keeps the lane count of d: n bytes are loaded, widened to n int32 and converted to n
  // floats, so the 8-bit loads step through the row exactly like the float path.
  const hn::Rebind<std::int32_t, decltype(d)> di;
  const hn::Rebind<std::uint8_t, decltype(d)> d8;
  VerticalLoop(weights, taps, out, count, [&](int t, std::size_t i) {
    return hn::ConvertTo(d, hn::PromoteTo(di, hn::LoadU(d8, rows[t] + i)));
  });
}

#if HWY_TARGET == HWY_SCALAR
// The scalar build ignores `grouped` and writes exactly `bands` floats per pixel, so it never
// writes past the last pixel.
void HorizontalSum(const float* in, const std::int32_t* start, const float* weights, const float*,
                   int taps, std::size_t out_width, std::size_t bands, float* out) {
  for (std::size_t x = 0; x < out_width; ++x) {
    // start[x] counts pixels, not floats: it is the input pixel of tap 0 of output x, scaled by
    // bands to reach its first sample.
    const float* p = in + static_cast<std::size_t>(start[x]) * bands;
    const float* w = weights + x * static_cast<std::size_t>(taps);
    for (std::size_t c = 0; c < bands; ++c) {
      float a = 0.0F;
      for (int t = 0; t < taps; ++t) a += w[t] * p[static_cast<std::size_t>(t) * bands + c];
      out[x * bands + c] = a;
    }
  }
}
#else
// Eight outputs at a time; their eight weights of one tap come in two loads and are spread
// across lanes in registers, which halves the loads of the inner loop.
void HorizontalSum(const float* in, const std::int32_t* start, const float* weights,
                   const float* grouped, int taps, std::size_t out_width, std::size_t bands,
                   float* out) {
  // Always 4 lanes, whatever `bands` is. Each load and store moves one pixel plus 4 − bands floats
  // of the next, and the 4 spare floats after the last pixel of `in` and `out` absorb that
  // overshoot.
  const hn::FixedTag<float, 4> d;
  constexpr std::size_t kGroup = 8;
  const auto stride = static_cast<std::size_t>(taps);
  std::size_t x = 0;
  for (; x + kGroup <= out_width; x += kGroup) {
    const float* p0 = in + static_cast<std::size_t>(start[x]) * bands;
    const float* p1 = in + static_cast<std::size_t>(start[x + 1]) * bands;
    const float* p2 = in + static_cast<std::size_t>(start[x + 2]) * bands;
    const float* p3 = in + static_cast<std::size_t>(start[x + 3]) * bands;
    const float* p4 = in + static_cast<std::size_t>(start[x + 4]) * bands;
    const float* p5 = in + static_cast<std::size_t>(start[x + 5]) * bands;
    const float* p6 = in + static_cast<std::size_t>(start[x + 6]) * bands;
    const float* p7 = in + static_cast<std::size_t>(start[x + 7]) * bands;
    // x is a multiple of 8 here, so the group's block starts at x × taps. Within it, each tap
    // takes 8 consecutive floats, and the weight of output x + k at tap t is w[t × 8 + k].
    const float* w = grouped + x * stride;
    auto a0 = hn::Zero(d), a1 = hn::Zero(d), a2 = hn::Zero(d), a3 = hn::Zero(d);
    auto a4 = hn::Zero(d), a5 = hn::Zero(d), a6 = hn::Zero(d), a7 = hn::Zero(d);
    for (std::size_t t = 0; t < stride; ++t, w += kGroup) {
      const std::size_t o = t * bands;
      const auto lo = hn::LoadU(d, w);
      const auto hi = hn::LoadU(d, w + 4);
      // Broadcast<k> copies lane k to every lane: lo carries the weights of outputs x..x+3 and hi
      // those of x+4..x+7.
      a0 = hn::MulAdd(hn::Broadcast<0>(lo), hn::LoadU(d, p0 + o), a0);
      a1 = hn::MulAdd(hn::Broadcast<1>(lo), hn::LoadU(d, p1 + o), a1);
      a2 = hn::MulAdd(hn::Broadcast<2>(lo), hn::LoadU(d, p2 + o), a2);
      a3 = hn::MulAdd(hn::Broadcast<3>(lo), hn::LoadU(d, p3 + o), a3);
      a4 = hn::MulAdd(hn::Broadcast<0>(hi), hn::LoadU(d, p4 + o), a4);
      a5 = hn::MulAdd(hn::Broadcast<1>(hi), hn::LoadU(d, p5 + o), a5);
      a6 = hn::MulAdd(hn::Broadcast<2>(hi), hn::LoadU(d, p6 + o), a6);
      a7 = hn::MulAdd(hn::Broadcast<3>(hi), hn::LoadU(d, p7 + o), a7);
    }
    // The stores must stay in order of x. With bands = 3, the store for x writes out[3x..3x+3],
    // and its fourth lane lands on band 0 of pixel x + 1, which the next store then rewrites with
    // the right value.
    hn::StoreU(a0, d, out + x * bands);
    hn::StoreU(a1, d, out + (x + 1) * bands);
    hn::StoreU(a2, d, out + (x + 2) * bands);
    hn::StoreU(a3, d, out + (x + 3) * bands);
    hn::StoreU(a4, d, out + (x + 4) * bands);
    hn::StoreU(a5, d, out + (x + 5) * bands);
    hn::StoreU(a6, d, out + (x + 6) * bands);
    hn::StoreU(a7, d, out + (x + 7) * bands);
  }
  // Fewer than 8 outputs remain. They read their weights from `weights` at stride taps, one output
  // at a time.
  for (; x < out_width; ++x) {
    const float* p = in + static_cast<std::size_t>(start[x]) * bands;
    const float* w = weights + x * stride;
    auto a = hn::Zero(d);
    for (std::size_t t = 0; t < stride; ++t) {
      a = hn::MulAdd(hn::Set(d, w[t]), hn::LoadU(d, p + t * bands), a);
    }
    hn::StoreU(a, d, out + x * bands);
  }
}
#endif

#if HWY_TARGET <= HWY_AVX2
// Block b of a vector holds tap t + b of one output: the pixel at (start + t + b) × bands, put
// in place by one lane permutation of a single load, times that tap's weight spread over the
// block. Eight outputs at a time for independent chains; the blocks are added at the end.
void HorizontalSumBlocked(const float* in, const std::int32_t* start, const float* weights,
                          const float*, const float* blocked, const float* padded, int taps,
                          int taps4, std::size_t out_width, std::size_t bands, float* out) {
  // d spans several 128-bit blocks here, 2 on AVX2 and 4 on AVX-512, while d4 is a single block,
  // the shape of one output pixel.
  const hn::ScalableTag<float> d;
  const hn::FixedTag<float, 4> d4;
  constexpr std::size_t n = hn::MaxLanes(d);  // fixed on these targets
  constexpr std::size_t step = n / 4;         // taps per vector
  HWY_ALIGN std::int32_t place[16];
  // Lane i takes the sample of band i % 4 of the pixel i / 4 places after p. For example, with
  // bands = 3 on AVX2 the table is {0,1,2,3, 3,4,5,6}, so block 1 starts at the pixel of the next
  // tap.
  for (std::size_t i = 0; i < n; ++i) place[i] = static_cast<std::int32_t>(i / 4 * bands + i % 4);
  const auto spread = hn::SetTableIndices(d, place);
  // Folds all blocks into one 128-bit vector, so lane c becomes the sum over taps of band c.
  // AVX-512 first adds its two 256-bit halves.
  auto quad = [&](decltype(hn::Zero(d)) v) {
#if HWY_TARGET <= HWY_AVX3
    const hn::Half<decltype(d)> dh;
    const auto h = hn::Add(hn::LowerHalf(dh, v), hn::UpperHalf(dh, v));
    return hn::Add(hn::LowerHalf(d4, h), hn::UpperHalf(d4, h));
#else
    return hn::Add(hn::LowerHalf(d4, v), hn::UpperHalf(d4, v));
#endif
  };
  // One unaligned load of n floats from p, then one permutation. Up to 16 floats past the last
  // window are read, which the header requires to be finite.
  auto pixels = [&](const float* p) { return hn::TableLookupLanes(hn::LoadU(d, p), spread); };
  // taps4 is the tap count rounded up to a multiple of 4, with zero weights past each window. The
  // round loop below steps by 4 and would read past the end if taps4 were not a multiple of 4.
  const auto stride4 = static_cast<std::size_t>(taps4);
  constexpr std::size_t kGroup = 8;
  std::size_t x = 0;
  for (; x + kGroup <= out_width; x += kGroup) {
    const float* p0 = in + static_cast<std::size_t>(start[x]) * bands;
    const float* p1 = in + static_cast<std::size_t>(start[x + 1]) * bands;
    const float* p2 = in + static_cast<std::size_t>(start[x + 2]) * bands;
    const float* p3 = in + static_cast<std::size_t>(start[x + 3]) * bands;
    const float* p4 = in + static_cast<std::size_t>(start[x + 4]) * bands;
    const float* p5 = in + static_cast<std::size_t>(start[x + 5]) * bands;
    const float* p6 = in + static_cast<std::size_t>(start[x + 6]) * bands;
    const float* p7 = in + static_cast<std::size_t>(start[x + 7]) * bands;
    // Each round of 4 taps uses 32 floats. The first 16 hold, tap by tap, the weights of outputs
    // 0–3 (float 4·b + k is tap t4 + b of output k), and the next 16 those of outputs 4–7.
    const float* w = blocked + x * stride4;
    auto a0 = hn::Zero(d), a1 = hn::Zero(d), a2 = hn::Zero(d), a3 = hn::Zero(d);
    auto a4 = hn::Zero(d), a5 = hn::Zero(d), a6 = hn::Zero(d), a7 = hn::Zero(d);
    // Four taps per round; `step` is a constant of the target, so the inner loop unrolls.
    for (std::size_t t4 = 0; t4 < stride4; t4 += 4, w += 32) {
      // On AVX2, step is 2, so b is 0 and 2, and each load covers two taps. On AVX-512, step is 4,
      // so b is 0 only, and one load covers all four taps.
      for (std::size_t b = 0; b < 4; b += step) {
        // Float offset of the pixel of tap t4 + b. The pixels lambda places tap t4 + b + j in
        // block j.
        const std::size_t o = (t4 + b) * bands;
        const auto lo = hn::LoadU(d, w + b * 4);
        const auto hi = hn::LoadU(d, w + 16 + b * 4);
        a0 = hn::MulAdd(hn::Broadcast<0>(lo), pixels(p0 + o), a0);
        a1 = hn::MulAdd(hn::Broadcast<1>(lo), pixels(p1 + o), a1);
        a2 = hn::MulAdd(hn::Broadcast<2>(lo), pixels(p2 + o), a2);
        a3 = hn::MulAdd(hn::Broadcast<3>(lo), pixels(p3 + o), a3);
        a4 = hn::MulAdd(hn::Broadcast<0>(hi), pixels(p4 + o), a4);
        a5 = hn::MulAdd(hn::Broadcast<1>(hi), pixels(p5 + o), a5);
        a6 = hn::MulAdd(hn::Broadcast<2>(hi), pixels(p6 + o), a6);
        a7 = hn::MulAdd(hn::Broadcast<3>(hi), pixels(p7 + o), a7);
      }
    }
    // In order of x: each store's fourth lane is overwritten by the next pixel's.
    hn::StoreU(quad(a0), d4, out + x * bands);
    hn::StoreU(quad(a1), d4, out + (x + 1) * bands);
    hn::StoreU(quad(a2), d4, out + (x + 2) * bands);
    hn::StoreU(quad(a3), d4, out + (x + 3) * bands);
    hn::StoreU(quad(a4), d4, out + (x + 4) * bands);
    hn::StoreU(quad(a5), d4, out + (x + 5) * bands);
    hn::StoreU(quad(a6), d4, out + (x + 6) * bands);
    hn::StoreU(quad(a7), d4, out + (x + 7) * bands);
  }
  // With `padded`, this loop finishes every remaining output, so the tap-by-tap loop further down
  // runs only when `padded` is null.
  if (padded != nullptr) {
    // As one output of the RGBX filter: `step` taps per vector, one per block, added up last.
    HWY_ALIGN static constexpr std::int32_t kSpread[16] = {0, 0, 0, 0, 1, 1, 1, 1,
                                                           2, 2, 2, 2, 3, 3, 3, 3};
    // The 128-bit load repeats the four weights wx[t..t+3] in every block, and the table gives
    // block j weight wx[t + j], the tap whose pixel pixels() puts there. Only the first n indices
    // apply, so AVX2 uses blocks 0 and 1.
    const auto weight_spread = hn::SetTableIndices(d, kSpread);
    for (; x < out_width; ++x) {
      const float* p = in + static_cast<std::size_t>(start[x]) * bands;
      // `padded` holds one row of taps4 weights per output, so wx starts at x × taps4.
      const float* wx = padded + x * stride4;
      auto a = hn::Zero(d);
      for (std::size_t t = 0; t < stride4; t += step) {
        a = hn::MulAdd(hn::TableLookupLanes(hn::LoadDup128(d, wx + t), weight_spread),
                       pixels(p + t * bands), a);
      }
      hn::StoreU(quad(a), d4, out + x * bands);
    }
  }
  // Weights at stride taps and one tap per 4-lane vector: the same sum and order as the tail of
  // HorizontalSum.
  const auto stride = static_cast<std::size_t>(taps);
  for (; x < out_width; ++x) {
    const float* p = in + static_cast<std::size_t>(start[x]) * bands;
    const float* wx = weights + x * stride;
    auto a = hn::Zero(d4);
    for (std::size_t t = 0; t < stride; ++t) {
      a = hn::MulAdd(hn::Set(d4, wx[t]), hn::LoadU(d4, p + t * bands), a);
    }
    hn::StoreU(a, d4, out + x * bands);
  }
}
#else
// SSE4 and scalar builds have single-block vectors, so they ignore `blocked`, `padded` and taps4
// and use the grouped kernel.
void HorizontalSumBlocked(const float* in, const std::int32_t* start, const float* weights,
                          const float* grouped, const float*, const float*, int taps, int,
                          std::size_t out_width, std::size_t bands, float* out) {
  HorizontalSum(in, start, weights, grouped, taps, out_width, bands, out);
}
#endif

#if HWY_TARGET <= HWY_AVX2
// A vector holds n / 4 pixels, that is n / 4 taps of one output: lane i takes the weight of
// tap i / 4 (spread from one 128-bit load); the partial sums of the four lanes of each pixel are
// added at the end. Four outputs at a time for independent chains.
void HorizontalSumRgbx(const float* in, const std::int32_t* start, const float* weights, int taps4,
                       std::size_t out_width, float* out) {
  const hn::ScalableTag<float> d;
  const hn::FixedTag<float, 4> d4;
  const std::size_t n = hn::Lanes(d);
  // Pixels per vector, and so taps per vector: 2 on AVX2 and 4 on AVX-512. stride must be a
  // multiple of step, which holds because taps4 is a multiple of 4.
  const std::size_t step = n / 4;
  HWY_ALIGN static constexpr std::int32_t kSpread[16] = {0, 0, 0, 0, 1, 1, 1, 1,
                                                         2, 2, 2, 2, 3, 3, 3, 3};
  // As in the blocked kernel: after LoadDup128, block j gets the weight of tap t + j. The load
  // reads four weights even when step is 2.
  const auto spread = hn::SetTableIndices(d, kSpread);
  const auto stride = static_cast<std::size_t>(taps4);
  auto quad = [&](decltype(hn::Zero(d)) v) {
#if HWY_TARGET <= HWY_AVX3
    const hn::Half<decltype(d)> dh;
    const auto h = hn::Add(hn::LowerHalf(dh, v), hn::UpperHalf(dh, v));
    return hn::Add(hn::LowerHalf(d4, h), hn::UpperHalf(d4, h));
#else
    return hn::Add(hn::LowerHalf(d4, v), hn::UpperHalf(d4, v));
#endif
  };
  std::size_t x = 0;
  for (; x + 4 <= out_width; x += 4) {
    const float* p0 = in + static_cast<std::size_t>(start[x]) * 4;
    const float* p1 = in + static_cast<std::size_t>(start[x + 1]) * 4;
    const float* p2 = in + static_cast<std::size_t>(start[x + 2]) * 4;
    const float* p3 = in + static_cast<std::size_t>(start[x + 3]) * 4;
    // The four outputs' weight rows are consecutive, each taps4 floats long, so output x + k
    // starts at w0 + k × stride.
    const float* w0 = weights + x * stride;
    auto a0 = hn::Zero(d), a1 = hn::Zero(d), a2 = hn::Zero(d), a3 = hn::Zero(d);
    // With bands fixed at 4, p + t × 4 is the pixel of tap t, and one load brings step consecutive
    // taps whose blocks line up with the spread weights.
    for (std::size_t t = 0; t < stride; t += step) {
      a0 = hn::MulAdd(hn::TableLookupLanes(hn::LoadDup128(d, w0 + t), spread),
                      hn::LoadU(d, p0 + t * 4), a0);
      a1 = hn::MulAdd(hn::TableLookupLanes(hn::LoadDup128(d, w0 + stride + t), spread),
                      hn::LoadU(d, p1 + t * 4), a1);
      a2 = hn::MulAdd(hn::TableLookupLanes(hn::LoadDup128(d, w0 + 2 * stride + t), spread),
                      hn::LoadU(d, p2 + t * 4), a2);
      a3 = hn::MulAdd(hn::TableLookupLanes(hn::LoadDup128(d, w0 + 3 * stride + t), spread),
                      hn::LoadU(d, p3 + t * 4), a3);
    }
    hn::StoreU(quad(a0), d4, out + x * 4);
    hn::StoreU(quad(a1), d4, out + (x + 1) * 4);
    hn::StoreU(quad(a2), d4, out + (x + 2) * 4);
    hn::StoreU(quad(a3), d4, out + (x + 3) * 4);
  }
  // Fewer than 4 outputs remain; the same sum is taken one output at a time.
  for (; x < out_width; ++x) {
    const float* p = in + static_cast<std::size_t>(start[x]) * 4;
    const float* w = weights + x * stride;
    auto a = hn::Zero(d);
    for (std::size_t t = 0; t < stride; t += step) {
      a = hn::MulAdd(hn::TableLookupLanes(hn::LoadDup128(d, w + t), spread),
                     hn::LoadU(d, p + t * 4), a);
    }
    hn::StoreU(quad(a), d4, out + x * 4);
  }
}
#elif HWY_TARGET == HWY_SCALAR
// Sums tap by tap for each band; weights past the window are zero, so running to taps4 leaves the
// result unchanged.
void HorizontalSumRgbx(const float* in, const std::int32_t* start, const float* weights, int taps4,
                       std::size_t out_width, float* out) {
  for (std::size_t x = 0; x < out_width; ++x) {
    const float* p = in + static_cast<std::size_t>(start[x]) * 4;
    const float* w = weights + x * static_cast<std::size_t>(taps4);
    float a[4] = {0.0F, 0.0F, 0.0F, 0.0F};
    for (int t = 0; t < taps4; ++t)
      for (int c = 0; c < 4; ++c) a[c] += w[t] * p[t * 4 + c];
    for (int c = 0; c < 4; ++c) out[x * 4 + c] = a[c];
  }
}
#else
// 128-bit vectors: one pixel, one tap per vector, four outputs at a time.
void HorizontalSumRgbx(const float* in, const std::int32_t* start, const float* weights, int taps4,
                       std::size_t out_width, float* out) {
  // One 4-float vector is exactly one RGBX pixel, so loads and stores never cover a neighbouring
  // pixel.
  const hn::FixedTag<float, 4> d;
  const auto stride = static_cast<std::size_t>(taps4);
  std::size_t x = 0;
  for (; x + 4 <= out_width; x += 4) {
    const float* p0 = in + static_cast<std::size_t>(start[x]) * 4;
    const float* p1 = in + static_cast<std::size_t>(start[x + 1]) * 4;
    const float* p2 = in + static_cast<std::size_t>(start[x + 2]) * 4;
    const float* p3 = in + static_cast<std::size_t>(start[x + 3]) * 4;
    const float* w = weights + x * stride;
    auto a0 = hn::Zero(d), a1 = hn::Zero(d), a2 = hn::Zero(d), a3 = hn::Zero(d);
    for (std::size_t t = 0; t < stride; ++t) {
      a0 = hn::MulAdd(hn::Set(d, w[t]), hn::LoadU(d, p0 + t * 4), a0);
      a1 = hn::MulAdd(hn::Set(d, w[stride + t]), hn::LoadU(d, p1 + t * 4), a1);
      a2 = hn::MulAdd(hn::Set(d, w[2 * stride + t]), hn::LoadU(d, p2 + t * 4), a2);
      a3 = hn::MulAdd(hn::Set(d, w[3 * stride + t]), hn::LoadU(d, p3 + t * 4), a3);
    }
    hn::StoreU(a0, d, out + x * 4);
    hn::StoreU(a1, d, out + (x + 1) * 4);
    hn::StoreU(a2, d, out + (x + 2) * 4);
    hn::StoreU(a3, d, out + (x + 3) * 4);
  }
  for (; x < out_width; ++x) {
    const float* p = in + static_cast<std::size_t>(start[x]) * 4;
    const float* w = weights + x * stride;
    auto a = hn::Zero(d);
    for (std::size_t t = 0; t < stride; ++t) {
      a = hn::MulAdd(hn::Set(d, w[t]), hn::LoadU(d, p + t * 4), a);
    }
    hn::StoreU(a, d, out + x * 4);
  }
}
#endif

void RgbxToRgb(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels) {
  const hn::ScalableTag<std::uint8_t> d;
  const std::size_t n = hn::Lanes(d);
  std::size_t i = 0;
  // Each step reads 4n bytes, split by band into r, g, b and x, and writes 3n bytes of r, g and b
  // interleaved. The fourth band is dropped.
  for (; i + n <= pixels; i += n) {
    hn::Vec<decltype(d)> r, g, b, x;
    hn::LoadInterleaved4(d, in + i * 4, r, g, b, x);
    hn::StoreInterleaved3(r, g, b, d, out + i * 3);
  }
  // Fewer than n pixels remain, and they are copied byte by byte.
  for (; i < pixels; ++i) {
    out[i * 3] = in[i * 4];
    out[i * 3 + 1] = in[i * 4 + 1];
    out[i * 3 + 2] = in[i * 4 + 2];
  }
}

void U8ToFloat(const std::uint8_t* in, float* out, std::size_t count) {
  const hn::ScalableTag<float> df;
  const hn::Rebind<std::int32_t, decltype(df)> di;
  const hn::Rebind<std::uint8_t, decltype(df)> d8;
  const std::size_t n = hn::Lanes(df);
  std::size_t i = 0;
  // As in VerticalSumU8, n bytes become n floats per step. The scalar tail handles counts that are
  // not a multiple of n.
  for (; i + n <= count; i += n) {
    hn::StoreU(hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(d8, in + i))), df, out + i);
  }
  for (; i < count; ++i) out[i] = static_cast<float>(in[i]);
}

void FloatToU8(const float* in, std::uint8_t* out, std::size_t count) {
  const hn::ScalableTag<float> df;
  const hn::Rebind<std::int32_t, decltype(df)> di;
  const hn::Rebind<std::uint8_t, decltype(df)> d8;
  const std::size_t n = hn::Lanes(df);
  // Clamp bounds and the rounding offset, built once outside the loop.
  const auto lo = hn::Zero(df);
  const auto hi = hn::Set(df, 255.0F);
  const auto half = hn::Set(df, 0.5F);
  std::size_t i = 0;
  for (; i + n <= count; i += n) {
    // Clamped to 0..255 and then offset by 0.5. Because ConvertTo truncates toward zero, the
    // offset rounds halves up: 127.5 becomes 128.0 and then 128, 254.4 becomes 254.9 and then 254,
    // and −3 clamps to 0.
    const auto v = hn::Add(hn::Min(hn::Max(hn::LoadU(df, in + i), lo), hi), half);
    // The value is already within 0..255, so narrowing int32 to uint8 loses nothing.
    hn::StoreU(hn::DemoteTo(d8, hn::ConvertTo(di, v)), d8, out + i);
  }
  for (; i < count; ++i) {
    const float v = in[i] < 0.0F ? 0.0F : (in[i] > 255.0F ? 255.0F : in[i]);
    // The same rounding as the vector loop above for the non-negative, clamped v.
    out[i] = static_cast<std::uint8_t>(v + 0.5F);  // NOLINT(bugprone-incorrect-roundings)
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace kestrune::codec::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace kestrune::codec::kernels {

// Each kernel must be exported here to get a table of per-target entry points, which the
// HWY_DYNAMIC_DISPATCH wrappers below index.
HWY_EXPORT(VerticalSum);
HWY_EXPORT(VerticalSumU8);
HWY_EXPORT(HorizontalSum);
HWY_EXPORT(HorizontalSumBlocked);
HWY_EXPORT(U8ToFloat);
HWY_EXPORT(HorizontalSumRgbx);
HWY_EXPORT(RgbxToRgb);
HWY_EXPORT(FloatToU8);

// These wrappers are the only entry points the header declares. Each one forwards its arguments
// unchanged to the version for the current processor.
void vertical_sum(const float* const* rows, const float* weights, int taps, float* out,
                  std::size_t count) {
  HWY_DYNAMIC_DISPATCH(VerticalSum)(rows, weights, taps, out, count);
}

void vertical_sum_u8(const std::uint8_t* const* rows, const float* weights, int taps, float* out,
                     std::size_t count) {
  HWY_DYNAMIC_DISPATCH(VerticalSumU8)(rows, weights, taps, out, count);
}

void horizontal_sum(const float* in, const std::int32_t* start, const float* weights,
                    const float* grouped, int taps, std::size_t out_width, std::size_t bands,
                    float* out) {
  HWY_DYNAMIC_DISPATCH(HorizontalSum)(in, start, weights, grouped, taps, out_width, bands, out);
}

void horizontal_sum_blocked(const float* in, const std::int32_t* start, const float* weights,
                            const float* grouped, const float* blocked, const float* padded,
                            int taps, int taps4, std::size_t out_width, std::size_t bands,
                            float* out) {
  HWY_DYNAMIC_DISPATCH(HorizontalSumBlocked)
  (in, start, weights, grouped, blocked, padded, taps, taps4, out_width, bands, out);
}

void horizontal_sum_rgbx(const float* in, const std::int32_t* start, const float* weights,
                         int taps4, std::size_t out_width, float* out) {
  HWY_DYNAMIC_DISPATCH(HorizontalSumRgbx)(in, start, weights, taps4, out_width, out);
}

void rgbx_to_rgb(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels) {
  HWY_DYNAMIC_DISPATCH(RgbxToRgb)(in, out, pixels);
}

void u8_to_float(const std::uint8_t* in, float* out, std::size_t count) {
  HWY_DYNAMIC_DISPATCH(U8ToFloat)(in, out, count);
}

void float_to_u8(const float* in, std::uint8_t* out, std::size_t count) {
  HWY_DYNAMIC_DISPATCH(FloatToU8)(in, out, count);
}

}  // namespace kestrune::codec::kernels
#endif  // HWY_ONCE
