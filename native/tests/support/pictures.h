// Pictures made in the imaging tests: pixel patterns, JPEG files with a chosen Exif orientation
// (made with TurboJPEG), other formats through the `vips` command-line tool, and decoding of the
// derivatives for checks.
#pragma once

#include <turbojpeg.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace kestrune::testing {

struct Rgb {
  std::uint8_t r, g, b;
};

// An 8-bit picture of `bands` interleaved samples.
struct Pixels {
  int width = 0;
  int height = 0;
  int bands = 3;
  std::vector<std::uint8_t> data;
  std::uint8_t* at(int x, int y) { return data.data() + (std::size_t(y) * width + x) * bands; }
  [[nodiscard]] const std::uint8_t* at(int x, int y) const {
    return data.data() + (std::size_t(y) * width + x) * bands;
  }
};

inline Pixels make_pixels(int width, int height, int bands,
                          const std::function<void(int, int, std::uint8_t*)>& fill) {
  Pixels p{width, height, bands, std::vector<std::uint8_t>(std::size_t(width) * height * bands)};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) fill(x, y, p.at(x, y));
  return p;
}

// Four quadrants: red, green / blue, white (upright).
// Where stored pixel (x, y) of a w × h picture lands upright.
inline std::pair<int, int> upright_position(int o, int x, int y, int w, int h) {
  switch (o) {
    case 2:
      return {w - 1 - x, y};
    case 3:
      return {w - 1 - x, h - 1 - y};
    case 4:
      return {x, h - 1 - y};
    case 5:
      return {y, x};
    case 6:
      return {h - 1 - y, x};
    case 7:
      return {h - 1 - y, w - 1 - x};
    case 8:
      return {y, w - 1 - x};
    default:
      return {x, y};
  }
}

inline Rgb quadrant_colour(int qx, int qy) {
  static constexpr Rgb kColours[2][2] = {{{220, 30, 30}, {30, 200, 30}},
                                         {{30, 30, 220}, {240, 240, 240}}};
  return kColours[qy][qx];
}

// Noise that JPEG cannot compress much.
inline Pixels noise_pixels(int width, int height, unsigned seed = 7) {
  std::mt19937 rng(seed);
  return make_pixels(width, height, 3, [&](int, int, std::uint8_t* p) {
    const auto v = rng();
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
  });
}

// TIFF-style numbers (Exif, the Multi-Picture Format index) in either byte order.
struct TiffWriter {
  bool little_endian = true;
  std::string out;
  void u16(unsigned v) {
    if (little_endian) {
      out += char(v & 0xFF);
      out += char(v >> 8);
    } else {
      out += char(v >> 8);
      out += char(v & 0xFF);
    }
  }
  void u32(unsigned v) {
    if (little_endian) {
      u16(v & 0xFFFF);
      u16(v >> 16);
    } else {
      u16(v >> 16);
      u16(v & 0xFFFF);
    }
  }
  // The header: byte order, 42, the first IFD right after it.
  void header() {
    out += little_endian ? "II" : "MM";
    u16(42);
    u32(8);
  }
};

// An Exif payload ("Exif\0\0", TIFF header, IFD0 with Make and Orientation) in either order.
inline std::string exif_payload(int orientation, bool little_endian) {
  TiffWriter w{little_endian, std::string("Exif\0\0", 6)};
  w.header();
  w.u16(2);                           // entries
  w.u16(0x010F), w.u16(2), w.u32(4);  // Make, ASCII, 4 bytes inline
  w.out += std::string("Kes\0", 4);
  w.u16(0x0112), w.u16(3), w.u32(1);  // Orientation, SHORT, 1
  w.u16(static_cast<unsigned>(orientation)), w.u16(0);
  w.u32(0);  // no next IFD
  return w.out;
}

// A baseline JPEG of the pixels (RGB or grey) with `exif` as APP1 right after SOI when given;
// `flags` are TurboJPEG's (TJFLAG_PROGRESSIVE for a progressive one).
inline std::string encode_jpeg(const Pixels& p, int quality, const std::string& exif = {},
                               int subsampling = TJSAMP_420, int flags = 0) {
  tjhandle h = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int format = p.bands == 1 ? TJPF_GRAY : (p.bands == 4 ? TJPF_CMYK : TJPF_RGB);
  const int sub = p.bands == 1 ? TJSAMP_GRAY : subsampling;
  tjCompress2(h, p.data.data(), p.width, 0, p.height, format, &out, &size, sub, quality, flags);
  std::string jpeg(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(h);
  if (!exif.empty()) {
    const std::size_t length = exif.size() + 2;
    std::string app1 = "\xFF\xE1";
    app1 += char(length >> 8);
    app1 += char(length & 0xFF);
    app1 += exif;
    jpeg.insert(2, app1);
  }
  return jpeg;
}

// A progressive JPEG of the pixels with `scans` scans: TurboJPEG's own progression (10 scans for
// colour), then its last scan (a refinement of the luma's AC bits) repeated until there are
// `scans`. Each copy is a whole, valid scan that changes next to nothing.
inline std::string jpeg_with_scans(const Pixels& p, int scans) {
  std::string jpeg = encode_jpeg(p, 80, {}, TJSAMP_420, TJFLAG_PROGRESSIVE);
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(jpeg[i]); };
  std::size_t at = 2, last = 0;
  int count = 0;
  while (at + 4 <= jpeg.size() && byte(at + 1) != 0xD9) {
    std::size_t next = at + 2 + ((std::size_t{byte(at + 2)} << 8) | byte(at + 3));
    if (byte(at + 1) == 0xDA) {  // the scan's data runs to the next marker that is no restart
      ++count;
      last = at;
      while (next + 1 < jpeg.size() &&
             !(byte(next) == 0xFF && byte(next + 1) != 0 && (byte(next + 1) & 0xF8) != 0xD0))
        ++next;
    }
    at = next;
  }
  const std::string scan = jpeg.substr(last, at - last);
  std::string copies;
  for (int i = count; i < scans; ++i) copies += scan;
  jpeg.insert(at, copies);
  return jpeg;
}

// Decodes a JPEG to 8-bit RGB.
inline Pixels decode_jpeg(const std::string& jpeg) {
  tjhandle h = tjInitDecompress();
  int w = 0, hh = 0, sub = 0, cs = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  Pixels p;
  if (tjDecompressHeader3(h, data, jpeg.size(), &w, &hh, &sub, &cs) == 0) {
    p = Pixels{w, hh, 3, std::vector<std::uint8_t>(std::size_t(w) * hh * 3)};
    tjDecompress2(h, data, jpeg.size(), p.data.data(), w, 0, hh, TJPF_RGB, 0);
  }
  tjDestroy(h);
  return p;
}

// A binary PPM/PGM (8 or 16 bits), which the `vips` tool turns into any other format.
inline std::string netpbm(const Pixels& p, bool sixteen_bits = false) {
  std::string out = (p.bands == 1 ? "P5\n" : "P6\n") + std::to_string(p.width) + " " +
                    std::to_string(p.height) + (sixteen_bits ? "\n65535\n" : "\n255\n");
  for (std::uint8_t v : p.data) {
    out += char(v);
    if (sixteen_bits) out += char(v);  // v * 257: the same intensity in 16 bits
  }
  return out;
}

// Tiny files whose headers declare a picture of width × height (at most 65,535 each) with
// hardly any picture data behind them.
inline void put_be16(std::string& s, std::size_t at, unsigned v) {
  s[at] = char(v >> 8);
  s[at + 1] = char(v & 0xFF);
}

// A 16 × 16 JPEG whose frame header is patched to the size.
inline std::string jpeg_declaring(unsigned width, unsigned height, int flags = 0) {
  std::string jpeg = encode_jpeg(noise_pixels(16, 16), 80, {}, TJSAMP_420, flags);
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == '\xFF' && (jpeg[i + 1] == '\xC0' || jpeg[i + 1] == '\xC2')) {
      put_be16(jpeg, i + 5, height);
      put_be16(jpeg, i + 7, width);
      break;
    }
  }
  return jpeg;
}

inline std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char c : bytes) {
    crc ^= std::uint8_t(c);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Signature, IHDR (8-bit RGB), an IDAT of an empty zlib stream, IEND; every CRC right.
inline std::string png_declaring(std::uint32_t width, std::uint32_t height) {
  auto be32 = [](std::uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  auto chunk = [&](std::string_view type, const std::string& data) {
    const std::string body = std::string(type) + data;
    return be32(std::uint32_t(data.size())) + body + be32(crc32(body));
  };
  return std::string("\x89PNG\r\n\x1A\n", 8) +
         chunk("IHDR", be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5)) +
         chunk("IDAT", std::string("\x78\x9C\x03\x00\x00\x00\x00\x01", 8)) + chunk("IEND", "");
}

// 35 bytes: screen and image of the size, a two-colour table, one byte of LZW data.
inline std::string gif_declaring(unsigned width, unsigned height) {
  auto le16 = [](unsigned v) { return std::string{char(v & 0xFF), char(v >> 8)}; };
  return "GIF89a" + le16(width) + le16(height) + std::string("\x80\x00\x00", 3) +
         std::string("\x00\x00\x00\xFF\xFF\xFF", 6) + "\x2C" + le16(0) + le16(0) + le16(width) +
         le16(height) + std::string("\x00\x02\x02\x44\x01\x00\x3B", 7);
}

// A camera JPEG: the main picture with a Multi-Picture Format index (an APP2 "MPF\0" segment
// after its leading application segments) that declares it and the previews after it, then
// each preview, a whole JPEG of its own, as cameras write them.
struct CameraJpeg {
  std::string bytes;
  std::vector<std::size_t> ends;     // where each image ends in `bytes`, the main picture first
  std::vector<std::size_t> entries;  // where each image's 16-byte MP Entry starts in `bytes`
  std::size_t header_at = 0;         // the index's TIFF header: offsets count from here
  bool little_endian = true;

  // Declares image `i` at `offset` (from the TIFF header) with `size` bytes instead.
  void declare(std::size_t i, unsigned offset, unsigned size) {
    TiffWriter w{little_endian, {}};
    w.u32(size);
    w.u32(offset);
    bytes.replace(entries[i] + 4, 8, w.out);
  }
};

inline CameraJpeg camera_jpeg(std::string main, const std::vector<std::string>& previews,
                              bool little_endian = true) {
  const unsigned images = static_cast<unsigned>(previews.size() + 1);
  constexpr unsigned kEntriesAt = 8 + 2 + 3 * 12 + 4;  // header, IFD of three entries, next IFD
  TiffWriter w{little_endian, {}};
  w.header();
  w.u16(3);
  w.u16(0xB000), w.u16(7), w.u32(4);  // MPFVersion, UNDEFINED, "0100" inline
  w.out += "0100";
  w.u16(0xB001), w.u16(4), w.u32(1), w.u32(images);                // NumberOfImages, LONG
  w.u16(0xB002), w.u16(7), w.u32(16 * images), w.u32(kEntriesAt);  // MPEntry, UNDEFINED
  w.u32(0);
  const std::size_t index_size = 2 + 2 + 4 + w.out.size() + 16 * images;  // marker to end
  // After SOI and the application segments (JFIF, Exif) that lead the file.
  std::size_t at = 2;
  while (at + 4 <= main.size() && std::uint8_t(main[at]) == 0xFF &&
         (std::uint8_t(main[at + 1]) & 0xF0) == 0xE0) {
    at += 2 + ((std::size_t(std::uint8_t(main[at + 2])) << 8) | std::uint8_t(main[at + 3]));
  }
  CameraJpeg out;
  out.little_endian = little_endian;
  out.header_at = at + 4 + 4;
  std::size_t end = main.size() + index_size;
  for (unsigned i = 0; i < images; ++i) {
    out.entries.push_back(out.header_at + kEntriesAt + 16 * i);
    const std::size_t size = i == 0 ? end : previews[i - 1].size();
    w.u32(i == 0 ? 0x20030000U : 0x00010001U);  // primary image, large thumbnails
    w.u32(static_cast<unsigned>(size));
    w.u32(i == 0 ? 0 : static_cast<unsigned>(end - out.header_at));
    w.u16(0), w.u16(0);
    if (i > 0) end += size;
    out.ends.push_back(end);
  }
  std::string segment = "\xFF\xE2";
  segment += char((index_size - 2) >> 8);
  segment += char((index_size - 2) & 0xFF);
  segment += std::string("MPF\0", 4) + w.out;
  main.insert(at, segment);
  out.bytes = std::move(main);
  for (const std::string& preview : previews) out.bytes += preview;
  return out;
}

// Runs `vips` with the arguments; true on success.
inline bool run_vips(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/vips"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv).exit_code == 0;
}

}  // namespace kestrune::testing
