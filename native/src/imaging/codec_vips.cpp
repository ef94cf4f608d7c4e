// Every format but JPEG through libvips: started on first use, one worker, no operation cache.
// Pixels are streamed from vips regions, top to bottom, into the codec's row pipeline.
#include <algorithm>
#include <mutex>
#include <vips/vips8>

#include "imaging/codec_pipeline.h"

namespace kestrune::codec {
namespace {

// Rows asked of vips at a time.
constexpr int kStripRows = 16;

// vips's error buffer as one line, then cleared.
std::string vips_failure() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  std::string line;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t to = text.find('\n', from);
    if (to == std::string::npos) to = text.size();
    std::string_view part(text.data() + from, to - from);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\r')) part.remove_suffix(1);
    if (!part.empty()) {
      if (!line.empty()) line += "; ";
      line += part;
    }
    from = to + 1;
  }
  return line.empty() ? "unknown libvips error" : line;
}

std::string one_line(const vips::VError& e) {
  std::string text = e.what();
  std::replace(text.begin(), text.end(), '\n', ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  vips_error_clear();
  return text.empty() ? "unknown libvips error" : text;
}

std::expected<void, std::string> start_vips() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    if (VIPS_INIT("kestrune") != 0) {
      failure = vips_failure();
      return;
    }
    vips_concurrency_set(1);
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
  });
  if (!failure.empty()) return std::unexpected(failure);
  return {};
}

// The picture in a sample type the pipeline keeps (8 bits, 16 bits or float) and at most four
// bands; CMYK is turned into RGB first.
struct Prepared {
  vips::VImage image;
  SampleType type;
  float full_scale;
};

Prepared prepare(vips::VImage image) {
  const VipsInterpretation interpretation = image.interpretation();
  if (interpretation == VIPS_INTERPRETATION_CMYK) {
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
  }
  if (image.bands() > 4) image = image.extract_band(0, vips::VImage::option()->set("n", 3));
  switch (image.format()) {
    case VIPS_FORMAT_UCHAR:
      return {image, SampleType::u8, 255.0F};
    case VIPS_FORMAT_USHORT:
      return {image, SampleType::u16, 65535.0F};
    default: {
      float scale = 255.0F;
      if (interpretation == VIPS_INTERPRETATION_scRGB) scale = 1.0F;
      if (interpretation == VIPS_INTERPRETATION_RGB16 ||
          interpretation == VIPS_INTERPRETATION_GREY16) {
        scale = 65535.0F;
      }
      return {image.cast(VIPS_FORMAT_FLOAT), SampleType::f32, scale};
    }
  }
}

class VipsDecoder final : public Decoder {
 public:
  explicit VipsDecoder(vips::VImage image) : image_(std::move(image)) {}
  ~VipsDecoder() override {
    image_ = vips::VImage();
    vips_thread_shutdown();  // frees this thread's vips buffers
  }
  VipsDecoder(const VipsDecoder&) = delete;
  VipsDecoder& operator=(const VipsDecoder&) = delete;

  [[nodiscard]] Dimensions dimensions() const override {
    return {static_cast<std::uint32_t>(image_.width()),
            static_cast<std::uint32_t>(image_.height())};
  }

  Orientation orientation() override {
    const int o = vips_image_get_orientation(image_.get_image());
    return o >= 1 && o <= 8 ? static_cast<Orientation>(o) : 1;
  }

  std::expected<Picture, std::string> decode(Orientation orientation, Dimensions out) override {
    Prepared prepared;
    try {
      prepared = prepare(image_);
    } catch (const vips::VError& e) {
      return std::unexpected(one_line(e));
    }
    VipsImage* image = prepared.image.get_image();
    const auto bands = static_cast<std::uint8_t>(prepared.image.bands());
    return run_rows(dimensions(), prepared.type, bands, prepared.full_scale, orientation, out,
                    [&](RowSink& sink) -> std::expected<void, std::string> {
                      VipsRegion* region = vips_region_new(image);
                      const int width = image->Xsize;
                      const int height = image->Ysize;
                      for (int y = 0; y < height; y += kStripRows) {
                        VipsRect rect{0, y, width, std::min(kStripRows, height - y)};
                        if (vips_region_prepare(region, &rect) != 0) {
                          g_object_unref(region);
                          return std::unexpected(vips_failure());
                        }
                        for (int i = 0; i < rect.height; ++i) {
                          sink.put_row(reinterpret_cast<const std::uint8_t*>(
                              VIPS_REGION_ADDR(region, 0, y + i)));
                        }
                      }
                      g_object_unref(region);
                      return {};
                    });
  }

 private:
  vips::VImage image_;
};

std::expected<vips::VImage, std::string> load_header(const Source& source) {
  if (auto started = start_vips(); !started) return std::unexpected(started.error());
  const std::string path = source.path.string();
  if (vips_foreign_find_load(path.c_str()) == nullptr) return std::unexpected(vips_failure());
  try {
    return vips::VImage::new_from_file(
        path.c_str(), vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
  } catch (const vips::VError& e) {
    return std::unexpected(one_line(e));
  }
}

}  // namespace

std::expected<std::unique_ptr<Decoder>, std::string> make_vips_decoder(const Source& source) {
  auto image = load_header(source);
  if (!image) {
    vips_thread_shutdown();
    return std::unexpected(image.error());
  }
  return std::make_unique<VipsDecoder>(std::move(*image));
}

std::expected<Dimensions, std::string> vips_dimensions(const Source& source) {
  std::expected<Dimensions, std::string> result;
  {
    auto image = load_header(source);
    if (image) {
      result = Dimensions{static_cast<std::uint32_t>(image->width()),
                          static_cast<std::uint32_t>(image->height())};
    } else {
      result = std::unexpected(image.error());
    }
  }
  vips_thread_shutdown();
  return result;
}

}  // namespace kestrune::codec
