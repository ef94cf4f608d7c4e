// The image codec: the few operations the tiered derivation needs, built for speed.
//
// JPEG sources (almost every photo) go through libjpeg-turbo: the header and the pixels through
// its libjpeg interface (line by line, at half size through the DCT when the planned picture is
// at most half the source), the encode through TurboJPEG. Every other format goes through
// libvips, which lives in a module of its own (libkestrune_vips.so, see vips_module.h) that is
// loaded and started only when such a source first needs it, with a concurrency of 1 and its
// operation cache off; without the module those formats fail to decode with "libvips is not
// available". Resizing (Lanczos, three lobes) and the orientation transforms are
// our own; decode, resize and orientation run as one stream of rows, so the full-size picture is
// held in memory only when it is encoded at full size.
//
// Threads: every function may be called from any thread; one call's objects stay on the thread
// that made them. Failures are one-line descriptions from the codec or the system, without the
// step or the path (the caller adds those).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace kestrune::codec {

enum class Format : std::uint8_t { unknown, jpeg, png, tiff, webp, gif, heif };

// Sample types that pictures keep until they are reduced to 8 bits.
enum class SampleType : std::uint8_t { u8, u16, f32 };

// The eight orientation transforms, numbered as the Exif orientation values: 1 none, 2 mirror
// horizontally, 3 rotate 180°, 4 mirror vertically, 5 rotate 90° clockwise then mirror
// horizontally, 6 rotate 90° clockwise, 7 rotate 270° clockwise then mirror horizontally,
// 8 rotate 270° clockwise.
using Orientation = std::uint8_t;
[[nodiscard]] inline bool swaps_sides(Orientation o) { return o >= 5 && o <= 8; }

// Page-aligned memory from the system, on huge pages where the kernel offers them (a fresh 4 KB
// page costs far more than its share of a huge page). When the object goes, its pages go back to
// a small pool of the process that the next buffers of about that size are taken from.
class PixelBuffer {
 public:
  PixelBuffer() = default;
  explicit PixelBuffer(std::size_t bytes);  // throws std::bad_alloc
  PixelBuffer(PixelBuffer&& other) noexcept;
  PixelBuffer& operator=(PixelBuffer&& other) noexcept;
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;
  ~PixelBuffer();
  [[nodiscard]] std::uint8_t* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;
};

// A decoded picture: rows of `width` pixels of `bands` interleaved samples, no padding.
// `full_scale` is the value of full intensity for floating-point samples (1 or 255).
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  SampleType type = SampleType::u8;
  std::uint8_t bands = 3;
  float full_scale = 255.0F;
  PixelBuffer pixels;

  [[nodiscard]] std::size_t pixel_bytes() const;
  [[nodiscard]] std::size_t row_bytes() const { return pixel_bytes() * width; }
  [[nodiscard]] std::uint8_t* row(std::uint32_t y) const { return pixels.data() + row_bytes() * y; }
  [[nodiscard]] bool is_rgb8() const { return type == SampleType::u8 && bands == 3; }
};

// A picture of the given shape with uninitialised samples.
[[nodiscard]] Picture make_picture(std::uint32_t width, std::uint32_t height, SampleType type,
                                   std::uint8_t bands, float full_scale = 255.0F);

struct OpenedFile;

// A source opened for decoding, with its format.
struct Source {
  std::filesystem::path path;
  Format format = Format::unknown;
  std::shared_ptr<OpenedFile> file;
};

// The first guess from the file name's extension (case-insensitive).
[[nodiscard]] Format format_from_extension(const std::filesystem::path& path);
// The format that the leading bytes announce, or unknown.
[[nodiscard]] Format format_from_signature(std::string_view head);

// Opens `path` (failure: the system's description) and detects its format from its first bytes,
// which replace the extension's guess when they match a known format (failure: only an I/O error
// while reading them). Returned as two steps so that the caller can tell them apart.
[[nodiscard]] std::expected<std::shared_ptr<OpenedFile>, std::string> open_file(
    const std::filesystem::path& path);
[[nodiscard]] std::expected<Source, std::string> detect_format(std::shared_ptr<OpenedFile> file);

// The stored width and height, read without decoding. `bytes` is the whole file when the caller
// holds it already (JPEG headers are then read from memory), else empty.
struct Dimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
[[nodiscard]] std::expected<Dimensions, std::string> stored_dimensions(const Source& source,
                                                                       std::string_view bytes);

// A decoder over one source. Created from a source whose header it reads; decodes once.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // Stored (not upright) width and height.
  [[nodiscard]] virtual Dimensions dimensions() const = 0;
  // The stored orientation; a failure to read it counts as 1.
  [[nodiscard]] virtual Orientation orientation() = 0;
  // Decodes the picture upright, at `out` (upright sides) when that differs from the upright
  // size, else at full size, in the picture's own sample type (JPEG: 8-bit RGB). Resizing is
  // Lanczos with three lobes; see `resize_to_fit` for how `out` is usually chosen.
  [[nodiscard]] virtual std::expected<Picture, std::string> decode(Orientation orientation,
                                                                   Dimensions out) = 0;
};

// Creates the decoder for the source's format. Failures: no format was determined, the format
// has no decoder, the header is unreadable (with the codec's description).
[[nodiscard]] std::expected<std::unique_ptr<Decoder>, std::string> make_decoder(
    const Source& source);

// The sides of a w × h picture fit within a box: r = min(W ÷ w, H ÷ h), sides round(w × r) and
// round(h × r), half away from zero, each at least 1.
[[nodiscard]] Dimensions fit_within(Dimensions picture, Dimensions box);

// Applies an orientation transform to a decoded picture (quarter turns swap the sides).
[[nodiscard]] Picture orient(const Picture& picture, Orientation orientation);

// Resizes to fit within `box` (Lanczos, three lobes, sides as `fit_within` gives them); a
// picture whose sides stay the same comes back unchanged.
[[nodiscard]] Picture resize_to_fit(Picture picture, Dimensions box);

// 8-bit RGB: grey is expanded, alpha dropped without compositing, deeper samples reduced.
[[nodiscard]] Picture to_rgb8(Picture picture);

// Baseline JPEG encoding of 8-bit RGB pictures to memory (4:2:0, standard tables, no metadata).
// One encoder serves every encode of a derivation: it keeps its handle and one output buffer
// sized for the first picture it encodes.
class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;
  // The bytes stay valid until the next encode. `quality` 1..100. Failure: TurboJPEG's text.
  [[nodiscard]] std::expected<std::string_view, std::string> encode(const Picture& rgb,
                                                                    int quality);

  // The colour conversion and chroma subsampling of `rgb`, made once into the encoder's planes;
  // every `encode_planes` after it compresses those planes, so that re-encodes of the same
  // pixels at other qualities skip that work. The bytes are those `encode` gives.
  [[nodiscard]] std::expected<void, std::string> set_planes(const Picture& rgb);
  // `quality` 1..100; the bytes stay valid until the next encode. Fails without planes.
  [[nodiscard]] std::expected<std::string_view, std::string> encode_planes(int quality);

 private:
  void* handle_ = nullptr;
  PixelBuffer buffer_;
  PixelBuffer planes_;
  std::uint32_t planes_width_ = 0;
  std::uint32_t planes_height_ = 0;
};

}  // namespace kestrune::codec
