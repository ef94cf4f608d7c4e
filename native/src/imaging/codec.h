// The image codec: the few operations the tiered derivation needs, built for speed.
//
// JPEG sources (almost every photo) go through libjpeg-turbo: the header and the pixels through
// its libjpeg interface (line by line, at half size through the DCT when the planned picture is
// at most half the source), the encode as TurboJPEG's colour conversion into planes and a
// compression of those planes through libjpeg set up as TurboJPEG sets itself up (the same
// bytes, and a stream can be stopped once it is long enough). Every other format goes through
// libvips, which lives in a module of its own (libkestrune_vips.so, see vips_module.h) that is
// loaded and started only when such a source first needs it, with a concurrency of 1 and its
// operation cache off; without the module those formats fail to decode with "libvips is not
// available". Resizing (Lanczos, three lobes) and the orientation transforms are
// our own; decode, resize and orientation run as one stream of rows, so the full-size picture is
// held in memory only when it is encoded at full size.
//
// Only what is whole is decoded: a source whose picture data ends early or is corrupt (libjpeg's
// warnings of lost data, libvips loading with its fail-on-truncation setting) fails instead of
// coming out with invented rows; warnings that lose no pixel (extraneous bytes before a marker,
// an unknown JFIF revision, a file cut only in its end marker) do not fail it.
//
// Decoding limit: a derivation may hold DECODE_LIMIT_BYTES (3 GiB) for one picture: the picture
// decoded in its own sample type at the size it is decoded to (after shrinking on load), its
// 8-bit RGB copy when that type is another, the encoder's output buffer (3 bytes a pixel of that
// size) and the decoder's own whole-picture buffers at the declared size (multi-scan JPEG keeps
// 2 bytes a sample, GIF, WebP and HEIF loaders 4 bytes a pixel). The decoder's own buffers are
// checked when it is created, the sum when `decode` is asked for a size, both before any pixel
// memory is taken; a larger source is refused. At full size that admits an 8-bit JPEG of 536
// million pixels (a 65,500 × 8,192 stitched panorama; a 150 MP medium-format frame takes 0.9 GB),
// 16-bit RGB of 268 million and float RGBA of 146 million, while the standard tier, which holds
// about 8.4 million pixels, shrinks a baseline panorama of any declared size; a few hundred bytes
// declaring a progressive 60,000 × 60,000 (or a GIF of 65,535 × 65,535) fail at once instead of
// taking tens of GB or aborting inside the library.
//
// A JPEG of more than MAX_JPEG_SCANS scans is refused while decoding ("more than 100 scans"):
// every scan is a pass over all of the picture's coefficients, so thousands of empty scans in a
// small file would hold a decode for minutes.
//
// Only regular files (after links) are read: a FIFO, a device or a socket is refused without a
// read, and nothing waits on one (opening never blocks).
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
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "imaging/quality.h"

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
// while reading them). Returned as two steps so that the caller can tell them apart. Opening
// does not block; a file that is neither regular nor a folder opens, is not read, and fails at
// `make_decoder` ("not a regular file"). `is_special` tells the caller about it at once.
[[nodiscard]] std::expected<std::shared_ptr<OpenedFile>, std::string> open_file(
    const std::filesystem::path& path);
[[nodiscard]] std::expected<Source, std::string> detect_format(std::shared_ptr<OpenedFile> file);
[[nodiscard]] bool is_special(const OpenedFile& file);
// Reads the rest of the file from its current offset (failure: the system's description).
[[nodiscard]] std::expected<std::string, std::string> read_all(const OpenedFile& file);

inline constexpr std::uint64_t DECODE_LIMIT_BYTES = std::uint64_t{3} << 30;
// Cameras and encoders write a few scans: libjpeg's standard progression has 10 for colour (6 for
// grey), searched and hand-made scripts a few dozen at most; 100 leaves room for all of them.
inline constexpr int MAX_JPEG_SCANS = 100;

// The stored width and height of the whole file `bytes`, read from those bytes without decoding;
// `name` gives the first format guess by its extension, the bytes' signature replaces it.
[[nodiscard]] std::expected<quality::Size, std::string> stored_dimensions(
    const std::filesystem::path& name, std::string_view bytes);

// Whether the whole file `bytes` holds a whole picture, checked without keeping its pixels: a
// JPEG has every scan decoded at the smallest DCT scale, other formats the codec reads have
// every row read with libvips's fail-on-truncation setting; picture data that ends early or is
// corrupt fails, with the codec's description (as the derived tiers' decode does). A JPEG whose
// Multi-Picture Format index declares further images (a camera's previews after the main
// picture) must also hold each of them whole at its declared place, or fails with the cause of
// `jpeg_metadata::missing_declared_image`; one without a readable index is checked as before.
// Camera-raw files (by their extension: nef, cr2, cr3, arw, raf, dng), whose picture the codec
// does not decode, pass unchecked. `name` gives the first format guess, the bytes' signature
// replaces it.
[[nodiscard]] std::expected<void, std::string> check_whole(const std::filesystem::path& name,
                                                           std::string_view bytes);

// A decoder over one source. Created from a source whose header it reads; decodes once.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // Stored (not upright) width and height.
  [[nodiscard]] virtual quality::Size dimensions() const = 0;
  // The stored orientation; a failure to read it counts as 1.
  [[nodiscard]] virtual Orientation orientation() = 0;
  // Decodes the picture upright, at `out` (upright sides) when that differs from the upright
  // size, else at full size, in the picture's own sample type (JPEG: 8-bit RGB). Resizing is
  // Lanczos with three lobes; see `resize_to_fit` for how `out` is usually chosen.
  [[nodiscard]] virtual std::expected<Picture, std::string> decode(Orientation orientation,
                                                                   quality::Size out) = 0;
  // Whether the failure of `decode` was the content's: the picture data ending early or being
  // corrupt, or the picture beyond the decoding limit at the size asked for (rather than the
  // system failing to read or to give memory).
  [[nodiscard]] virtual bool damaged() const = 0;
  // The Exif payload that `jpeg_metadata::read_exif_payload` finds in the file's head (its first
  // `jpeg_metadata::HEAD_LIMIT` bytes from one read): a JPEG decoder's first read is that head,
  // so the metadata costs no read of its own. Other formats have none, since the walk needs a
  // JPEG's start-of-image marker. Valid while the decoder lives.
  [[nodiscard]] virtual std::optional<std::string_view> exif_payload() const = 0;
};

// Creates the decoder for the source's format. Failures: no format was determined, the format
// has no decoder, the header is unreadable (with the codec's description), the file is not
// regular, the declared size is beyond the decoding limit.
[[nodiscard]] std::expected<std::unique_ptr<Decoder>, std::string> make_decoder(
    const Source& source);

// The sides of a w × h picture fit within a box: r = min(W ÷ w, H ÷ h), sides round(w × r) and
// round(h × r), half away from zero, each at least 1.
[[nodiscard]] quality::Size fit_within(quality::Size picture, quality::Size box);

// Applies an orientation transform to a decoded picture (quarter turns swap the sides).
[[nodiscard]] Picture orient(const Picture& picture, Orientation orientation);

// Resizes to fit within `box` (Lanczos, three lobes, sides as `fit_within` gives them); a
// picture whose sides stay the same comes back unchanged.
[[nodiscard]] Picture resize_to_fit(Picture picture, quality::Size box);

// 8-bit RGB: grey is expanded, alpha dropped without compositing, deeper samples reduced.
[[nodiscard]] Picture to_rgb8(Picture picture);

class PlaneCompressor;

// Baseline JPEG encoding of 8-bit RGB pictures to memory (4:2:0, standard tables, no metadata).
// One encoder serves every encode of a derivation: it keeps its handle, its planes and one output
// buffer, each sized for the largest picture it has taken.
class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;
  // The bytes stay valid until the next encode. `quality` 1..100. Failure: TurboJPEG's or libjpeg's
  // text.
  [[nodiscard]] std::expected<std::string_view, std::string> encode(const Picture& rgb,
                                                                    int quality);

  // The colour conversion and chroma subsampling of `rgb`, made once into the encoder's planes;
  // every `encode_planes` after it compresses those planes, so that re-encodes of the same
  // pixels at other qualities skip that work. The bytes are those `encode` gives.
  [[nodiscard]] std::expected<void, std::string> set_planes(const Picture& rgb);
  // The planes of `resize_to_fit(rgb, box)`, made from its rows as the resizer gives them, so the
  // resized picture is never held whole; the sides that came out, or TurboJPEG's text. The
  // planes are those `set_planes` makes of the resized picture.
  [[nodiscard]] std::expected<quality::Size, std::string> set_planes_fitted(const Picture& rgb,
                                                                            quality::Size box);

  // Compresses the planes at `quality` (1..100); fails without planes. The stream is written
  // after `reserve` bytes that the caller may fill (segments that go before it), and the span
  // covers both; it stays valid until the next encode or `set_planes*`.
  [[nodiscard]] std::expected<std::span<std::uint8_t>, std::string> encode_planes(
      int quality, std::size_t reserve = 0);
  // The same, but a stream that reaches `limit` bytes is stopped there and gives none: for an
  // encode whose length only matters up to that point.
  [[nodiscard]] std::expected<std::optional<std::span<std::uint8_t>>, std::string>
  encode_planes_below(int quality, std::size_t reserve, std::size_t limit);

 private:
  [[nodiscard]] std::expected<void, std::string> size_planes(std::uint32_t width,
                                                             std::uint32_t height);

  void* handle_ = nullptr;  // TurboJPEG's, for the planes
  std::unique_ptr<PlaneCompressor> compressor_;
  PixelBuffer buffer_;
  PixelBuffer planes_;
  std::uint32_t planes_width_ = 0;
  std::uint32_t planes_height_ = 0;
};

}  // namespace kestrune::codec
