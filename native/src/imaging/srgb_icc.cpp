#include "imaging/srgb_icc.h"

#include <array>
#include <cstdint>

namespace kestrune::jpeg_metadata {
namespace {

using Profile = std::array<char, SRGB_ICC_SIZE>;

// Writes big-endian numbers and four-character signatures at a moving position.
struct Writer {
  Profile& out;
  std::size_t pos = 0;

  constexpr void u8(std::uint8_t v) { out[pos++] = static_cast<char>(v); }
  constexpr void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v >> 8));
    u8(static_cast<std::uint8_t>(v));
  }
  constexpr void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  constexpr void sig(const char (&s)[5]) {
    for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(s[i]));
  }
  constexpr void zeros(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) u8(0);
  }
  // Nearest representable value, halves away from zero. The scaling by 65536 and the fraction
  // are exact; adding one half first would not be (0.49999999999999994 + 0.5 rounds to 1).
  static constexpr std::int64_t fixed16(double v) {
    const double magnitude = (v < 0 ? -v : v) * 65536.0;
    auto whole = static_cast<std::int64_t>(magnitude);
    if (magnitude - static_cast<double>(whole) >= 0.5) ++whole;
    return v < 0 ? -whole : whole;
  }
  constexpr void s15f16(double v) { u32(static_cast<std::uint32_t>(fixed16(v))); }
  constexpr void u16f16(double v) { u32(static_cast<std::uint32_t>(fixed16(v))); }
  constexpr void xyz(double x, double y, double z) {
    sig("XYZ ");
    zeros(4);
    s15f16(x);
    s15f16(y);
    s15f16(z);
  }
  // A multi-localised text with one en-US record; the text is ASCII, written as UTF-16BE.
  template <std::size_t N>
  constexpr void mluc(const char (&text)[N]) {
    sig("mluc");
    zeros(4);
    u32(1);   // records
    u32(12);  // record size
    u16(('e' << 8) | 'n');
    u16(('U' << 8) | 'S');
    u32(static_cast<std::uint32_t>((N - 1) * 2));
    u32(28);  // the text's offset from the element's start
    for (std::size_t i = 0; i + 1 < N; ++i) u16(static_cast<std::uint8_t>(text[i]));
  }
  constexpr void align4() {
    while (pos % 4 != 0) u8(0);
  }
  // Stops the compile-time build when an element does not start where the tag table says.
  constexpr void expect_at(std::uint32_t offset) const {
    if (pos != offset) throw "profile layout";
  }
};

struct Tag {
  char sig[5];
  std::uint32_t offset;
  std::uint32_t size;
};

constexpr std::array<Tag, 11> kTags{{
    {"desc", 264, 54},
    {"cprt", 320, 76},
    {"wtpt", 396, 20},
    {"chad", 416, 44},
    {"rXYZ", 460, 20},
    {"bXYZ", 480, 20},
    {"gXYZ", 500, 20},
    {"rTRC", 520, 32},
    {"gTRC", 520, 32},
    {"bTRC", 520, 32},
    {"chrm", 552, 36},
}};

constexpr Profile build() {
  Profile bytes{};
  Writer w{bytes};

  // Header.
  w.u32(SRGB_ICC_SIZE);
  w.sig("lcms");
  w.u32(0x04400000);  // version 4.4.0.0
  w.sig("mntr");
  w.sig("RGB ");
  w.sig("XYZ ");
  for (std::uint16_t v : {2026, 8, 13, 16, 34, 27}) w.u16(v);
  w.sig("acsp");
  w.sig("APPL");
  w.zeros(20);  // flags, manufacturer, model, attributes
  w.u32(0);     // perceptual
  w.s15f16(0.964203);
  w.s15f16(1.0);
  w.s15f16(0.824905);
  w.sig("lcms");
  w.zeros(16);  // profile id, not computed
  w.zeros(28);

  // Tag table.
  w.u32(kTags.size());
  for (const Tag& tag : kTags) {
    w.sig(tag.sig);
    w.u32(tag.offset);
    w.u32(tag.size);
  }

  // Tag data, in table order, each element on a multiple of 4.
  w.expect_at(264);
  w.mluc("sRGB built-in");
  w.align4();
  w.expect_at(320);
  w.mluc("No copyright, use freely");
  w.expect_at(396);
  w.xyz(0.964203, 1.0, 0.824905);
  w.expect_at(416);
  w.sig("sf32");
  w.zeros(4);
  for (double v : {1.047882, 0.022919, -0.050217, 0.029587, 0.990479, -0.017075, -0.009247,
                   0.015076, 0.751678}) {
    w.s15f16(v);
  }
  w.expect_at(460);
  w.xyz(0.436035, 0.222488, 0.013916);  // red
  w.xyz(0.143051, 0.060608, 0.713913);  // blue
  w.xyz(0.385117, 0.716904, 0.097061);  // green
  w.expect_at(520);
  // The sRGB curve, one element shared by the three channels.
  w.sig("para");
  w.zeros(4);
  w.u16(3);
  w.zeros(2);
  for (double v : {2.399994, 0.947861, 0.052139, 0.077393, 0.040451}) w.s15f16(v);
  w.expect_at(552);
  w.sig("chrm");
  w.zeros(4);
  w.u16(3);
  w.u16(0);
  for (double v : {0.64, 0.33, 0.30, 0.60, 0.15, 0.06}) w.u16f16(v);

  w.expect_at(SRGB_ICC_SIZE);
  return bytes;
}

constexpr Profile kProfile = build();

}  // namespace

const std::string_view SRGB_ICC{kProfile.data(), kProfile.size()};

}  // namespace kestrune::jpeg_metadata
