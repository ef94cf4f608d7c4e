// Vector kernels of the resampler, compiled for every x86-64 level and picked at run time.
// Internal to the codec.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrune::codec::kernels {

// Rows and outputs of `vertical_sum` are padded: `count` is a multiple of kPad and every row
// holds that many samples.
inline constexpr std::size_t kPad = 128;

// out[i] = Σ weights[t] × rows[t][i] for i < count.
void vertical_sum(const float* const* rows, const float* weights, int taps, float* out,
                  std::size_t count);

// The same over rows of 8-bit samples.
void vertical_sum_u8(const std::uint8_t* const* rows, const float* weights, int taps, float* out,
                     std::size_t count);

// For every output pixel x: out[x × bands + c] = Σ weights[x × taps + t] ×
// in[(start[x] + t) × bands + c]. `grouped` holds the weights of whole groups of 8 outputs
// tap by tap (see Axis). `bands` is 1 to 4; `in` and `out` hold 4 floats past their last pixel.
void horizontal_sum(const float* in, const std::int32_t* start, const float* weights,
                    const float* grouped, int taps, std::size_t out_width, std::size_t bands,
                    float* out);

// The same, with the weights also in `blocked` (see Axis): where vectors hold several 128-bit
// blocks, each block takes one tap, so one vector works on several taps of one output. Reads
// finite samples up to 16 floats past the last pixel, with zero weights past each window. With
// `padded` (see Axis), the outputs past the last whole group are summed in the same order of
// taps as the others, so that every output's sum is the one `horizontal_sum_rgbx` makes of
// the same pixels with a fourth band; without it, tap after tap.
void horizontal_sum_blocked(const float* in, const std::int32_t* start, const float* weights,
                            const float* grouped, const float* blocked, const float* padded,
                            int taps, int taps4, std::size_t out_width, std::size_t bands,
                            float* out);

// The same for 4-band pixels (RGBX) with weights of stride `taps4` (a multiple of 4, zero past
// the window): several taps per vector where the vectors are wide. `in` holds 64 floats past
// its last pixel.
void horizontal_sum_rgbx(const float* in, const std::int32_t* start, const float* weights,
                         int taps4, std::size_t out_width, float* out);

// Drops the fourth band of `pixels` 4-band pixels.
void rgbx_to_rgb(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels);

// Sample conversions of `count` values; float to 8 bits rounds and clamps to 0..255.
void u8_to_float(const std::uint8_t* in, float* out, std::size_t count);
void float_to_u8(const float* in, std::uint8_t* out, std::size_t count);

}  // namespace kestrune::codec::kernels
