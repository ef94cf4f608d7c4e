// Built once per x86-64 level (SSE4, AVX2, AVX-512 and a portable fallback); the dispatcher picks
// the best one the processor offers on first use. Compiled at -O2 (see native/cmake/imaging.cmake).
#include "imaging/resample_simd.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "imaging/resample_simd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace kestrune::codec::kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Four independent accumulators per step hide the latency of the multiply-add chain.
void VerticalSum(const float* const* rows, const float* weights, int taps, float* out,
                 std::size_t count) {
  const hn::ScalableTag<float> d;
  const std::size_t n = hn::Lanes(d);
  for (std::size_t i = 0; i < count; i += 4 * n) {
    auto a0 = hn::Zero(d);
    auto a1 = hn::Zero(d);
    auto a2 = hn::Zero(d);
    auto a3 = hn::Zero(d);
    for (int t = 0; t < taps; ++t) {
      const auto w = hn::Set(d, weights[t]);
      const float* r = rows[t] + i;
      a0 = hn::MulAdd(w, hn::LoadU(d, r), a0);
      a1 = hn::MulAdd(w, hn::LoadU(d, r + n), a1);
      a2 = hn::MulAdd(w, hn::LoadU(d, r + 2 * n), a2);
      a3 = hn::MulAdd(w, hn::LoadU(d, r + 3 * n), a3);
    }
    hn::StoreU(a0, d, out + i);
    hn::StoreU(a1, d, out + i + n);
    hn::StoreU(a2, d, out + i + 2 * n);
    hn::StoreU(a3, d, out + i + 3 * n);
  }
}

// The bands of one pixel sit in the lanes of a 4-lane vector; four output pixels at a time.
// Stores run left to right, so each pixel's spare lanes are overwritten by the next pixel.
#if HWY_TARGET == HWY_SCALAR
void HorizontalSum(const float* in, const std::int32_t* start, const float* weights, int taps,
                   std::size_t out_width, std::size_t bands, float* out) {
  for (std::size_t x = 0; x < out_width; ++x) {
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
void HorizontalSum(const float* in, const std::int32_t* start, const float* weights, int taps,
                   std::size_t out_width, std::size_t bands, float* out) {
  const hn::FixedTag<float, 4> d;
  std::size_t x = 0;
  for (; x + 4 <= out_width; x += 4) {
    const float* p0 = in + static_cast<std::size_t>(start[x]) * bands;
    const float* p1 = in + static_cast<std::size_t>(start[x + 1]) * bands;
    const float* p2 = in + static_cast<std::size_t>(start[x + 2]) * bands;
    const float* p3 = in + static_cast<std::size_t>(start[x + 3]) * bands;
    const float* w0 = weights + x * static_cast<std::size_t>(taps);
    const float* w1 = w0 + taps;
    const float* w2 = w1 + taps;
    const float* w3 = w2 + taps;
    auto a0 = hn::Zero(d);
    auto a1 = hn::Zero(d);
    auto a2 = hn::Zero(d);
    auto a3 = hn::Zero(d);
    for (int t = 0; t < taps; ++t) {
      const std::size_t o = static_cast<std::size_t>(t) * bands;
      a0 = hn::MulAdd(hn::Set(d, w0[t]), hn::LoadU(d, p0 + o), a0);
      a1 = hn::MulAdd(hn::Set(d, w1[t]), hn::LoadU(d, p1 + o), a1);
      a2 = hn::MulAdd(hn::Set(d, w2[t]), hn::LoadU(d, p2 + o), a2);
      a3 = hn::MulAdd(hn::Set(d, w3[t]), hn::LoadU(d, p3 + o), a3);
    }
    hn::StoreU(a0, d, out + x * bands);
    hn::StoreU(a1, d, out + (x + 1) * bands);
    hn::StoreU(a2, d, out + (x + 2) * bands);
    hn::StoreU(a3, d, out + (x + 3) * bands);
  }
  for (; x < out_width; ++x) {
    const float* p = in + static_cast<std::size_t>(start[x]) * bands;
    const float* w = weights + x * static_cast<std::size_t>(taps);
    auto a = hn::Zero(d);
    for (int t = 0; t < taps; ++t) {
      a = hn::MulAdd(hn::Set(d, w[t]), hn::LoadU(d, p + static_cast<std::size_t>(t) * bands), a);
    }
    hn::StoreU(a, d, out + x * bands);
  }
}
#endif

void U8ToFloat(const std::uint8_t* in, float* out, std::size_t count) {
  const hn::ScalableTag<float> df;
  const hn::Rebind<std::int32_t, decltype(df)> di;
  const hn::Rebind<std::uint8_t, decltype(df)> d8;
  const std::size_t n = hn::Lanes(df);
  std::size_t i = 0;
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
  const auto lo = hn::Zero(df);
  const auto hi = hn::Set(df, 255.0F);
  const auto half = hn::Set(df, 0.5F);
  std::size_t i = 0;
  for (; i + n <= count; i += n) {
    const auto v = hn::Add(hn::Min(hn::Max(hn::LoadU(df, in + i), lo), hi), half);
    hn::StoreU(hn::DemoteTo(d8, hn::ConvertTo(di, v)), d8, out + i);
  }
  for (; i < count; ++i) {
    const float v = in[i] < 0.0F ? 0.0F : (in[i] > 255.0F ? 255.0F : in[i]);
    out[i] = static_cast<std::uint8_t>(v + 0.5F);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace kestrune::codec::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace kestrune::codec::kernels {

HWY_EXPORT(VerticalSum);
HWY_EXPORT(HorizontalSum);
HWY_EXPORT(U8ToFloat);
HWY_EXPORT(FloatToU8);

void vertical_sum(const float* const* rows, const float* weights, int taps, float* out,
                  std::size_t count) {
  HWY_DYNAMIC_DISPATCH(VerticalSum)(rows, weights, taps, out, count);
}

void horizontal_sum(const float* in, const std::int32_t* start, const float* weights, int taps,
                    std::size_t out_width, std::size_t bands, float* out) {
  HWY_DYNAMIC_DISPATCH(HorizontalSum)(in, start, weights, taps, out_width, bands, out);
}

void u8_to_float(const std::uint8_t* in, float* out, std::size_t count) {
  HWY_DYNAMIC_DISPATCH(U8ToFloat)(in, out, count);
}

void float_to_u8(const float* in, std::uint8_t* out, std::size_t count) {
  HWY_DYNAMIC_DISPATCH(FloatToU8)(in, out, count);
}

}  // namespace kestrune::codec::kernels
#endif  // HWY_ONCE
