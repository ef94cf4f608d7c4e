// The derivation of the standard, high_resolution and maximum tiers: a straight line of stages,
// with the size arithmetic in the quality model.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <new>

#include "imaging/codec.h"
#include "imaging/derive.h"
#include "imaging/jpeg_metadata.h"
#include "util/os_error.h"

namespace kestrune::derive {
namespace {

using quality::QualityTier;

// Encodes and puts the metadata in; the lengths the size loop compares include it.
class Encodes {
 public:
  Encodes(const std::string& dest_path, std::optional<std::string> exif)
      : dest_path_(dest_path), exif_(std::move(exif)) {}

  // The picture that the next runs encode, converted to the encoder's planes once.
  std::expected<void, std::string> use(const codec::Picture& rgb) {
    if (auto set = encoder_.set_planes(rgb); !set) {
      return std::unexpected(fmt::format("encode {}: {}", dest_path_, set.error()));
    }
    return {};
  }

  std::expected<void, std::string> run(int q) {
    auto bytes = encoder_.encode_planes(std::clamp(q, 1, 100));
    if (!bytes) return std::unexpected(fmt::format("encode {}: {}", dest_path_, bytes.error()));
    output_ = jpeg_metadata::inject(std::string(*bytes),
                                    exif_ ? std::optional<std::string_view>(*exif_) : std::nullopt,
                                    jpeg_metadata::SRGB_ICC);
    return {};
  }
  [[nodiscard]] const std::string& output() const { return output_; }

 private:
  const std::string& dest_path_;
  std::optional<std::string> exif_;
  codec::JpegEncoder encoder_;
  std::string output_;
};

std::expected<codec::Picture, std::string> decode_upright(const std::string& src_path,
                                                          const codec::Source& source,
                                                          QualityTier tier) {
  auto decoder = codec::make_decoder(source);
  if (!decoder) return std::unexpected(fmt::format("decode {}: {}", src_path, decoder.error()));
  const codec::Orientation orientation = (*decoder)->orientation();
  // Upright sides and the planned size are known before any pixel is decoded, so the decoder
  // resizes (and turns) while it decodes.
  const codec::Dimensions stored = (*decoder)->dimensions();
  const codec::Dimensions upright =
      codec::swaps_sides(orientation) ? codec::Dimensions{stored.height, stored.width} : stored;
  const quality::Size planned = quality::plan_size(tier, upright.width, upright.height);
  const codec::Dimensions out = planned == quality::Size{upright.width, upright.height}
                                    ? upright
                                    : codec::fit_within(upright, {planned.width, planned.height});
  try {
    auto picture = (*decoder)->decode(orientation, out);
    if (!picture) {
      // A picture that is not whole is the content's fault, not the reading's.
      return std::unexpected(fmt::format("{} {}: {}", (*decoder)->damaged() ? "decode" : "read",
                                         src_path, picture.error()));
    }
    return std::move(*picture);
  } catch (const std::bad_alloc&) {
    return std::unexpected(fmt::format("read {}: out of memory", src_path));
  }
}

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

  auto file = codec::open_file(src_path);
  if (!file) return std::unexpected(fmt::format("open {}: {}", src_path, file.error()));
  auto source = codec::detect_format(std::move(*file));
  if (!source) return std::unexpected(fmt::format("format {}: {}", src_path, source.error()));
  auto decoded = decode_upright(src_path, *source, tier);
  if (!decoded) return std::unexpected(decoded.error());

  // The head comes from the file just decoded, not from whatever the path names by now.
  std::optional<std::string> exif;
  if (auto head = codec::read_head(*source->file, jpeg_metadata::HEAD_LIMIT)) {
    if (auto payload = jpeg_metadata::read_exif_payload(*head)) exif.emplace(*payload);
  }
  source->file.reset();

  codec::Picture rgb = codec::to_rgb8(std::move(*decoded));
  std::uint32_t w = rgb.width;
  std::uint32_t h = rgb.height;
  const std::uint64_t pixels = static_cast<std::uint64_t>(w) * h;

  Encodes encodes(dest_path, std::move(exif));
  int q = quality::predict_quality(tier, limits.budget_bytes, pixels);
  if (auto used = encodes.use(rgb); !used) return std::unexpected(used.error());
  if (auto done = encodes.run(q); !done) return std::unexpected(done.error());

  if (limits.size_loop) {
    const double k = quality::step_constant(tier, pixels);
    for (int step = 0; step < 3 && encodes.output().size() > limits.accept_bytes; ++step) {
      const int next =
          quality::next_quality(tier, static_cast<std::uint8_t>(q), encodes.output().size(), k);
      if (next >= q) break;
      q = next;
      if (auto done = encodes.run(q); !done) return std::unexpected(done.error());
    }
    if (encodes.output().size() > limits.accept_bytes) {
      const quality::Size box = quality::final_shrink_box(tier, {w, h}, encodes.output().size());
      rgb = codec::to_rgb8(codec::resize_to_fit(std::move(rgb), {box.width, box.height}));
      w = rgb.width;
      h = rgb.height;
      if (auto used = encodes.use(rgb); !used) return std::unexpected(used.error());
      if (auto done = encodes.run(q); !done) return std::unexpected(done.error());
    }
  }
  return compress_to_jpeg(src_path, dest_path, encodes.output(), original_bytes, w, h);
}

}  // namespace kestrune::derive
