// Encoding from YUV planes: one colour conversion and subsampling per picture, then one
// compression per quality step.
#include <turbojpeg.h>

#include <cstring>
#include <vector>

#include "imaging/codec_pipeline.h"

namespace kestrune::codec {
namespace {

// Rows converted at a time when the planes are made from a stream of rows. Even, so that every
// strip holds whole pairs of rows, which 4:2:0 subsampling averages together: the planes are
// then the same as those of the whole picture.
constexpr std::uint32_t kStripRows = 16;

// Gathers the rows of an RGB picture in strips and converts each strip into its place in the
// planes (laid out as `tjCompressFromYUV` reads them with no row padding).
class PlaneWriter final : public RowSink {
 public:
  // The strip holds kStripRows packed RGB rows of width × 3 bytes each; `planes` must have room
  // for the whole plane_layout of `size`.
  PlaneWriter(tjhandle handle, std::uint8_t* planes, quality::Size size)
      : handle_(handle),
        planes_(planes),
        size_(size),
        layout_(plane_layout(static_cast<int>(size.width), static_cast<int>(size.height))),
        row_bytes_(static_cast<std::size_t>(size.width) * 3),
        strip_(row_bytes_ * kStripRows) {}

  // Rows past the height are dropped, and a row written in place through next_row_place is not
  // copied. A strip is flushed at 16 rows or at the last row: for a height of 37 the flushes carry
  // 16, 16 and 5 rows, so only the last strip can hold an odd count.
  void put_row(const std::uint8_t* row) override {
    if (rows_done_ + filled_ >= size_.height) return;
    std::uint8_t* place = strip_.data() + filled_ * row_bytes_;
    if (row != place) std::memcpy(place, row, row_bytes_);
    if (++filled_ == kStripRows || rows_done_ + filled_ == size_.height) flush();
  }

  // Returns nullptr once every row of the picture is accounted for, so a producer cannot write
  // past the last row.
  std::uint8_t* next_row_place() override {
    return rows_done_ + filled_ < size_.height ? strip_.data() + filled_ * row_bytes_ : nullptr;
  }

  // A conversion error takes precedence; otherwise fewer rows than the height means the producer
  // stopped early.
  [[nodiscard]] std::expected<void, std::string> result() const {
    if (!error_.empty()) return std::unexpected(error_);
    if (rows_done_ != size_.height) return std::unexpected(std::string("rows missing"));
    return {};
  }

 private:
  // Every earlier strip held 16 rows, so rows_done_ is even and halving it gives the exact chroma
  // row: after 32 rows the strip lands at luma row 32 and chroma row 16. The planes carry no row
  // padding, so each stride is the plane width.
  void flush() {
    if (error_.empty()) {
      unsigned char* dst[3];
      int strides[3];
      for (int c = 0; c < 3; ++c) {
        const std::size_t first = c == 0 ? rows_done_ : rows_done_ / 2;
        dst[c] = planes_ + layout_.offset[c] + first * static_cast<std::size_t>(layout_.width[c]);
        strides[c] = layout_.width[c];
      }
      if (tjEncodeYUVPlanes(handle_, strip_.data(), static_cast<int>(size_.width), 0,
                            static_cast<int>(filled_), TJPF_RGB, dst, strides, TJSAMP_420,
                            0) != 0) {
        error_ = tjGetErrorStr2(handle_);
      }
    }
    // Rows are counted even after an error, so later strips skip the conversion and result()
    // reports the error rather than missing rows.
    rows_done_ += filled_;
    filled_ = 0;
  }

  tjhandle handle_;
  std::uint8_t* planes_;
  quality::Size size_;
  PlaneLayout layout_;
  std::size_t row_bytes_;
  std::vector<std::uint8_t> strip_;
  std::uint32_t filled_ = 0;
  std::uint32_t rows_done_ = 0;
  std::string error_;
};

}  // namespace

// Places Y, Cb and Cr back to back at the plane sizes TurboJPEG uses for 4:2:0; for 640 × 480 that
// is Y 640 × 480 at 0, Cb 320 × 240 at 307200 and Cr 320 × 240 at 384000.
PlaneLayout plane_layout(int width, int height) {
  PlaneLayout layout{};
  std::size_t at = 0;
  for (int c = 0; c < 3; ++c) {
    layout.width[c] = tjPlaneWidth(c, width, TJSAMP_420);
    layout.height[c] = tjPlaneHeight(c, height, TJSAMP_420);
    layout.offset[c] = at;
    at += static_cast<std::size_t>(layout.width[c]) * layout.height[c];
  }
  return layout;
}

JpegEncoder::JpegEncoder()
    : handle_(tjInitCompress()), compressor_(std::make_unique<PlaneCompressor>()) {}

JpegEncoder::~JpegEncoder() {
  if (handle_ != nullptr) tjDestroy(static_cast<tjhandle>(handle_));
}

std::expected<void, std::string> JpegEncoder::size_planes(std::uint32_t width,
                                                          std::uint32_t height) {
  // Cleared first, so after any failure encode_planes_below refuses to run until a picture is set
  // again.
  planes_width_ = planes_height_ = 0;
  if (handle_ == nullptr) return std::unexpected(std::string(tjGetErrorStr2(nullptr)));
  const unsigned long needed =
      tjBufSizeYUV2(static_cast<int>(width), 1, static_cast<int>(height), TJSAMP_420);
  if (needed == static_cast<unsigned long>(-1)) {
    return std::unexpected(std::string(tjGetErrorStr2(nullptr)));
  }
  if (planes_.size() < needed) planes_ = PixelBuffer(needed);
  return {};
}

std::expected<void, std::string> JpegEncoder::set_planes(const Picture& rgb) {
  planes_width_ = planes_height_ = 0;
  if (!rgb.is_rgb8()) return std::unexpected(std::string("not an 8-bit RGB picture"));
  if (auto sized = size_planes(rgb.width, rgb.height); !sized) return sized;
  auto* handle = static_cast<tjhandle>(handle_);
  // Pitch 0 reads the RGB rows as packed, and a padding of 1 writes planes with no row padding, as
  // plane_layout lays them out.
  if (tjEncodeYUV3(handle, rgb.pixels.data(), static_cast<int>(rgb.width), 0,
                   static_cast<int>(rgb.height), TJPF_RGB, planes_.data(), 1, TJSAMP_420, 0) != 0) {
    return std::unexpected(std::string(tjGetErrorStr2(handle)));
  }
  planes_width_ = rgb.width;
  planes_height_ = rgb.height;
  return {};
}

std::expected<quality::Size, std::string> JpegEncoder::set_planes_fitted(const Picture& rgb,
                                                                         quality::Size box) {
  planes_width_ = planes_height_ = 0;
  if (!rgb.is_rgb8()) return std::unexpected(std::string("not an 8-bit RGB picture"));
  const quality::Size in{rgb.width, rgb.height};
  const quality::Size out = fit_within(in, box);
  // A picture that already fits the box is converted whole; otherwise the resizer's output reaches
  // the planes 16 rows at a time through the writer's strip.
  if (out == in) {
    if (auto set = set_planes(rgb); !set) return std::unexpected(set.error());
    return out;
  }
  if (auto sized = size_planes(out.width, out.height); !sized) {
    return std::unexpected(sized.error());
  }
  PlaneWriter writer(static_cast<tjhandle>(handle_), planes_.data(), out);
  {
    StreamResizer resizer(in, out, SampleType::u8, 3, 3, writer);
    for (std::uint32_t y = 0; y < in.height; ++y) resizer.put_row(rgb.row(y));
  }
  if (auto done = writer.result(); !done) return std::unexpected(done.error());
  planes_width_ = out.width;
  planes_height_ = out.height;
  return out;
}

std::expected<std::span<std::uint8_t>, std::string> JpegEncoder::encode_planes(
    int quality, std::size_t reserve) {
  // With no limit the capacity is the bound plus one byte, so a full buffer here means the stream
  // passed TurboJPEG's bound, and it is reported as an error.
  auto bytes = encode_planes_below(quality, reserve, SIZE_MAX);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::unexpected(std::string("output buffer full"));
  return **bytes;
}

std::expected<std::optional<std::span<std::uint8_t>>, std::string> JpegEncoder::encode_planes_below(
    int quality, std::size_t reserve, std::size_t limit) {
  if (planes_width_ == 0) return std::unexpected(std::string("no picture to encode"));
  const auto w = static_cast<int>(planes_width_);
  const auto h = static_cast<int>(planes_height_);
  const unsigned long bound = tjBufSize(w, h, TJSAMP_420);
  if (bound == static_cast<unsigned long>(-1)) {
    return std::unexpected(std::string(tjGetErrorStr2(nullptr)));
  }
  // One byte past the bound, so that only a limit (never the bound) stops a stream.
  const std::size_t capacity = std::min<std::size_t>(std::size_t{bound} + 1, limit);
  // The buffer only grows; a call that regrows it invalidates any span returned earlier.
  if (buffer_.size() < reserve + capacity) buffer_ = PixelBuffer(reserve + capacity);
  // The stream starts after `reserve` bytes, and the returned span covers both: a reserve of 20
  // and a 1000-byte stream give a 1020-byte span with the JPEG at byte 20.
  auto length = compressor_->compress(planes_.data(), {planes_width_, planes_height_}, quality,
                                      buffer_.data() + reserve, capacity);
  if (!length) return std::unexpected(length.error());
  // An empty optional means the stream reached `limit` bytes and is at least that long.
  if (!*length) return std::optional<std::span<std::uint8_t>>();
  return std::optional(std::span<std::uint8_t>(buffer_.data(), reserve + **length));
}

}  // namespace kestrune::codec
