// Every format but JPEG: through the libvips module, loaded on first use (see vips_module.h).
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <vector>

#include "imaging/codec_pipeline.h"
#include "imaging/vips_module.h"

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

std::expected<KestruneVipsImage*, std::string> open_image(const KestruneVipsApi* api,
                                                          const Source& source) {
  char error[kErrorSize] = {};
  KestruneVipsImage* image = api->open(source.path.c_str(), error, sizeof error);
  if (image == nullptr) return std::unexpected(std::string(error));
  return image;
}

class VipsDecoder final : public Decoder {
 public:
  VipsDecoder(const KestruneVipsApi* api, KestruneVipsImage* image) : api_(api), image_(image) {
    api_->info(image_, &info_);
  }
  ~VipsDecoder() override { api_->close(image_); }
  VipsDecoder(const VipsDecoder&) = delete;
  VipsDecoder& operator=(const VipsDecoder&) = delete;

  [[nodiscard]] Dimensions dimensions() const override {
    return {static_cast<std::uint32_t>(info_.width), static_cast<std::uint32_t>(info_.height)};
  }

  Orientation orientation() override { return static_cast<Orientation>(info_.orientation); }

  std::expected<Picture, std::string> decode(Orientation orientation, Dimensions out) override {
    const SampleType type = info_.sample == 0   ? SampleType::u8
                            : info_.sample == 1 ? SampleType::u16
                                                : SampleType::f32;
    const auto bands = static_cast<std::uint8_t>(info_.bands);
    return run_rows(dimensions(), type, bands, bands, info_.full_scale, orientation, out,
                    [&](RowSink& sink) -> std::expected<void, std::string> {
                      char error[kErrorSize] = {};
                      auto forward = [](void* context, const unsigned char* row) {
                        static_cast<RowSink*>(context)->put_row(row);
                      };
                      if (api_->read_rows(image_, forward, &sink, error, sizeof error) != 0) {
                        return std::unexpected(std::string(error));
                      }
                      return {};
                    });
  }

 private:
  const KestruneVipsApi* api_;
  KestruneVipsImage* image_;
  KestruneVipsInfo info_{};
};

}  // namespace

std::expected<std::unique_ptr<Decoder>, std::string> make_vips_decoder(const Source& source) {
  auto api = vips_api();
  if (!api) return std::unexpected(api.error());
  auto image = open_image(*api, source);
  if (!image) return std::unexpected(image.error());
  return std::make_unique<VipsDecoder>(*api, *image);
}

std::expected<Dimensions, std::string> vips_dimensions(const Source& source) {
  auto api = vips_api();
  if (!api) return std::unexpected(api.error());
  auto image = open_image(*api, source);
  if (!image) return std::unexpected(image.error());
  KestruneVipsInfo info{};
  (*api)->info(*image, &info);
  (*api)->close(*image);
  return Dimensions{static_cast<std::uint32_t>(info.width),
                    static_cast<std::uint32_t>(info.height)};
}

}  // namespace kestrune::codec
