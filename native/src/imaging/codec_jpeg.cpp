// JPEG through libjpeg-turbo: header and line-by-line decoding with libjpeg, encoding and the
// in-memory header with TurboJPEG.
#include <turbojpeg.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

// jpeglib.h needs size_t and FILE declared first; jerror.h needs jpeglib.h's configuration to
// declare every message.
#include <jpeglib.h>
// (after jpeglib.h)
#include <jerror.h>

#include "imaging/codec_pipeline.h"
#include "imaging/jpeg_metadata.h"

namespace kestrune::codec {
namespace {

constexpr std::size_t kReadChunk = std::size_t{64} * 1024;

// libjpeg reports fatal errors through error_exit, which must not return: jump back to the
// setjmp of the libjpeg call in progress. Only libjpeg's own frames lie in between.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool damaged;       // the failure was picture data lost or made up
  bool eof_harmless;  // the end of the file alone loses nothing (see on_warning)
};

[[noreturn]] void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Warnings that mean libjpeg fills in what it could not read (grey rows, zeroed blocks) fail the
// decode; the others lose no pixel and pass. The end of the file is such a loss except while a
// single Huffman-coded scan is read: there the decoder says "premature end of data segment" when
// it really runs short, and a file cut only in its end marker still has every pixel. A missing
// later scan (progressive, or one scan per component) or arithmetic coding gives no such sign.
void on_warning(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  switch (cinfo->err->msg_code) {
    case JWRN_JPEG_EOF:
      if (err->eof_harmless) break;
      [[fallthrough]];
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
      err->damaged = true;
      on_error(cinfo);
    default:
      break;
  }
  ++cinfo->err->num_warnings;
}

void on_message(j_common_ptr) {}

// Called by libjpeg before each step of reading input, a scan's start among them.
void on_progress(j_common_ptr cinfo) {
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number <= MAX_JPEG_SCANS) return;
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  std::snprintf(err->message, sizeof err->message, "more than %d scans", MAX_JPEG_SCANS);
  err->damaged = true;
  std::longjmp(err->jump, 1);
}

// Reads the compressed stream from the open descriptor: first the head that the Exif walk reads
// (one read of up to HEAD_LIMIT bytes from the start, kept), then in chunks.
struct FdSource {
  jpeg_source_mgr pub;
  const util::Fd* file;
  bool head_read;
  std::string head;
  JOCTET buffer[kReadChunk];
};

void source_init(j_decompress_ptr) {}

boolean source_fill(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<FdSource*>(cinfo->src);
  const bool head = !src->head_read;
  if (head) src->head.resize(jpeg_metadata::HEAD_LIMIT);
  JOCTET* into = head ? reinterpret_cast<JOCTET*>(src->head.data()) : src->buffer;
  const std::size_t want = head ? src->head.size() : kReadChunk;
  ssize_t n;
  do {
    n = ::read(src->file->get(), into, want);
  } while (n < 0 && errno == EINTR);
  if (head) {
    src->head_read = true;
    src->head.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  }
  if (n < 0) ERREXIT(cinfo, JERR_FILE_READ);
  if (n == 0) {  // end of file: hand libjpeg an end-of-image marker, as its own readers do
    WARNMS(cinfo, JWRN_JPEG_EOF);
    into = src->buffer;
    into[0] = 0xFF;
    into[1] = JPEG_EOI;
    n = 2;
  }
  src->pub.next_input_byte = into;
  src->pub.bytes_in_buffer = static_cast<std::size_t>(n);
  return TRUE;
}

void source_skip(j_decompress_ptr cinfo, long count) {
  auto* src = cinfo->src;
  while (count > static_cast<long>(src->bytes_in_buffer)) {
    count -= static_cast<long>(src->bytes_in_buffer);
    (void)(*src->fill_input_buffer)(cinfo);
  }
  if (count > 0) {
    src->next_input_byte += count;
    src->bytes_in_buffer -= static_cast<std::size_t>(count);
  }
}

void source_term(j_decompress_ptr) {}

// Adobe's convention: CMYK (and YCCK, which libjpeg turns into CMYK) is stored inverted.
void cmyk_to_rgb(const std::uint8_t* in, std::uint8_t* out, std::uint32_t width, bool inverted) {
  for (std::uint32_t x = 0; x < width; ++x, in += 4, out += 3) {
    unsigned c = in[0], m = in[1], y = in[2], k = in[3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    out[0] = static_cast<std::uint8_t>((c * k + 127) / 255);
    out[1] = static_cast<std::uint8_t>((m * k + 127) / 255);
    out[2] = static_cast<std::uint8_t>((y * k + 127) / 255);
  }
}

class JpegDecoder final : public Decoder {
 public:
  explicit JpegDecoder(std::shared_ptr<OpenedFile> file) : file_(std::move(file)) {
    std::memset(&cinfo_, 0, sizeof cinfo_);
    cinfo_.err = jpeg_std_error(&err_.pub);
    err_.pub.error_exit = on_error;
    err_.pub.output_message = on_message;
    err_.pub.emit_message = on_warning;
    err_.message[0] = '\0';
    err_.damaged = false;
    err_.eof_harmless = false;
    progress_.progress_monitor = on_progress;
    source_ = std::make_unique<FdSource>();
    source_->file = &file_->fd;
    source_->head_read = false;
    source_->pub.init_source = source_init;
    source_->pub.fill_input_buffer = source_fill;
    source_->pub.skip_input_data = source_skip;
    source_->pub.resync_to_restart = jpeg_resync_to_restart;
    source_->pub.term_source = source_term;
    source_->pub.bytes_in_buffer = 0;
    source_->pub.next_input_byte = nullptr;
  }
  ~JpegDecoder() override {
    if (created_) jpeg_destroy_decompress(&cinfo_);
  }
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;

  // Reads the header; the Exif blocks are kept for the orientation.
  bool open() {
    if (::lseek(file_->fd.get(), 0, SEEK_SET) < 0) {
      std::snprintf(err_.message, sizeof err_.message, "%s", std::strerror(errno));
      return false;
    }
    if (setjmp(err_.jump)) return false;
    jpeg_create_decompress(&cinfo_);
    created_ = true;
    cinfo_.src = &source_->pub;
    cinfo_.progress = &progress_;  // (jpeg_create_decompress clears it)
    // A second guard behind the size check below: libjpeg's whole-picture buffers fail with an
    // error rather than take more than the limit.
    cinfo_.mem->max_memory_to_use = static_cast<long>(DECODE_LIMIT_BYTES);
    jpeg_save_markers(&cinfo_, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&cinfo_, TRUE);
    const bool multi_scan = jpeg_has_multiple_scans(&cinfo_) != 0;
    err_.eof_harmless = !multi_scan && cinfo_.arith_code == 0;
    // Multi-scan pictures keep every coefficient (2 bytes a sample) until the last scan, at
    // whatever size they are decoded to.
    if (multi_scan) {
      for (int c = 0; c < cinfo_.num_components; ++c) {
        const jpeg_component_info& comp = cinfo_.comp_info[c];
        coefficients_ +=
            std::uint64_t{comp.width_in_blocks} * comp.height_in_blocks * sizeof(JBLOCK);
      }
    }
    auto fits = check_decode_limit(dimensions(), {0, 0}, 3, true, coefficients_);
    if (!fits) {
      std::snprintf(err_.message, sizeof err_.message, "%s", fits.error().c_str());
      return false;
    }
    return true;
  }

  [[nodiscard]] std::string error() const { return err_.message; }
  [[nodiscard]] bool damaged() const override { return err_.damaged; }

  [[nodiscard]] std::optional<std::string_view> exif_payload() const override {
    return jpeg_metadata::read_exif_payload(source_->head);
  }

  [[nodiscard]] quality::Size dimensions() const override {
    return {cinfo_.image_width, cinfo_.image_height};
  }

  Orientation orientation() override {
    for (jpeg_saved_marker_ptr m = cinfo_.marker_list; m != nullptr; m = m->next) {
      const std::string_view data(reinterpret_cast<const char*>(m->data), m->data_length);
      if (m->marker == JPEG_APP0 + 1 && data.starts_with(std::string_view("Exif\0\0", 6))) {
        return jpeg_metadata::exif_orientation(data).value_or(1);
      }
    }
    return 1;
  }

  std::expected<Picture, std::string> decode(Orientation orientation, quality::Size out) override {
    const quality::Size stored = dimensions();
    // The picture made is `out`; the rows on the way are a few lines each.
    if (auto fits = check_decode_limit(stored, out, 3, true, coefficients_); !fits) {
      err_.damaged = true;  // the content's size, not the reading, is at fault
      return std::unexpected(fits.error());
    }
    const quality::Size target =
        swaps_sides(orientation) ? quality::Size{out.height, out.width} : out;
    const bool cmyk = cinfo_.jpeg_color_space == JCS_CMYK || cinfo_.jpeg_color_space == JCS_YCCK;
    cinfo_.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    // Half size through the DCT when the picture to make is at most half the source: far less
    // to decode, and the filter still has twice the samples it needs.
    const bool halve = static_cast<std::uint64_t>(target.width) * 2 <= stored.width &&
                       static_cast<std::uint64_t>(target.height) * 2 <= stored.height;
    cinfo_.scale_num = 1;
    cinfo_.scale_denom = halve ? 2 : 1;
    if (!output_size()) return std::unexpected(error());
    const quality::Size decoded{cinfo_.output_width, cinfo_.output_height};
    if (!start()) return std::unexpected(error());
    const std::size_t pad = 64;
    line_.resize(static_cast<std::size_t>(decoded.width) * (cmyk ? 4 : 3) + pad);
    if (cmyk) rgb_.resize(static_cast<std::size_t>(decoded.width) * 3 + pad);
    const bool inverted = cinfo_.saw_Adobe_marker != 0;
    // Three bands through the resizer (a quarter less to filter than RGBX), summed in the order
    // that makes the values of the RGBX filter.
    return run_rows(decoded, SampleType::u8, 3, 3, 255.0F, orientation, out, true,
                    [&](RowSink& sink) -> std::expected<void, std::string> {
                      if (!scan(sink, cmyk, inverted)) return std::unexpected(error());
                      return {};
                    });
  }

 private:
  bool output_size() {
    if (setjmp(err_.jump)) return false;
    jpeg_calc_output_dimensions(&cinfo_);
    return true;
  }

  bool start() {
    if (setjmp(err_.jump)) return false;
    jpeg_start_decompress(&cinfo_);
    return true;
  }

  bool scan(RowSink& sink, bool cmyk, bool inverted) {
    if (setjmp(err_.jump)) return false;
    while (cinfo_.output_scanline < cinfo_.output_height) {
      std::uint8_t* place = cmyk ? nullptr : sink.next_row_place();
      JSAMPROW rows[1] = {place != nullptr ? place : line_.data()};
      if (jpeg_read_scanlines(&cinfo_, rows, 1) != 1) {  // never expected: the source never waits
        std::snprintf(err_.message, sizeof err_.message, "decoding stopped at row %u",
                      cinfo_.output_scanline);
        return false;
      }
      if (cmyk) {
        cmyk_to_rgb(line_.data(), rgb_.data(), cinfo_.output_width, inverted);
        sink.put_row(rgb_.data());
      } else {
        sink.put_row(rows[0]);
      }
    }
    return true;
  }

  std::shared_ptr<OpenedFile> file_;
  jpeg_decompress_struct cinfo_;
  ErrorManager err_;
  std::unique_ptr<FdSource> source_;
  jpeg_progress_mgr progress_{};
  std::uint64_t coefficients_ = 0;
  bool created_ = false;
  std::vector<std::uint8_t> line_;
  std::vector<std::uint8_t> rgb_;
};

}  // namespace

std::expected<std::unique_ptr<Decoder>, std::string> make_jpeg_decoder(const Source& source) {
  auto decoder = std::make_unique<JpegDecoder>(source.file);
  if (!decoder->open()) return std::unexpected(decoder->error());
  return decoder;
}

std::expected<quality::Size, std::string> jpeg_dimensions(std::string_view bytes) {
  tjhandle handle = tjInitDecompress();
  if (handle == nullptr) return std::unexpected(std::string(tjGetErrorStr2(nullptr)));
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  const int rc = tjDecompressHeader3(handle, reinterpret_cast<const unsigned char*>(bytes.data()),
                                     bytes.size(), &width, &height, &subsampling, &colorspace);
  std::string message = rc != 0 ? tjGetErrorStr2(handle) : "";
  tjDestroy(handle);
  if (rc != 0) return std::unexpected(message);
  return quality::Size{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

namespace {

// The state of one check, kept out of the frames that libjpeg's errors jump over.
struct WholeCheck {
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  jpeg_progress_mgr progress{};  // the same bound on scans as a decode
  bool created = false;
  std::vector<JSAMPLE> line;
};

bool check_header(WholeCheck& c, std::string_view bytes) {
  if (setjmp(c.err.jump)) return false;
  jpeg_create_decompress(&c.cinfo);
  c.created = true;
  c.progress.progress_monitor = on_progress;
  c.cinfo.progress = &c.progress;  // (jpeg_create_decompress clears it)
  c.cinfo.mem->max_memory_to_use = static_cast<long>(DECODE_LIMIT_BYTES);
  jpeg_mem_src(&c.cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&c.cinfo, TRUE);
  c.err.eof_harmless = jpeg_has_multiple_scans(&c.cinfo) == 0 && c.cinfo.arith_code == 0;
  c.cinfo.scale_num = 1;
  c.cinfo.scale_denom = 8;
  jpeg_calc_output_dimensions(&c.cinfo);
  return true;
}

bool check_scans(WholeCheck& c) {
  if (setjmp(c.err.jump)) return false;
  jpeg_start_decompress(&c.cinfo);
  JSAMPROW rows[1] = {c.line.data()};
  while (c.cinfo.output_scanline < c.cinfo.output_height) {
    if (jpeg_read_scanlines(&c.cinfo, rows, 1) != 1) return false;
  }
  return true;
}

}  // namespace

std::expected<void, std::string> jpeg_check_whole(std::string_view bytes) {
  auto c = std::make_unique<WholeCheck>();
  std::memset(&c->cinfo, 0, sizeof c->cinfo);
  c->cinfo.err = jpeg_std_error(&c->err.pub);
  c->err.pub.error_exit = on_error;
  c->err.pub.output_message = on_message;
  c->err.pub.emit_message = on_warning;
  c->err.message[0] = '\0';
  c->err.damaged = false;
  c->err.eof_harmless = false;
  bool whole = check_header(*c, bytes);
  if (whole) {
    c->line.resize(static_cast<std::size_t>(c->cinfo.output_width) * c->cinfo.output_components);
    whole = check_scans(*c);
  }
  std::string message = c->err.message[0] != '\0' ? c->err.message : "decoding stopped early";
  if (c->created) jpeg_destroy_decompress(&c->cinfo);
  if (!whole) return std::unexpected(std::move(message));
  return {};
}

// Through the planes, so that a single encode and the re-encodes of a derivation give the same
// bytes for the same pixels.
std::expected<std::string_view, std::string> JpegEncoder::encode(const Picture& rgb, int quality) {
  if (auto set = set_planes(rgb); !set) return std::unexpected(set.error());
  auto bytes = encode_planes(quality);
  if (!bytes) return std::unexpected(bytes.error());
  return std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

}  // namespace kestrune::codec
