// The Lanczos resampler (three lobes, separable): vertical pass per output row over the input
// rows the filter needs, fused with the horizontal pass of that row.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "imaging/codec_pipeline.h"
#include "imaging/resample_simd.h"

namespace kestrune::codec {
namespace {

// Three lobes: the kernel's support radius in input samples when enlarging, widened by 1 / stretch
// in make_axis when shrinking.
constexpr double kLobes = 3.0;

// Computes sinc(x) · sinc(x / 3) as 3·sin(πx)·sin(πx/3) / (πx)²; x = 0 is answered directly to
// avoid 0/0, and |x| ≥ 3 gives 0. Example: x = 0.5 gives 3 · 1 · 0.5 / (π²/4) = 6/π² ≈ 0.608.
double lanczos3(double x) {
  if (x == 0.0) return 1.0;
  if (x <= -kLobes || x >= kLobes) return 0.0;
  const double px = std::numbers::pi * x;
  return kLobes * std::sin(px) * std::sin(px / kLobes) / (px * px);
}

// Rounds a count of floats up to the next multiple of kernels::kPad, so every ring slot is a whole
// number of the kernels' wide loads.
std::size_t padded(std::size_t floats) {
  return (floats + kernels::kPad - 1) / kernels::kPad * kernels::kPad;
}

}  // namespace

namespace {

// Copies each output's `taps` weights into a row `taps4` wide (taps rounded up to a multiple of 4)
// with zeros after them; taps 7 gives rows of 8 whose eighth weight is 0. Needs `axis.weights`
// already filled with out × taps values.
void pad_weights(Axis& axis, std::uint32_t out) {
  const auto taps = static_cast<std::size_t>(axis.taps);
  axis.taps4 = static_cast<int>((taps + 3) / 4 * 4);
  const auto taps4 = static_cast<std::size_t>(axis.taps4);
  axis.padded.assign(out * taps4 + 4, 0.0F);  // wide loads may read past the last window
  for (std::size_t i = 0; i < out; ++i)
    for (std::size_t t = 0; t < taps; ++t) axis.padded[i * taps4 + t] = axis.weights[i * taps + t];
}

// The vertical axis keeps only the plain weights; the 8-bit RGBX path needs only `padded`; the
// other horizontal paths also get `blocked` and `grouped`, laid out only for whole groups of 8
// outputs, so the last out % 8 outputs appear only in `weights` and `padded`.
void group_weights(Axis& axis, std::uint32_t out, AxisUse use) {
  if (use == AxisUse::rows) return;
  pad_weights(axis, out);
  if (use == AxisUse::rgbx) return;
  constexpr std::size_t kGroup = 8;
  const auto taps = static_cast<std::size_t>(axis.taps);
  const std::size_t groups = out / kGroup;
  const auto taps4 = static_cast<std::size_t>(axis.taps4);
  axis.blocked.resize(groups * taps4 * kGroup);
  // Tiles of 16 floats, each 4 taps × 4 outputs with the 4 outputs side by side; a group of 8
  // takes two tiles per 4 taps. Example: g = 0, t = 5, j = 6 lands at ((1·2 + 1)·4 + 1)·4 + 2 =
  // 54.
  for (std::size_t g = 0; g < groups; ++g)
    for (std::size_t t = 0; t < taps4; ++t)
      for (std::size_t j = 0; j < kGroup; ++j)
        axis.blocked[(((g * taps4 / 4 + t / 4) * 2 + j / 4) * 4 + t % 4) * 4 + j % 4] =
            axis.padded[(g * kGroup + j) * taps4 + t];
  // Tap-major and unpadded: the t-th weight of the 8 outputs of group g lie next to each other.
  axis.grouped.resize(groups * taps * kGroup);
  for (std::size_t g = 0; g < groups; ++g)
    for (std::size_t t = 0; t < taps; ++t)
      for (std::size_t j = 0; j < kGroup; ++j)
        axis.grouped[(g * taps + t) * kGroup + j] = axis.weights[(g * kGroup + j) * taps + t];
}

}  // namespace

// Fills `start` (the first input sample of each output's window) and out × taps weights that sum
// to 1. Example, 4000 → 1000: scale 0.25, support 12, taps 24; output 0 has its centre at 1.5,
// reads samples 0..13 and leaves 14..23 at zero.
void make_axis(std::uint32_t in, std::uint32_t out, AxisUse use, Axis& axis) {
  axis.start.resize(out);
  // One tap of weight 1 at its own position, still grouped so the kernels find the same layouts as
  // after a real resize.
  if (in == out) {  // no filtering along this axis
    axis.taps = 1;
    axis.weights.assign(out, 1.0F);
    for (std::uint32_t i = 0; i < out; ++i) axis.start[i] = static_cast<std::int32_t>(i);
    group_weights(axis, out, use);
    return;
  }
  const double scale = static_cast<double>(out) / in;
  const double stretch = std::min(scale, 1.0);
  const double support = kLobes / stretch;
  // The samples strictly within `support` of a centre: never more than ceil(2 × support).
  const auto taps = static_cast<std::int64_t>(std::min<double>(in, std::ceil(2.0 * support)));
  axis.taps = static_cast<int>(taps);
  axis.weights.assign(static_cast<std::size_t>(out) * axis.taps, 0.0F);
  std::vector<double> w(static_cast<std::size_t>(taps));
  for (std::uint32_t i = 0; i < out; ++i) {
    // Maps the output pixel's centre into input coordinates: enlarging 100 → 200, output 0 sits at
    // 0.25 - 0.5 = -0.25.
    const double centre = (i + 0.5) / scale - 0.5;
    // lo..hi are the samples strictly inside the support, clipped to the picture; samples past the
    // edge are dropped and the normalisation below makes up their weight.
    const std::int64_t lo =
        std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(centre - support)) + 1);
    const std::int64_t hi =
        std::min<std::int64_t>(in - 1, static_cast<std::int64_t>(std::ceil(centre + support)) - 1);
    // Near the right edge the window shifts left so it stays `taps` wide within the input; lo..hi
    // still fall inside it, so `j - start` is never negative.
    const std::int64_t start = std::clamp<std::int64_t>(lo, 0, in - taps);
    // `w` is reused for every output, so the previous window's weights must be cleared before this
    // one is written.
    std::fill(w.begin(), w.end(), 0.0);
    double sum = 0.0;
    for (std::int64_t j = lo; j <= hi; ++j) {
      const double v = lanczos3((static_cast<double>(j) - centre) * stretch);
      w[static_cast<std::size_t>(j - start)] = v;
      sum += v;
    }
    if (sum == 0.0) {  // cannot happen with three lobes, but never divide by it
      const auto nearest = std::clamp<std::int64_t>(std::llround(centre), start, start + taps - 1);
      w[static_cast<std::size_t>(nearest - start)] = 1.0;
      sum = 1.0;
    }
    float* dst = axis.weights.data() + static_cast<std::size_t>(i) * axis.taps;
    // Dividing by the sum keeps a flat area flat and keeps edge pixels, whose windows lose
    // samples, at full brightness.
    for (std::int64_t t = 0; t < taps; ++t) dst[t] = static_cast<float>(w[t] / sum);
    axis.start[i] = static_cast<std::int32_t>(start);
  }
  group_weights(axis, out, use);
}

// Kept per thread between calls, so that a day of derivations does not fault the same pages in
// again and again; it grows to the largest rows seen and never holds a whole picture.
struct StreamResizer::Scratch {
  // Marks the thread's kept scratch as taken, so a second resizer alive on the same thread
  // allocates its own instead of sharing buffers.
  bool in_use = false;
  Axis horizontal;
  Axis vertical;
  std::vector<float> ring;
  std::vector<std::uint8_t> ring8;  // 8-bit pictures keep their rows as they come
  // Per output row, the ring slots of its window in window order, handed to the vertical kernel.
  std::vector<const std::uint8_t*> rows8;
  std::vector<float> vertical_sum;
  std::vector<float> horizontal_sum;
  std::vector<std::uint8_t> out_row;
  std::vector<std::uint8_t> rgbx_row;
  std::vector<const float*> rows;
  // The stride of one ring slot, in elements: bytes in `ring8`, floats in `ring`.
  std::size_t row_floats = 0;
  // One slot per vertical tap: each output row reads exactly `taps` consecutive input rows.
  std::size_t ring_rows = 0;
};

namespace {
thread_local StreamResizer::Scratch* kept_scratch = nullptr;
// Owns the kept scratch so that it is freed when the thread ends; the raw pointer above is what
// constructors test.
thread_local std::unique_ptr<StreamResizer::Scratch> kept_scratch_owner;
}  // namespace

StreamResizer::StreamResizer(quality::Size in, quality::Size out, SampleType type,
                             std::uint8_t bands, std::uint8_t out_bands, RowSink& next,
                             bool block_order)
    : in_(in),
      out_(out),
      type_(type),
      bands_(bands),
      out_bands_(out_bands),
      block_order_(block_order),
      next_(next) {
  if (kept_scratch == nullptr) {
    kept_scratch_owner = std::make_unique<Scratch>();
    kept_scratch = kept_scratch_owner.get();
  }
  // A resizer that finds the kept scratch taken makes a private one and deletes it in its
  // destructor.
  owns_scratch_ = kept_scratch->in_use;
  scratch_ = owns_scratch_ ? new Scratch() : kept_scratch;
  scratch_->in_use = true;
  Scratch& s = *scratch_;
  // 8-bit four-band rows take the RGBX layout; every other sample type or band count uses the
  // grouped one.
  make_axis(in.width, out.width,
            type == SampleType::u8 && bands == 4 ? AxisUse::rgbx : AxisUse::grouped, s.horizontal);
  make_axis(in.height, out.height, AxisUse::rows, s.vertical);
  // Room past the last pixel for the filter's reads of whole vectors.
  s.row_floats = padded(static_cast<std::size_t>(in.width) * bands + 64);
  s.ring_rows = static_cast<std::size_t>(s.vertical.taps);
  if (type == SampleType::u8) {
    // Buffers only grow, so a smaller picture after a large one reuses the memory.
    if (s.ring8.size() < s.row_floats * s.ring_rows) s.ring8.resize(s.row_floats * s.ring_rows);
    s.rows8.resize(s.ring_rows);
  } else if (s.ring.size() < s.row_floats * s.ring_rows) {
    s.ring.resize(s.row_floats * s.ring_rows);
  }
  if (s.vertical_sum.size() < s.row_floats) s.vertical_sum.resize(s.row_floats);
  const std::size_t out_floats = static_cast<std::size_t>(out.width) * bands + 4;
  if (s.horizontal_sum.size() < out_floats) s.horizontal_sum.resize(out_floats);
  const std::size_t sample = type == SampleType::u8 ? 1 : (type == SampleType::u16 ? 2 : 4);
  const std::size_t out_bytes = static_cast<std::size_t>(out.width) * bands * sample + 64;
  if (s.out_row.size() < out_bytes) s.out_row.resize(out_bytes);
  const std::size_t rgbx_bytes = static_cast<std::size_t>(out.width) * 4 + 64;
  // Only a band change (RGBX in, RGB out) needs the intermediate RGBX row.
  if (out_bands != bands && s.rgbx_row.size() < rgbx_bytes) s.rgbx_row.resize(rgbx_bytes);
  s.rows.resize(s.ring_rows);
}

// Returns the kept scratch for the next resizer on this thread, or frees a private one.
StreamResizer::~StreamResizer() {
  if (owns_scratch_) {
    delete scratch_;
  } else {
    scratch_->in_use = false;
  }
}

// Rows after the declared height are ignored. Each input row may complete zero output rows
// (shrinking) or several (enlarging).
void StreamResizer::put_row(const std::uint8_t* row) {
  if (rows_in_ >= in_.height) return;
  Scratch& s = *scratch_;
  const std::size_t count = static_cast<std::size_t>(in_.width) * bands_;
  float* slot = s.ring.data() + (rows_in_ % s.ring_rows) * s.row_floats;
  switch (type_) {
    case SampleType::u8:
      // The copy is skipped when the producer already wrote the row into the slot from
      // next_row_place.
      if (std::uint8_t* place = s.ring8.data() + (rows_in_ % s.ring_rows) * s.row_floats;
          place != row) {
        std::memcpy(place, row, count);
      }
      break;
    case SampleType::u16: {
      const auto* in = reinterpret_cast<const std::uint16_t*>(row);
      for (std::size_t i = 0; i < count; ++i) slot[i] = static_cast<float>(in[i]);
      break;
    }
    case SampleType::f32:
      std::memcpy(slot, row, count * sizeof(float));
      break;
  }
  ++rows_in_;
  emit_ready_rows();
}

// Lets the producer decode the next 8-bit row straight into its ring slot; null for other types or
// after the last row, and then put_row copies from the producer's own buffer.
std::uint8_t* StreamResizer::next_row_place() {
  if (type_ != SampleType::u8 || rows_in_ >= in_.height) return nullptr;
  return scratch_->ring8.data() + (rows_in_ % scratch_->ring_rows) * scratch_->row_floats;
}

// Emits each output row as soon as its last input row is in; starts never decrease, so at that
// moment its window is exactly the last `taps` rows received and none was overwritten. Example:
// with 24 taps, output row 0 leaves after input row 24.
void StreamResizer::emit_ready_rows() {
  Scratch& s = *scratch_;
  const int vtaps = s.vertical.taps;
  const std::size_t out_count = static_cast<std::size_t>(out_.width) * bands_;
  while (rows_out_ < out_.height &&
         static_cast<std::uint32_t>(s.vertical.start[rows_out_] + vtaps) <= rows_in_) {
    const auto first = static_cast<std::size_t>(s.vertical.start[rows_out_]);
    const float* weights = s.vertical.weights.data() + static_cast<std::size_t>(rows_out_) * vtaps;
    if (type_ == SampleType::u8) {
      for (int t = 0; t < vtaps; ++t) {
        s.rows8[t] = s.ring8.data() + ((first + t) % s.ring_rows) * s.row_floats;
      }
      kernels::vertical_sum_u8(s.rows8.data(), weights, vtaps, s.vertical_sum.data(), s.row_floats);
    } else {
      for (int t = 0; t < vtaps; ++t) {
        s.rows[t] = s.ring.data() + ((first + t) % s.ring_rows) * s.row_floats;
      }
      kernels::vertical_sum(s.rows.data(), weights, vtaps, s.vertical_sum.data(), s.row_floats);
    }
    if (type_ == SampleType::u8 && bands_ == 4) {
      kernels::horizontal_sum_rgbx(s.vertical_sum.data(), s.horizontal.start.data(),
                                   s.horizontal.padded.data(), s.horizontal.taps4, out_.width,
                                   s.horizontal_sum.data());
    } else if (type_ != SampleType::f32) {
      // Sums of finite samples: the zero weights past a window may meet whatever lies there.
      kernels::horizontal_sum_blocked(
          s.vertical_sum.data(), s.horizontal.start.data(), s.horizontal.weights.data(),
          s.horizontal.grouped.data(), s.horizontal.blocked.data(),
          block_order_ ? s.horizontal.padded.data() : nullptr, s.horizontal.taps,
          s.horizontal.taps4, out_.width, bands_, s.horizontal_sum.data());
    } else {
      kernels::horizontal_sum(s.vertical_sum.data(), s.horizontal.start.data(),
                              s.horizontal.weights.data(), s.horizontal.grouped.data(),
                              s.horizontal.taps, out_.width, bands_, s.horizontal_sum.data());
    }
    const float* sums = s.horizontal_sum.data();
    // The result is written into the next stage's own slot when it offers one, saving a copy;
    // otherwise into out_row.
    std::uint8_t* place = next_.next_row_place();
    std::uint8_t* row = place != nullptr ? place : s.out_row.data();
    switch (type_) {
      case SampleType::u8:
        if (out_bands_ == bands_) {
          kernels::float_to_u8(sums, row, out_count);
        } else {  // RGBX to RGB
          kernels::float_to_u8(sums, s.rgbx_row.data(), out_count);
          kernels::rgbx_to_rgb(s.rgbx_row.data(), row, out_.width);
        }
        break;
      case SampleType::u16: {
        auto* out = reinterpret_cast<std::uint16_t*>(row);
        for (std::size_t i = 0; i < out_count; ++i) {
          // Clamped to be non-negative: truncating after + 0.5 rounds to nearest.
          const float v = std::clamp(sums[i], 0.0F, 65535.0F);
          out[i] = static_cast<std::uint16_t>(v + 0.5F);  // NOLINT(bugprone-incorrect-roundings)
        }
        break;
      }
      case SampleType::f32:
        std::memcpy(row, sums, out_count * sizeof(float));
        break;
    }
    next_.put_row(row);
    ++rows_out_;
  }
}

// One ratio for both sides, the smaller of the two fits, so the aspect ratio is kept; it may
// exceed 1 and enlarge. Example: 4000 × 3000 into 2000 × 2000 gives r = 0.5 and 2000 × 1500. Sides
// round half away from zero and are never below 1.
quality::Size fit_within(quality::Size picture, quality::Size box) {
  const double w = std::max<std::uint32_t>(picture.width, 1);
  const double h = std::max<std::uint32_t>(picture.height, 1);
  const double r = std::min(box.width / w, box.height / h);
  auto side = [r](double v) {
    const double s = std::round(v * r);
    return static_cast<std::uint32_t>(std::clamp(s, 1.0, 4294967295.0));
  };
  return {side(w), side(h)};
}

Picture resize_to_fit(Picture picture, quality::Size box) {
  const quality::Size in{picture.width, picture.height};
  const quality::Size out = fit_within(in, box);
  // A picture already at the fitted size comes back unchanged, without a copy or filtering.
  if (out.width == in.width && out.height == in.height) return picture;
  Picture result =
      make_picture(out.width, out.height, picture.type, picture.bands, picture.full_scale);
  OrientWriter writer(result, out, 1);
  {
    StreamResizer resizer(in, out, picture.type, picture.bands, picture.bands, writer);
    for (std::uint32_t y = 0; y < in.height; ++y) resizer.put_row(picture.row(y));
  }
  writer.finish();
  return result;
}

}  // namespace kestrune::codec
