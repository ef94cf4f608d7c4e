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

  // Replaces the output with the picture at quality `q` (clamped to 1..100). With `stop_at`, an
  // output that reaches that length (metadata included) is not finished: it is known only to be
  // at least that long, `length` gives `stop_at`, and there is no output to keep.
  std::expected<void, std::string> encode(int q, std::optional<std::uint64_t> stop_at = {}) {
    const std::size_t reserve = head_.size() - kStartOfImage.size();
    // libjpeg's stream begins with its start-of-image marker, so an output is the stream and
    // the metadata: the stream may stop `reserve` bytes short of `stop_at`.
    const std::size_t limit =
        stop_at && *stop_at > reserve ? static_cast<std::size_t>(*stop_at - reserve) : SIZE_MAX;
    auto bytes = encoder_.encode_planes_below(std::clamp(q, 1, 100), reserve, limit);
    if (!bytes) return std::unexpected(fmt::format("encode {}: {}", dest_path_, bytes.error()));
    stopped_ = !bytes->has_value();
    if (stopped_) {
      length_ = *stop_at;
      output_ = {};
      return {};
    }
    output_ = **bytes;
    const auto stream = std::string_view(reinterpret_cast<const char*>(output_.data()) + reserve,
                                         output_.size() - reserve);
    // What inject does with the stream: the metadata after its start-of-image marker, or, for
    // a stream without one, nothing.
    if (!stream.starts_with(kStartOfImage)) output_ = output_.subspan(reserve);
    with_head_ = stream.starts_with(kStartOfImage);
    length_ = output_.size();
    return {};
  }
  // The whole output, metadata included; valid until the next encode.
  [[nodiscard]] std::string_view output() {
    if (with_head_) std::memcpy(output_.data(), head_.data(), head_.size());
    return {reinterpret_cast<const char*>(output_.data()), output_.size()};
  }
  [[nodiscard]] std::uint64_t length() const { return length_; }
  [[nodiscard]] bool stopped() const { return stopped_; }

 private:
  static constexpr std::string_view kStartOfImage{"\xFF\xD8", 2};

  const std::string& dest_path_;
  std::string head_;  // the start-of-image marker and every segment inject puts after it
  codec::JpegEncoder encoder_;
  std::span<std::uint8_t> output_;
  std::uint64_t length_ = 0;
  bool with_head_ = false;
  bool stopped_ = false;
};

// The length from which the size loop's next step after an encode at `q` is the tier's lowest
// quality whatever the exact length, so that an encode which reaches it need not be finished:
// the loop's choices stay the same. None when the lowest quality is not below `q` (the loop
// would end there and the shrink needs the exact length). The step falls as the length grows.
std::optional<std::uint64_t> floor_length(QualityTier tier, int q, double k) {
  const quality::TierLimits& limits = quality::tier_limits(tier);
  const auto quality = static_cast<std::uint8_t>(q);
  if (limits.quality_low >= q) return std::nullopt;
  std::uint64_t low = 1, high = std::uint64_t{1} << 50;
  if (quality::next_quality(tier, quality, high, k) != limits.quality_low) return std::nullopt;
  while (low < high) {
    const std::uint64_t mid = low + (high - low) / 2;
    if (quality::next_quality(tier, quality, mid, k) == limits.quality_low) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  // A little past that length, so that the last bit of the logarithm cannot matter.
  return std::max(low + low / 64, limits.accept_bytes + 1);
}

// The first encode, the size loop and the final shrink; the sides of the last output.
std::expected<quality::Size, std::string> encode_to_budget(Encoder& encoder, QualityTier tier,
                                                           const codec::Picture& rgb) {
  const quality::TierLimits& limits = quality::tier_limits(tier);
  quality::Size size{rgb.width, rgb.height};
  const std::uint64_t pixels = static_cast<std::uint64_t>(size.width) * size.height;
  int q = quality::predict_quality(tier, limits.budget_bytes, pixels);
  if (!limits.size_loop) {
    if (auto done = encoder.encode(q); !done) return std::unexpected(done.error());
    return size;
  }
  const double k = quality::step_constant(tier, pixels);
  // An encode that another step follows only needs its length up to the floor length.
  auto stop_at = [&](unsigned steps) {
    return steps < quality::MAX_QUALITY_STEPS ? floor_length(tier, q, k) : std::nullopt;
  };
  if (auto done = encoder.encode(q, stop_at(0)); !done) return std::unexpected(done.error());
  for (unsigned step = 0;
       step < quality::MAX_QUALITY_STEPS && encoder.length() > limits.accept_bytes; ++step) {
    const int next = quality::next_quality(tier, static_cast<std::uint8_t>(q), encoder.length(), k);
    if (next >= q) break;
    q = next;
    if (auto done = encoder.encode(q, stop_at(step + 1)); !done) {
      return std::unexpected(done.error());
    }
  }
  if (encoder.length() > limits.accept_bytes) {
    const quality::Size box = quality::final_shrink_box(tier, size, encoder.length());
    // Resized while it is converted to planes: the smaller picture is never held whole. It is
    // 8-bit RGB as it comes from the resizer.
    auto fitted = encoder.set_picture_fitted(rgb, box);
    if (!fitted) return std::unexpected(fitted.error());
    size = *fitted;
    if (auto done = encoder.encode(q); !done) return std::unexpected(done.error());
  }
  return size;
}

}  // namespace

std::expected<CompressResult, std::string> compress_to_tier(const std::string& src_path,
                                                            const std::string& dest_path,
                                                            QualityTier tier,
                                                            const util::Fd& source_folder) {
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

  const codec::Picture rgb = codec::to_rgb8(std::move(decoded->picture));
  Encoder encoder(dest_path, decoded->exif);
  if (auto set = encoder.set_picture(rgb); !set) return std::unexpected(set.error());
  auto encoded = encode_to_budget(encoder, tier, rgb);
  if (!encoded) return std::unexpected(encoded.error());
  const quality::Size size = *encoded;
  return compress_to_jpeg(src_path, dest_path, encoder.output(), original_bytes, size.width,
                          size.height, source_folder);
}

}  // namespace kestrune::derive
