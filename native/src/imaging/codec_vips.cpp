// Every format but JPEG: through the libvips module, loaded on first use (see vips_module.h).
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <vector>

#include "imaging/codec_pipeline.h"
#include "imaging/vips_module.h"
#include "util/os_error.h"

namespace kestrune::codec {
namespace {

constexpr std::size_t kErrorSize = 1024;

// The module beside the executable first, then in ../lib/kestrune beside it (the installed
// layout), and only in builds that are not packaged where the build put it: an installed program
// must never pick up a module from a build folder.
std::expected<const KestruneVipsApi*, std::string> vips_api() {
  static std::once_flag once;
  static const KestruneVipsApi* api = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    std::vector<std::string> candidates;
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
      const std::filesystem::path dir =
          std::filesystem::path(std::string(exe, static_cast<std::size_t>(n))).parent_path();
      candidates.push_back((dir / "libkestrune_vips.so").string());
      candidates.push_back(
          (dir.parent_path() / "lib" / "kestrune" / "libkestrune_vips.so").string());
    }
#ifdef KESTRUNE_VIPS_MODULE
    candidates.emplace_back(KESTRUNE_VIPS_MODULE);
#endif
    std::string errors;
    for (const std::string& path : candidates) {
      if (path.empty() || ::access(path.c_str(), R_OK) != 0) continue;
      void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) {
        errors = ::dlerror();
        continue;
      }
      auto entry = reinterpret_cast<KestruneVipsEntry>(::dlsym(handle, "kestrune_vips_api"));
      if (entry != nullptr) {
        api = entry();
        return;
      }
      errors = "no kestrune_vips_api in " + path;
    }
    failure = "libvips is not available" + (errors.empty() ? std::string() : ": " + errors);
  });
  if (api == nullptr) return std::unexpected(failure);
  return api;
}

// From the open file `file`, or from memory (`file` null). The module borrows the descriptor for
// the call: its interface is plain C.
std::expected<KestruneVipsImage*, std::string> open_image(const KestruneVipsApi* api,
                                                          const util::Fd* file,
                                                          std::string_view bytes) {
  char error[kErrorSize] = {};
  const int fd = file != nullptr ? file->get() : -1;
  KestruneVipsImage* image = api->open(fd, bytes.data(), bytes.size(), error, sizeof error);
  if (image == nullptr) return std::unexpected(std::string(error));
  return image;
}

std::size_t sample_bytes(const KestruneVipsInfo& info) {
  return info.sample == 0 ? 1 : info.sample == 1 ? 2 : 4;
}

class VipsDecoder final : public Decoder {
 public:
  // `whole_frame`: the loader keeps the whole frame (4 bytes a pixel) and takes it with the
  // first row, as those of GIF, WebP and HEIF do.
  VipsDecoder(const KestruneVipsApi* api, KestruneVipsImage* image, bool whole_frame)
      : api_(api), image_(image) {
    api_->info(image_, &info_);
    const quality::Size size = dimensions();
    if (whole_frame) frame_bytes_ = std::uint64_t{size.width} * size.height * 4;
  }

  // The decoding limit for a picture of `held` sides (0 × 0: the loader's own memory alone).
  [[nodiscard]] std::expected<void, std::string> fits(quality::Size held) const {
    const std::size_t pixel = sample_bytes(info_) * static_cast<std::size_t>(info_.bands);
    return check_decode_limit(dimensions(), held, pixel, info_.sample == 0 && info_.bands == 3,
                              frame_bytes_);
  }
  ~VipsDecoder() override { api_->close(image_); }
  VipsDecoder(const VipsDecoder&) = delete;
  VipsDecoder& operator=(const VipsDecoder&) = delete;

  [[nodiscard]] quality::Size dimensions() const override {
    return {static_cast<std::uint32_t>(info_.width), static_cast<std::uint32_t>(info_.height)};
  }

  Orientation orientation() override { return static_cast<Orientation>(info_.orientation); }

  std::expected<Picture, std::string> decode(Orientation orientation, quality::Size out) override {
    const SampleType type = info_.sample == 0   ? SampleType::u8
                            : info_.sample == 1 ? SampleType::u16
                                                : SampleType::f32;
    const auto bands = static_cast<std::uint8_t>(info_.bands);
    if (auto room = fits(out); !room) {
      damaged_ = true;  // the content's size, not the reading, is at fault
      return std::unexpected(room.error());
    }
    return run_rows(dimensions(), type, bands, bands, info_.full_scale, orientation, out, false,
                    [&](RowSink& sink) -> std::expected<void, std::string> {
                      char error[kErrorSize] = {};
                      auto forward = [](void* context, const unsigned char* row) {
                        static_cast<RowSink*>(context)->put_row(row);
                      };
                      if (api_->read_rows(image_, forward, &sink, error, sizeof error) != 0) {
                        // libvips fails rows only for their data: cut short or corrupt.
                        damaged_ = true;
                        return std::unexpected(std::string(error));
                      }
                      return {};
                    });
  }

  [[nodiscard]] bool damaged() const override { return damaged_; }
  [[nodiscard]] std::optional<std::string_view> exif_payload() const override {
    return std::nullopt;
  }

 private:
  const KestruneVipsApi* api_;
  KestruneVipsImage* image_;
  KestruneVipsInfo info_{};
  std::uint64_t frame_bytes_ = 0;
  bool damaged_ = false;
};

// The loaders that hold the whole frame while they read, whatever is done with its rows.
bool holds_whole_frame(Format format) {
  return format == Format::gif || format == Format::webp || format == Format::heif;
}

// A picture in memory opened to its header, with its stored size; the caller closes it.
struct OpenedBytes {
  const KestruneVipsApi* api;
  KestruneVipsImage* image;
  quality::Size size;
};

std::expected<OpenedBytes, std::string> open_bytes(std::string_view bytes) {
  auto api = vips_api();
  if (!api) return std::unexpected(api.error());
  auto image = open_image(*api, nullptr, bytes);
  if (!image) return std::unexpected(image.error());
  KestruneVipsInfo info{};
  (*api)->info(*image, &info);
  return OpenedBytes{*api, *image,
                     quality::Size{static_cast<std::uint32_t>(info.width),
                                   static_cast<std::uint32_t>(info.height)}};
}

}  // namespace

std::expected<std::unique_ptr<Decoder>, std::string> make_vips_decoder(const Source& source) {
  auto api = vips_api();
  if (!api) return std::unexpected(api.error());
  if (::lseek(source.file->fd.get(), 0, SEEK_SET) < 0)
    return std::unexpected(util::os_error(errno));
  auto image = open_image(*api, &source.file->fd, {});
  if (!image) return std::unexpected(image.error());
  // The header is read, no row yet.
  auto decoder = std::make_unique<VipsDecoder>(*api, *image, holds_whole_frame(source.format));
  if (auto room = decoder->fits({0, 0}); !room) return std::unexpected(room.error());
  return decoder;
}

std::expected<quality::Size, std::string> vips_dimensions(std::string_view bytes) {
  auto opened = open_bytes(bytes);
  if (!opened) return std::unexpected(opened.error());
  opened->api->close(opened->image);
  return opened->size;
}

std::expected<void, std::string> vips_check_whole(std::string_view bytes, Format format) {
  auto opened = open_bytes(bytes);
  if (!opened) return std::unexpected(opened.error());
  const auto [api, image, size] = *opened;
  // Rows are dropped as they come, but some loaders hold the whole frame while they read.
  if (holds_whole_frame(format)) {
    if (auto fits =
            check_decode_limit(size, {0, 0}, 1, true, std::uint64_t{size.width} * size.height * 4);
        !fits) {
      api->close(image);
      return std::unexpected(fits.error());
    }
  }
  char error[kErrorSize] = {};
  const int rc = api->read_rows(
      image, [](void*, const unsigned char*) {}, nullptr, error, sizeof error);
  api->close(image);
  if (rc != 0) return std::unexpected(std::string(error));
  return {};
}

}  // namespace kestrune::codec
