// Encoding from YUV planes: one colour conversion and subsampling per picture, then one
// compression per quality step.
#include <turbojpeg.h>

#include "imaging/codec.h"

namespace kestrune::codec {

std::expected<void, std::string> JpegEncoder::set_planes(const Picture& rgb) {
  planes_width_ = planes_height_ = 0;
  if (handle_ == nullptr) return std::unexpected(std::string(tjGetErrorStr2(nullptr)));
  if (!rgb.is_rgb8()) return std::unexpected(std::string("not an 8-bit RGB picture"));
  const auto w = static_cast<int>(rgb.width);
  const auto h = static_cast<int>(rgb.height);
  const unsigned long needed = tjBufSizeYUV2(w, 1, h, TJSAMP_420);
  if (needed == static_cast<unsigned long>(-1)) {
    return std::unexpected(std::string(tjGetErrorStr2(nullptr)));
  }
  if (planes_.size() < needed) planes_ = PixelBuffer(needed);
  auto* handle = static_cast<tjhandle>(handle_);
  if (tjEncodeYUV3(handle, rgb.pixels.data(), w, 0, h, TJPF_RGB, planes_.data(), 1, TJSAMP_420,
                   0) != 0) {
    return std::unexpected(std::string(tjGetErrorStr2(handle)));
  }
  planes_width_ = rgb.width;
  planes_height_ = rgb.height;
  return {};
}

std::expected<std::string_view, std::string> JpegEncoder::encode_planes(int quality) {
  if (handle_ == nullptr) return std::unexpected(std::string(tjGetErrorStr2(nullptr)));
  if (planes_width_ == 0) return std::unexpected(std::string("no picture to encode"));
  const auto w = static_cast<int>(planes_width_);
  const auto h = static_cast<int>(planes_height_);
  const unsigned long needed = tjBufSize(w, h, TJSAMP_420);
  if (needed == static_cast<unsigned long>(-1)) {
    return std::unexpected(std::string(tjGetErrorStr2(nullptr)));
  }
  if (buffer_.size() < needed) buffer_ = PixelBuffer(needed);
  unsigned char* out = buffer_.data();
  unsigned long size = buffer_.size();
  auto* handle = static_cast<tjhandle>(handle_);
  if (tjCompressFromYUV(handle, planes_.data(), w, 1, h, TJSAMP_420, &out, &size, quality,
                        TJFLAG_NOREALLOC) != 0) {
    return std::unexpected(std::string(tjGetErrorStr2(handle)));
  }
  return std::string_view(reinterpret_cast<const char*>(out), size);
}

}  // namespace kestrune::codec
