// The compression of 4:2:0 planes with libjpeg, set up exactly as TurboJPEG sets itself up for
// planes (so the bytes are TurboJPEG's), into a caller's buffer that may end before the stream.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "imaging/codec_pipeline.h"

namespace kestrune::codec {
namespace {

struct CompressError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool warned;  // TurboJPEG fails a compression that warned; so does this one
  bool full;    // the stream reached the end of the buffer
};

[[noreturn]] void on_compress_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<CompressError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void on_compress_message(j_common_ptr cinfo, int level) {
  auto* err = reinterpret_cast<CompressError*>(cinfo->err);
  if (level < 0 && !err->warned) {
    err->warned = true;
    (*cinfo->err->format_message)(cinfo, err->message);
  }
}

void on_output(j_common_ptr) {}

void dest_init(j_compress_ptr) {}

// libjpeg calls this once the buffer is full, even when the last byte just fitted: the stream
// is then at least as long as the buffer, which is all the caller asked to know.
boolean dest_full(j_compress_ptr cinfo) {
  auto* err = reinterpret_cast<CompressError*>(cinfo->err);
  err->full = true;
  std::snprintf(err->message, sizeof err->message, "%s", "output buffer full");
  std::longjmp(err->jump, 1);
}

void dest_term(j_compress_ptr) {}

}  // namespace

struct PlaneCompressor::State {
  jpeg_compress_struct cinfo;
  CompressError err;
  jpeg_destination_mgr dest;
  std::vector<std::uint8_t> padded;  // MCU rows of planes whose sides are not whole blocks
};

PlaneCompressor::PlaneCompressor() : state_(std::make_unique<State>()) {
  State& s = *state_;
  std::memset(&s.cinfo, 0, sizeof s.cinfo);
  s.cinfo.err = jpeg_std_error(&s.err.pub);
  s.err.pub.error_exit = on_compress_error;
  s.err.pub.emit_message = on_compress_message;
  s.err.pub.output_message = on_output;
  jpeg_create_compress(&s.cinfo);
  s.dest.init_destination = dest_init;
  s.dest.empty_output_buffer = dest_full;
  s.dest.term_destination = dest_term;
  s.cinfo.dest = &s.dest;
}

PlaneCompressor::~PlaneCompressor() { jpeg_destroy_compress(&state_->cinfo); }

namespace {

// TurboJPEG's compression settings for 8-bit RGB taken as 4:2:0 YCbCr planes.
void set_up(jpeg_compress_struct& cinfo, quality::Size size, int quality) {
  cinfo.image_width = size.width;
  cinfo.image_height = size.height;
  cinfo.in_color_space = JCS_EXT_RGB;
  cinfo.input_components = 3;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.dct_method = quality >= 96 ? JDCT_ISLOW : JDCT_FASTEST;
  jpeg_set_colorspace(&cinfo, JCS_YCbCr);
  cinfo.comp_info[0].h_samp_factor = 2;
  cinfo.comp_info[0].v_samp_factor = 2;
  for (int c = 1; c < 3; ++c) {
    cinfo.comp_info[c].h_samp_factor = 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  cinfo.raw_data_in = TRUE;
}

}  // namespace

std::expected<std::optional<std::size_t>, std::string> PlaneCompressor::compress(
    const std::uint8_t* planes, quality::Size size, int quality, std::uint8_t* out,
    std::size_t capacity) {
  State& s = *state_;
  jpeg_compress_struct& cinfo = s.cinfo;
  s.err.warned = false;
  s.err.full = false;
  s.dest.next_output_byte = out;
  s.dest.free_in_buffer = capacity;
  if (setjmp(s.err.jump)) {
    jpeg_abort_compress(&cinfo);
    if (s.err.full) return std::optional<std::size_t>();
    return std::unexpected(std::string(s.err.message));
  }
  set_up(cinfo, size, quality);
  jpeg_start_compress(&cinfo, TRUE);
  // The planes' rows, and where a plane is not a whole number of blocks, copies of its MCU rows
  // with the last sample and the last row repeated (as TurboJPEG pads them).
  const PlaneLayout layout =
      plane_layout(static_cast<int>(size.width), static_cast<int>(size.height));
  std::size_t block_width[3], block_rows[3];
  bool pad = false;
  std::size_t padded_bytes = 0;
  for (int c = 0; c < 3; ++c) {
    const jpeg_component_info& comp = cinfo.comp_info[c];
    block_width[c] = std::size_t{comp.width_in_blocks} * DCTSIZE;
    block_rows[c] = static_cast<std::size_t>(comp.v_samp_factor) * DCTSIZE;
    pad =
        pad || block_width[c] != static_cast<std::size_t>(layout.width[c]) ||
        std::size_t{comp.height_in_blocks} * DCTSIZE != static_cast<std::size_t>(layout.height[c]);
    padded_bytes += block_width[c] * block_rows[c];
  }
  if (pad && s.padded.size() < padded_bytes) s.padded.resize(padded_bytes);
  JSAMPROW rows[3][2 * DCTSIZE];
  JSAMPARRAY group[3] = {rows[0], rows[1], rows[2]};
  const auto mcu_rows = static_cast<std::uint32_t>(cinfo.max_v_samp_factor * DCTSIZE);
  for (std::uint32_t row = 0; row < size.height; row += mcu_rows) {
    std::uint8_t* spare = s.padded.data();
    for (int c = 0; c < 3; ++c) {
      const auto width = static_cast<std::size_t>(layout.width[c]);
      const auto height = static_cast<std::size_t>(layout.height[c]);
      const std::size_t first = c == 0 ? row : row / 2;
      const std::uint8_t* plane = planes + layout.offset[c];
      for (std::size_t j = 0; j < block_rows[c]; ++j) {
        const std::uint8_t* from = plane + std::min(first + j, height - 1) * width;
        if (!pad) {
          rows[c][j] = const_cast<JSAMPROW>(from);
          continue;
        }
        std::uint8_t* to = spare + j * block_width[c];
        std::memcpy(to, from, width);
        std::memset(to + width, from[width - 1], block_width[c] - width);
        rows[c][j] = to;
      }
      spare += block_width[c] * block_rows[c];
    }
    jpeg_write_raw_data(&cinfo, group, mcu_rows);
  }
  jpeg_finish_compress(&cinfo);
  if (s.err.warned) return std::unexpected(std::string(s.err.message));
  return std::optional<std::size_t>(capacity - s.dest.free_in_buffer);
}

}  // namespace kestrune::codec
