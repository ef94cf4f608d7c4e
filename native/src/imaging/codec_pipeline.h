// The row stream inside the codec: decoders push the rows of the stored picture, top to bottom,
// through an optional resizer into a writer that lays them out upright. Internal to the codec.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imaging/codec.h"
#include "util/fd.h"

namespace kestrune::codec {

class RowSink {
 public:
  virtual ~RowSink() = default;
  // One row of the picture's width, bands and sample type; rows arrive in order.
  virtual void put_row(const std::uint8_t* row) = 0;
  // Where the producer may write the next row itself, so that `put_row` of that place copies
  // nothing; null when the sink has no such place.
  virtual std::uint8_t* next_row_place() { return nullptr; }
};

// Lays the rows of a stored picture out in `dest`, which has the upright sides.
class OrientWriter final : public RowSink {
 public:
  OrientWriter(Picture& dest, quality::Size stored, Orientation orientation);
  void put_row(const std::uint8_t* row) override;
  std::uint8_t* next_row_place() override;
  // Writes rows still held back (quarter turns are written in batches of rows).
  void finish();

 private:
  void flush_batch();

  Picture& dest_;
  quality::Size stored_;
  Orientation orientation_;
  std::size_t pixel_ = 0;
  std::uint32_t next_row_ = 0;
  std::uint32_t batch_first_ = 0;
  std::uint32_t batch_rows_ = 0;
  std::vector<std::uint8_t> batch_;
};

// Filter weights along one axis: output i reads `taps` input samples from start[i] on.
struct Axis {
  int taps = 0;
  std::vector<std::int32_t> start;
  std::vector<float> weights;  // output-major: weights[i × taps + t]
  // The same weights for whole groups of 8 outputs, tap-major within a group:
  // grouped[(g × taps + t) × 8 + j] is weights[(8g + j) × taps + t].
  std::vector<float> grouped;
  // The same weights with a stride of `taps` rounded up to 4, zero beyond `taps`.
  int taps4 = 0;
  std::vector<float> padded;
  // The padded weights for whole groups of 8 outputs in 128-bit blocks, four taps at a time:
  // blocked[(((g × taps4 / 4 + s) × 2 + h) × 4 + b) × 4 + j] is padded[(8g + 4h + j) × taps4 +
  // 4s + b], so that one block holds one tap of four outputs.
  std::vector<float> blocked;
};
// Which of the weights' layouts a pass reads besides `weights`: the vertical pass none, the RGBX
// pass `padded`, the other horizontal passes `grouped` and `blocked`. Only those are made.
enum class AxisUse : std::uint8_t { rows, rgbx, grouped };
// Lanczos, three lobes, sample centres aligned; the window is clipped to the picture and the
// weights normalised. Windows keep one length and stay inside the picture.
void make_axis(std::uint32_t in, std::uint32_t out, AxisUse use, Axis& axis);

// Resizes a stream of rows to `out` and passes the resized rows on. Holds only the input rows
// that the filter still needs. Buffers come from the calling thread's kept scratch space.
class StreamResizer final : public RowSink {
 public:
  // `out_bands` is `bands`, or 3 for 8-bit RGBX rows whose fourth band is dropped.
  // `block_order`: 8-bit rows of 1 to 3 bands are summed as `horizontal_sum_blocked` does with
  // its `padded` weights, which gives each pixel the values that the same rows as RGBX give.
  StreamResizer(quality::Size in, quality::Size out, SampleType type, std::uint8_t bands,
                std::uint8_t out_bands, RowSink& next, bool block_order = false);
  ~StreamResizer() override;
  StreamResizer(const StreamResizer&) = delete;
  StreamResizer& operator=(const StreamResizer&) = delete;
  void put_row(const std::uint8_t* row) override;
  std::uint8_t* next_row_place() override;

  struct Scratch;  // buffers kept per thread

 private:
  void emit_ready_rows();

  quality::Size in_;
  quality::Size out_;
  SampleType type_;
  std::uint8_t bands_;
  std::uint8_t out_bands_;
  bool block_order_;
  RowSink& next_;
  Scratch* scratch_;
  bool owns_scratch_;
  std::uint32_t rows_in_ = 0;
  std::uint32_t rows_out_ = 0;
};

// Where the three planes of a 4:2:0 picture lie in one buffer, as `tjCompressFromYUV` reads
// them with no row padding: sides (TurboJPEG's plane sides) and offsets.
struct PlaneLayout {
  int width[3];
  int height[3];
  std::size_t offset[3];
};
[[nodiscard]] PlaneLayout plane_layout(int width, int height);

// Compresses such planes with libjpeg, set up exactly as TurboJPEG sets itself up for planes
// (baseline, standard tables, the fast DCT below quality 96), so the bytes are TurboJPEG's. The
// stream goes into `out`; one that reaches `capacity` bytes stops there and gives none, which is
// how a caller learns cheaply that a stream is at least that long. Failure: libjpeg's text.
class PlaneCompressor {
 public:
  PlaneCompressor();
  ~PlaneCompressor();
  PlaneCompressor(const PlaneCompressor&) = delete;
  PlaneCompressor& operator=(const PlaneCompressor&) = delete;
  [[nodiscard]] std::expected<std::optional<std::size_t>, std::string> compress(
      const std::uint8_t* planes, quality::Size size, int quality, std::uint8_t* out,
      std::size_t capacity);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// An open file; decoders read from its descriptor. `special` marks what is neither a regular
// file nor a folder (a FIFO, a device, a socket): nothing reads from it.
struct OpenedFile {
  explicit OpenedFile(util::Fd descriptor, std::filesystem::path file_path, bool is_special)
      : fd(std::move(descriptor)), path(std::move(file_path)), special(is_special) {}
  util::Fd fd;
  std::filesystem::path path;
  bool special;
};

// The decoding limit (see DECODE_LIMIT_BYTES): refuses a picture of `stored` sides decoded to
// `held` sides (none yet: 0 × 0) whose decoded pixels take `pixel_bytes` each (`rgb8`: already
// 8-bit RGB, so no copy is made) and whose decoder holds `decoder_bytes` of its own besides.
[[nodiscard]] std::expected<void, std::string> check_decode_limit(quality::Size stored,
                                                                  quality::Size held,
                                                                  std::size_t pixel_bytes,
                                                                  bool rgb8,
                                                                  std::uint64_t decoder_bytes);

// The two back ends.
[[nodiscard]] std::expected<std::unique_ptr<Decoder>, std::string> make_jpeg_decoder(
    const Source& source);
[[nodiscard]] std::expected<std::unique_ptr<Decoder>, std::string> make_vips_decoder(
    const Source& source);
[[nodiscard]] std::expected<quality::Size, std::string> jpeg_dimensions(std::string_view bytes);
[[nodiscard]] std::expected<quality::Size, std::string> vips_dimensions(std::string_view bytes);
// Every scan of a JPEG decoded at the smallest DCT scale, into one row that is dropped.
[[nodiscard]] std::expected<void, std::string> jpeg_check_whole(std::string_view bytes);
// Every row of the picture read through libvips's fail-on-truncation loader and dropped.
[[nodiscard]] std::expected<void, std::string> vips_check_whole(std::string_view bytes,
                                                                Format format);

// Runs the rows of a stored picture of `stored` sides through a resizer (when `out`, upright,
// differs from `decoded` turned upright) into an upright picture of `bands` bands. `feed` pushes
// every row into the sink it is given and reports a failure as text. `row_bands` is the bands
// of the rows fed: `bands`, or 4 for 8-bit RGB fed as RGBX to a resizer (which drops the fourth).
// `block_order` as for `StreamResizer`.
template <typename Feed>
[[nodiscard]] std::expected<Picture, std::string> run_rows(
    quality::Size decoded, SampleType type, std::uint8_t row_bands, std::uint8_t bands,
    float full_scale, Orientation orientation, quality::Size out, bool block_order, Feed&& feed) {
  const bool swap = swaps_sides(orientation);
  const quality::Size target = swap ? quality::Size{out.height, out.width} : out;
  Picture picture = make_picture(out.width, out.height, type, bands, full_scale);
  OrientWriter writer(picture, target, orientation);
  if (target.width == decoded.width && target.height == decoded.height) {
    auto fed = feed(static_cast<RowSink&>(writer));
    if (!fed) return std::unexpected(fed.error());
  } else {
    StreamResizer resizer(decoded, target, type, row_bands, bands, writer, block_order);
    auto fed = feed(static_cast<RowSink&>(resizer));
    if (!fed) return std::unexpected(fed.error());
  }
  writer.finish();
  return picture;
}

}  // namespace kestrune::codec
