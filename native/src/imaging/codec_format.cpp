// Opening a source, telling its format and picking the back end that decodes it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "imaging/codec_pipeline.h"
#include "util/os_error.h"

namespace kestrune::codec {

OpenedFile::~OpenedFile() {
  if (fd >= 0) ::close(fd);
}

Format format_from_extension(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == ".jpg" || ext == ".jpeg" || ext == ".jpe") return Format::jpeg;
  if (ext == ".png") return Format::png;
  if (ext == ".tif" || ext == ".tiff") return Format::tiff;
  if (ext == ".webp") return Format::webp;
  if (ext == ".gif") return Format::gif;
  if (ext == ".heic" || ext == ".heif" || ext == ".avif") return Format::heif;
  return Format::unknown;
}

Format format_from_signature(std::string_view h) {
  auto starts = [&](std::string_view prefix) { return h.substr(0, prefix.size()) == prefix; };
  if (starts("\xFF\xD8\xFF")) return Format::jpeg;
  if (starts("\x89PNG\r\n\x1A\n")) return Format::png;
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4)) ||
      starts(std::string_view("II+\0", 4)) || starts(std::string_view("MM\0+", 4))) {
    return Format::tiff;
  }
  if (h.size() >= 12 && starts("RIFF") && h.substr(8, 4) == "WEBP") return Format::webp;
  if (starts("GIF87a") || starts("GIF89a")) return Format::gif;
  if (h.size() >= 12 && h.substr(4, 4) == "ftyp") {
    static constexpr std::string_view kBrands[] = {"heic", "heix", "hevc", "hevx", "heim",
                                                   "heis", "mif1", "msf1", "avif", "avis"};
    const std::string_view brand = h.substr(8, 4);
    if (std::find(std::begin(kBrands), std::end(kBrands), brand) != std::end(kBrands)) {
      return Format::heif;
    }
  }
  return Format::unknown;
}

std::expected<std::shared_ptr<OpenedFile>, std::string> open_file(
    const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(util::os_error(errno));
  return std::make_shared<OpenedFile>(fd, path);
}

std::expected<Source, std::string> detect_format(std::shared_ptr<OpenedFile> file) {
  char head[32];
  ssize_t n;
  do {
    n = ::pread(file->fd, head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(util::os_error(errno));
  Source source;
  source.path = file->path;
  source.format = format_from_extension(file->path);
  const Format announced =
      format_from_signature(std::string_view(head, static_cast<std::size_t>(n)));
  if (announced != Format::unknown) source.format = announced;
  source.file = std::move(file);
  return source;
}

// libjpeg for JPEG; libvips for everything else, including content that no signature here
// names (it knows more formats, or says why it cannot read the file).
std::expected<std::unique_ptr<Decoder>, std::string> make_decoder(const Source& source) {
  if (source.format == Format::jpeg) return make_jpeg_decoder(source);
  return make_vips_decoder(source);
}

std::expected<Dimensions, std::string> stored_dimensions(const Source& source,
                                                         std::string_view bytes) {
  if (source.format == Format::jpeg) {
    if (!bytes.empty()) return jpeg_dimensions(bytes);
    auto decoder = make_jpeg_decoder(source);
    if (!decoder) return std::unexpected(decoder.error());
    return (*decoder)->dimensions();
  }
  return vips_dimensions(source);
}

}  // namespace kestrune::codec
