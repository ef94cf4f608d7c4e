// Opening a source, telling its format and picking the back end that decodes it.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "imaging/codec_pipeline.h"
#include "imaging/jpeg_metadata.h"
#include "util/open.h"
#include "util/os_error.h"
#include "util/read_file.h"

namespace kestrune::codec {

// Lowercased first, so ".JPG" and ".jpg" match alike; a missing or unlisted extension gives
// unknown.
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
  // substr clips to the bytes present, so a header shorter than a prefix simply fails to match it.
  auto starts = [&](std::string_view prefix) { return h.substr(0, prefix.size()) == prefix; };
  if (starts("\xFF\xD8\xFF")) return Format::jpeg;
  if (starts("\x89PNG\r\n\x1A\n")) return Format::png;
  // Little- and big-endian byte orders, each for classic TIFF ('*') and BigTIFF ('+').
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4)) ||
      starts(std::string_view("II+\0", 4)) || starts(std::string_view("MM\0+", 4))) {
    return Format::tiff;
  }
  if (h.size() >= 12 && starts("RIFF") && h.substr(8, 4) == "WEBP") return Format::webp;
  if (starts("GIF87a") || starts("GIF89a")) return Format::gif;
  // An ISO base media file opens with a box whose type, "ftyp", sits at bytes 4 to 7, with the
  // major brand at bytes 8 to 11; only the major brand is compared.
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

// The open never waits: a FIFO would otherwise hold it until a writer comes.
std::expected<std::shared_ptr<OpenedFile>, std::string> open_file(
    const std::filesystem::path& path) {
  struct stat st {};
  // open_without_waiting fills `st`; anything that is neither a regular file nor a directory, such
  // as a FIFO or a device, is marked special.
  auto fd = util::open_without_waiting(path.string(), st);
  if (!fd) return std::unexpected(util::os_error(fd.error()));
  return std::make_shared<OpenedFile>(std::move(*fd), path,
                                      !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode));
}

bool is_special(const OpenedFile& file) { return file.special; }

std::expected<std::string, std::string> read_all(const OpenedFile& file) {
  if (file.special) return std::unexpected(std::string(util::kNotRegular));
  auto text = util::read_to_end(file.fd);
  if (!text) return std::unexpected(util::os_error(text.error()));
  return std::move(*text);
}

std::expected<Source, std::string> detect_format(std::shared_ptr<OpenedFile> file) {
  char head[32];
  ssize_t n = 0;
  // Special files are never read, leaving n at 0 so that only the extension decides; pread at
  // offset 0 leaves the descriptor's position unchanged and is retried when a signal interrupts
  // it.
  while (!file->special) {
    n = ::pread(file->fd.get(), head, sizeof head, 0);
    if (n >= 0) break;
    if (errno != EINTR) return std::unexpected(util::os_error(errno));
  }
  Source source;
  source.path = file->path;
  source.format = format_from_extension(file->path);
  // A file shorter than 32 bytes is matched on the n bytes it has, and a recognised signature
  // overrides the extension.
  const Format announced =
      format_from_signature(std::string_view(head, static_cast<std::size_t>(n)));
  if (announced != Format::unknown) source.format = announced;
  source.file = std::move(file);
  return source;
}

std::expected<void, std::string> check_decode_limit(quality::Size stored, quality::Size held,
                                                    std::size_t pixel_bytes, bool rgb8,
                                                    std::uint64_t decoder_bytes) {
  // per_pixel is pixel_bytes plus 3, plus 3 more when the picture is not 8-bit RGB: 6 for RGB8
  // with pixel_bytes 3, 14 for pixel_bytes 8 otherwise. The test divides instead of multiplying so
  // the product cannot overflow, and checks decoder_bytes first so the subtraction cannot wrap.
  const std::uint64_t pixels = std::uint64_t{held.width} * held.height;
  const std::uint64_t per_pixel = pixel_bytes + (rgb8 ? 0 : 3) + 3;
  if (decoder_bytes <= DECODE_LIMIT_BYTES &&
      pixels <= (DECODE_LIMIT_BYTES - decoder_bytes) / per_pixel)
    return {};
  // The limit is checked on the held size, but the message names the stored size, with the need
  // given in GiB.
  const double needed = static_cast<double>(pixels) * static_cast<double>(per_pixel) +
                        static_cast<double>(decoder_bytes);
  return std::unexpected(fmt::format(
      "{} × {} pixels need {:.1f} GiB to derive, more than the {} GiB a derivation may hold",
      stored.width, stored.height, needed / static_cast<double>(1U << 30),
      DECODE_LIMIT_BYTES >> 30));
}

// libjpeg for JPEG; libvips for everything else, including content that no signature here
// names (it knows more formats, or says why it cannot read the file).
std::expected<std::unique_ptr<Decoder>, std::string> make_decoder(const Source& source) {
  // A missing file or a special one is refused before any decoder opens it.
  if (source.file == nullptr || source.file->special) {
    return std::unexpected(std::string(util::kNotRegular));
  }
  if (source.format == Format::jpeg) return make_jpeg_decoder(source);
  return make_vips_decoder(source);
}

std::expected<quality::Size, std::string> stored_dimensions(const std::filesystem::path& name,
                                                            std::string_view bytes) {
  // Same rule as detect_format: the extension's guess, overridden by a recognised signature in the
  // bytes.
  Format format = format_from_extension(name);
  if (const Format announced = format_from_signature(bytes); announced != Format::unknown) {
    format = announced;
  }
  if (format == Format::jpeg) return jpeg_dimensions(bytes);
  return vips_dimensions(bytes);
}

namespace {

// Compared case-insensitively, like format_from_extension.
bool is_camera_raw(const std::filesystem::path& name) {
  std::string ext = name.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".nef" || ext == ".cr2" || ext == ".cr3" || ext == ".arw" || ext == ".raf" ||
         ext == ".dng";
}

}  // namespace

std::expected<void, std::string> check_whole(const std::filesystem::path& name,
                                             std::string_view bytes) {
  // Raw files carry TIFF signatures, but what libvips would read of them is the small preview in
  // their first directory, not the picture.
  if (is_camera_raw(name)) return {};
  Format format = format_from_extension(name);
  if (const Format announced = format_from_signature(bytes); announced != Format::unknown) {
    format = announced;
  }
  // Content that is not JPEG goes to libvips along with the format chosen here.
  if (format != Format::jpeg) return vips_check_whole(bytes, format);
  // A camera JPEG cut inside the previews after its main picture still decodes whole; its index
  // tells. Checked first, as it costs no decode.
  if (auto missing = jpeg_metadata::missing_declared_image(bytes)) {
    return std::unexpected(std::move(*missing));
  }
  // Reached only when the index declares nothing missing.
  return jpeg_check_whole(bytes);
}

}  // namespace kestrune::codec
