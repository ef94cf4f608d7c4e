// The derivation of the standard, high_resolution and maximum tiers: a straight line of stages,
// with the size arithmetic in the quality model.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <span>

#include "imaging/codec.h"
#include "imaging/derive.h"
#include "imaging/jpeg_metadata.h"
#include "util/os_error.h"

namespace kestrune::derive {
namespace {

using quality::QualityTier;

// The decoded picture, upright and at the planned size, with the copy of the source's Exif
// payload that every encode carries.
struct Decoded {
  codec::Picture picture;
  std::optional<std::string> exif;
};

std::expected<Decoded, std::string> decode_upright(const std::string& src_path,
                                                   const codec::Source& source, QualityTier tier) {
  auto decoder = codec::make_decoder(source);
  if (!decoder) return std::unexpected(fmt::format("decode {}: {}", src_path, decoder.error()));
  const codec::Orientation orientation = (*decoder)->orientation();
  // Upright sides and the planned size are known before any pixel is decoded, so the decoder
  // resizes (and turns) while it decodes.
  const quality::Size stored = (*decoder)->dimensions();
  const quality::Size upright =
      codec::swaps_sides(orientation) ? quality::Size{stored.height, stored.width} : stored;
  const quality::Size planned = quality::plan_size(tier, upright.width, upright.height);
  const quality::Size out = planned == upright ? upright : codec::fit_within(upright, planned);
  Decoded decoded;
  try {
    auto picture = (*decoder)->decode(orientation, out);
    if (!picture) {
      // A picture that is not whole is the content's fault, not the reading's.
      return std::unexpected(fmt::format("{} {}: {}", (*decoder)->damaged() ? "decode" : "read",
                                         src_path, picture.error()));
    }
    decoded.picture = std::move(*picture);
  } catch (const std::bad_alloc&) {
    return std::unexpected(fmt::format("read {}: out of memory", src_path));
  }
  if (auto payload = (*decoder)->exif_payload()) decoded.exif.emplace(*payload);
  return decoded;
}

// Encodes one 8-bit RGB picture at the qualities asked for and puts the metadata in; the lengths
// the size loop compares include it. The metadata is the same for every encode, so it is made
// once: each stream is written after room for it, a length is the stream's plus the metadata's,
// and only the output that is kept gets the metadata written in front (no copy of any stream).
class Encoder {
 public:
  Encoder(const std::string& dest_path, const std::optional<std::string>& exif)
      : dest_path_(dest_path),
        head_(jpeg_metadata::inject(std::string(kStartOfImage),
                                    exif ? std::optional<std::string_view>(*exif) : std::nullopt,
                                    jpeg_metadata::SRGB_ICC)) {}

  // The picture that the next encodes take, converted to the encoder's planes once.
  std::expected<void, std::string> set_picture(const codec::Picture& rgb) {
    if (auto set = encoder_.set_planes(rgb); !set) {
      return std::unexpected(fmt::format("encode {}: {}", dest_path_, set.error()));
    }
    return {};
  }

  // `rgb` resized to fit within `box` as the picture of the next encodes; its sides.
  std::expected<quality::Size, std::string> set_picture_fitted(const codec::Picture& rgb,
                                                               quality::Size box) {
    auto set = encoder_.set_planes_fitted(rgb, box);
    if (!set) return std::unexpected(fmt::format("encode {}: {}", dest_path_, set.error()));
    return *set;
  }

  // Replaces the output with the picture at quality `q` (clamped to 1..100).
  std::expected<void, std::string> encode(int q) {
    const std::size_t reserve = head_.size() - kStartOfImage.size();
    auto bytes = encoder_.encode_planes(std::clamp(q, 1, 100), reserve);
    if (!bytes) return std::unexpected(fmt::format("encode {}: {}", dest_path_, bytes.error()));
    output_ = *bytes;
    const auto stream = std::string_view(reinterpret_cast<const char*>(bytes->data()) + reserve,
                                         bytes->size() - reserve);
    // What inject does with the stream: the metadata after its start-of-image marker, or, for
    // a stream without one, nothing.
    if (!stream.starts_with(kStartOfImage)) output_ = output_.subspan(reserve);
    with_head_ = stream.starts_with(kStartOfImage);
    return {};
  }
  // The whole output, metadata included; valid until the next encode.
  [[nodiscard]] std::string_view output() {
    if (with_head_) std::memcpy(output_.data(), head_.data(), head_.size());
    return {reinterpret_cast<const char*>(output_.data()), output_.size()};
  }
  [[nodiscard]] std::uint64_t length() const { return output_.size(); }

 private:
  static constexpr std::string_view kStartOfImage{"\xFF\xD8", 2};

  const std::string& dest_path_;
  std::string head_;  // the start-of-image marker and every segment inject puts after it
  codec::JpegEncoder encoder_;
  std::span<std::uint8_t> output_;
  bool with_head_ = false;
};

}  // namespace

std::expected<CompressResult, std::string> compress_to_tier(const std::string& src_path,
                                                            const std::string& dest_path,
                                                            QualityTier tier) {
  const quality::TierLimits& limits = quality::tier_limits(tier);
  struct stat st {};
  if (::stat(src_path.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("stat {}: {}", src_path, util::os_error(errno)));
  }
  const auto original_bytes = static_cast<std::uint64_t>(st.st_size);

  // The one open of the source: the decoder reads its head, header and pixels from it.
  auto file = codec::open_file(src_path);
  if (!file) return std::unexpected(fmt::format("open {}: {}", src_path, file.error()));
  auto source = codec::detect_format(std::move(*file));
  if (!source) return std::unexpected(fmt::format("format {}: {}", src_path, source.error()));
  auto decoded = decode_upright(src_path, *source, tier);
  if (!decoded) return std::unexpected(decoded.error());
  source->file.reset();

  codec::Picture rgb = codec::to_rgb8(std::move(decoded->picture));
  quality::Size size{rgb.width, rgb.height};
  const std::uint64_t pixels = static_cast<std::uint64_t>(size.width) * size.height;

  Encoder encoder(dest_path, decoded->exif);
  int q = quality::predict_quality(tier, limits.budget_bytes, pixels);
  if (auto set = encoder.set_picture(rgb); !set) return std::unexpected(set.error());
  if (auto done = encoder.encode(q); !done) return std::unexpected(done.error());

  if (limits.size_loop) {
    const double k = quality::step_constant(tier, pixels);
    for (unsigned step = 0;
         step < quality::MAX_QUALITY_STEPS && encoder.length() > limits.accept_bytes; ++step) {
      const int next =
          quality::next_quality(tier, static_cast<std::uint8_t>(q), encoder.length(), k);
      if (next >= q) break;
      q = next;
      if (auto done = encoder.encode(q); !done) return std::unexpected(done.error());
    }
    if (encoder.length() > limits.accept_bytes) {
      const quality::Size box = quality::final_shrink_box(tier, size, encoder.length());
      // Resized while it is converted to planes: the smaller picture is never held whole. It
      // is 8-bit RGB as it comes from the resizer.
      auto fitted = encoder.set_picture_fitted(rgb, box);
      if (!fitted) return std::unexpected(fitted.error());
      size = *fitted;
      if (auto done = encoder.encode(q); !done) return std::unexpected(done.error());
    }
  }
  return compress_to_jpeg(src_path, dest_path, encoder.output(), original_bytes, size.width,
                          size.height);
}

}  // namespace kestrune::derive
