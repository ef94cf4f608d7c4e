// libkestrune_vips.so: every format but JPEG through libvips' C++ API, started on first use with
// a concurrency of 1 and its operation cache off. Pixels come out in strips, top to bottom.
#include "imaging/vips_module.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vips/vips8>

namespace {

constexpr int kStripRows = 16;

void put_error(const std::string& text, char* error, std::size_t size) {
  if (size == 0) return;
  std::snprintf(error, size, "%s", text.empty() ? "unknown libvips error" : text.c_str());
}

// libvips's error buffer as one line, then cleared.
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
  return line;
}

std::string one_line(const vips::VError& e) {
  std::string text = e.what();
  std::replace(text.begin(), text.end(), '\n', ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  vips_error_clear();
  return text;
}

bool start_vips(std::string& failure) {
  static std::once_flag once;
  static std::string start_failure;
  std::call_once(once, [] {
    if (VIPS_INIT("kestrune") != 0) {
      start_failure = vips_failure();
      if (start_failure.empty()) start_failure = "libvips did not start";
      return;
    }
    vips_concurrency_set(1);
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
  });
  failure = start_failure;
  return failure.empty();
}

}  // namespace

struct KestruneVipsImage {
  vips::VImage image;
  KestruneVipsInfo info{};
  std::string bytes;  // a file that only a loader from memory reads, held while the image lives
};

namespace {

// A sample type the codec keeps (8 bits, 16 bits or float) and at most four bands; CMYK is
// turned into RGB first.
void prepare(KestruneVipsImage& img) {
  vips::VImage image = img.image;
  const VipsInterpretation interpretation = image.interpretation();
  img.info.orientation = vips_image_get_orientation(image.get_image());
  if (img.info.orientation < 1 || img.info.orientation > 8) img.info.orientation = 1;
  if (interpretation == VIPS_INTERPRETATION_CMYK)
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
  if (image.bands() > 4) {
    image = image.extract_band(0, vips::VImage::option()->set("n", image.bands() >= 3 ? 3 : 1));
  }
  switch (image.format()) {
    case VIPS_FORMAT_UCHAR:
      img.info.sample = 0;
      img.info.full_scale = 255.0F;
      break;
    case VIPS_FORMAT_USHORT:
      img.info.sample = 1;
      img.info.full_scale = 65535.0F;
      break;
    default:
      img.info.sample = 2;
      img.info.full_scale = 255.0F;
      if (interpretation == VIPS_INTERPRETATION_scRGB) img.info.full_scale = 1.0F;
      if (interpretation == VIPS_INTERPRETATION_RGB16 ||
          interpretation == VIPS_INTERPRETATION_GREY16) {
        img.info.full_scale = 65535.0F;
      }
      image = image.cast(VIPS_FORMAT_FLOAT);
  }
  img.image = image;
  img.info.width = image.width();
  img.info.height = image.height();
  img.info.bands = image.bands();
}

// The rest of the descriptor's file, for loaders that read only from memory.
bool read_rest(int fd, std::string& out) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// Reads from the caller's descriptor (the file it opened and checked, never the path again) or
// from memory. A loader that reads neither from a descriptor nor from a stream gets the file's
// bytes in memory.
KestruneVipsImage* open_image(int fd, const void* bytes, std::size_t size, char* error,
                              std::size_t error_size) {
  std::string failure;
  if (!start_vips(failure)) {
    put_error(failure, error, error_size);
    return nullptr;
  }
  auto* img = new KestruneVipsImage();
  try {
    // Truncated data fails the read instead of coming out as rows of nothing.
    auto options = [] {
      return vips::VImage::option()
          ->set("access", VIPS_ACCESS_SEQUENTIAL)
          ->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
    };
    vips::VSource source = fd >= 0 ? vips::VSource::new_from_descriptor(fd)
                                   : vips::VSource::new_from_memory(bytes, size);
    if (vips_foreign_find_load_source(source.get_source()) != nullptr) {
      img->image = vips::VImage::new_from_source(source, "", options());
    } else {
      vips_error_clear();
      const void* data = bytes;
      std::size_t length = size;
      if (fd >= 0) {
        if (::lseek(fd, 0, SEEK_SET) < 0 || !read_rest(fd, img->bytes)) {
          throw std::runtime_error(std::strerror(errno));
        }
        data = img->bytes.data();
        length = img->bytes.size();
      }
      if (vips_foreign_find_load_buffer(data, length) == nullptr) {
        throw std::runtime_error(vips_failure());
      }
      img->image = vips::VImage::new_from_buffer(data, length, "", options());
    }
    prepare(*img);
    return img;
  } catch (const vips::VError& e) {
    put_error(one_line(e), error, error_size);
  } catch (const std::exception& e) {
    put_error(e.what(), error, error_size);
  }
  delete img;
  vips_thread_shutdown();
  return nullptr;
}

void image_info(const KestruneVipsImage* image, KestruneVipsInfo* info) { *info = image->info; }

int read_rows(KestruneVipsImage* img, KestruneVipsRow row, void* context, char* error,
              std::size_t error_size) {
  VipsImage* image = img->image.get_image();
  VipsRegion* region = vips_region_new(image);
  if (region == nullptr) {
    put_error(vips_failure(), error, error_size);
    return -1;
  }
  const int width = image->Xsize;
  const int height = image->Ysize;
  for (int y = 0; y < height; y += kStripRows) {
    VipsRect rect{0, y, width, std::min(kStripRows, height - y)};
    if (vips_region_prepare(region, &rect) != 0) {
      g_object_unref(region);
      put_error(vips_failure(), error, error_size);
      return -1;
    }
    for (int i = 0; i < rect.height; ++i) {
      row(context, reinterpret_cast<const unsigned char*>(VIPS_REGION_ADDR(region, 0, y + i)));
    }
  }
  g_object_unref(region);
  return 0;
}

void close_image(KestruneVipsImage* image) {
  delete image;
  vips_thread_shutdown();
}

constexpr KestruneVipsApi kApi{open_image, image_info, read_rows, close_image};

}  // namespace

extern "C" __attribute__((visibility("default"))) const KestruneVipsApi* kestrune_vips_api(void) {
  return &kApi;
}
