// Reads the built-in profile back field by field, independently of how it is built.
#include "imaging/srgb_icc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrune::jpeg_metadata {
namespace {

// Every reader below indexes this view through at(), so an offset past the profile's end throws
// instead of reading outside it.
const std::string_view p = SRGB_ICC;

std::uint32_t u8(std::size_t at) { return static_cast<unsigned char>(p.at(at)); }
// Big-endian: bytes 0x01 0x02 give 0x0102. u32 joins two u16 values the same way.
std::uint32_t u16(std::size_t at) { return (u8(at) << 8) | u8(at + 1); }
std::uint32_t u32(std::size_t at) { return (u16(at) << 16) | u16(at + 2); }
std::string sig(std::size_t at) { return std::string(p.substr(at, 4)); }
// substr clips at the profile's end, so a range that runs past the end checks only the bytes that
// exist.
bool all_zero(std::size_t at, std::size_t size) {
  return p.substr(at, size).find_first_not_of('\0') == std::string_view::npos;
}

// A stored fixed-point number must be the representable value nearest to the decimal: within
// half a step of it, and no other value closer.
void expect_fixed(std::size_t at, double decimal, bool is_signed) {
  const std::uint32_t raw = u32(at);
  // One unit is 1/65536. Signed values reinterpret the bits as two's complement first, e.g.
  // 0xFFFFF325 gives -3291/65536 ≈ -0.050217.
  const double stored = is_signed ? static_cast<std::int32_t>(raw) / 65536.0 : raw / 65536.0;
  EXPECT_LE(std::abs(stored - decimal), 0.5 / 65536.0) << "at " << at << ": " << decimal;
}
void expect_s15(std::size_t at, double decimal) { expect_fixed(at, decimal, true); }

// Every high byte must be zero; the low bytes are collected as the text.
std::string utf16be(std::size_t at, std::size_t bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes; i += 2) {
    EXPECT_EQ(u8(at + i), 0u) << "ASCII text";
    out.push_back(static_cast<char>(u8(at + i + 1)));
  }
  return out;
}

TEST(SrgbIcc, Header) {
  // ASSERT stops the test here, so the readers below never run against a profile of another
  // length.
  ASSERT_EQ(p.size(), 588u);
  EXPECT_EQ(u32(0), 588u);
  EXPECT_EQ(sig(4), "lcms");
  EXPECT_EQ(u32(8), 0x04400000u);
  EXPECT_EQ(sig(12), "mntr");
  EXPECT_EQ(sig(16), "RGB ");
  EXPECT_EQ(sig(20), "XYZ ");
  const std::uint32_t date[] = {2026, 8, 13, 16, 34, 27};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(u16(24 + 2 * i), date[i]) << i;
  EXPECT_EQ(sig(36), "acsp");
  EXPECT_EQ(sig(40), "APPL");
  EXPECT_TRUE(all_zero(44, 20));
  EXPECT_EQ(u32(64), 0u);
  // D50, with the values every colour engine stores for it.
  EXPECT_EQ(u32(68), 0x0000F6D6u);
  EXPECT_EQ(u32(72), 0x00010000u);
  EXPECT_EQ(u32(76), 0x0000D32Du);
  EXPECT_EQ(sig(80), "lcms");
  EXPECT_TRUE(all_zero(84, 16));
  EXPECT_TRUE(all_zero(100, 28));
}

TEST(SrgbIcc, TagTable) {
  const struct {
    const char* sig;
    std::uint32_t offset, size;
    const char* type;
  } tags[] = {
      {"desc", 264, 54, "mluc"}, {"cprt", 320, 76, "mluc"}, {"wtpt", 396, 20, "XYZ "},
      {"chad", 416, 44, "sf32"}, {"rXYZ", 460, 20, "XYZ "}, {"bXYZ", 480, 20, "XYZ "},
      {"gXYZ", 500, 20, "XYZ "}, {"rTRC", 520, 32, "para"}, {"gTRC", 520, 32, "para"},
      {"bTRC", 520, 32, "para"}, {"chrm", 552, 36, "chrm"},
  };
  // Eleven 12-byte entries (signature, offset, size) follow the count at 128.
  EXPECT_EQ(u32(128), 11u);
  // The three TRC tags share one offset and size, so one curve element serves all of them.
  for (std::size_t i = 0; i < 11; ++i) {
    SCOPED_TRACE(tags[i].sig);
    const std::size_t entry = 132 + 12 * i;
    EXPECT_EQ(sig(entry), tags[i].sig);
    EXPECT_EQ(u32(entry + 4), tags[i].offset);
    EXPECT_EQ(u32(entry + 8), tags[i].size);
    // Each element starts on a four-byte boundary, opens with its type signature and has four zero
    // bytes after that.
    EXPECT_EQ(tags[i].offset % 4, 0u);
    EXPECT_EQ(sig(tags[i].offset), tags[i].type);
    EXPECT_TRUE(all_zero(tags[i].offset + 4, 4)) << "reserved";
  }
  // The data follow the table directly; the two bytes between desc and cprt are padding.
  EXPECT_EQ(132u + 11 * 12, 264u);
  // desc ends at 264 + 54 = 318. Two zero bytes bring cprt to 320, the next multiple of four.
  EXPECT_TRUE(all_zero(264 + 54, 2));
  // chrm ends exactly at the 588-byte size, so nothing trails it.
  EXPECT_EQ(552u + 36, p.size());
}

TEST(SrgbIcc, Texts) {
  const struct {
    std::size_t at;
    std::string text;
  } texts[] = {{264, "sRGB built-in"}, {320, "No copyright, use freely"}};
  for (const auto& t : texts) {
    SCOPED_TRACE(t.text);
    EXPECT_EQ(u32(t.at + 8), 1u);    // one record
    EXPECT_EQ(u32(t.at + 12), 12u);  // record size
    EXPECT_EQ(std::string(p.substr(t.at + 16, 2)), "en");
    EXPECT_EQ(std::string(p.substr(t.at + 18, 2)), "US");
    // Two bytes per character: "sRGB built-in" has 13, so 26 bytes, and 28 + 26 = 54, desc's size.
    EXPECT_EQ(u32(t.at + 20), t.text.size() * 2);  // length in bytes
    EXPECT_EQ(u32(t.at + 24), 28u);                // offset from the element's start
    EXPECT_EQ(utf16be(t.at + 28, t.text.size() * 2), t.text);
  }
  // 24 characters take 48 bytes, and 28 + 48 = 76, cprt's size.
  EXPECT_EQ(std::string("No copyright, use freely").size(), 24u);
}

TEST(SrgbIcc, Numbers) {
  // An XYZ element holds its three signed 16.16 numbers after an 8-byte type header. The header's
  // illuminant has no such prefix, so it is read by passing 68 - 8.
  const auto xyz = [](std::size_t at, double x, double y, double z) {
    expect_s15(at + 8, x);
    expect_s15(at + 12, y);
    expect_s15(at + 16, z);
  };
  xyz(68 - 8, 0.964203, 1.0, 0.824905);  // the header's illuminant
  xyz(396, 0.964203, 1.0, 0.824905);
  xyz(460, 0.436035, 0.222488, 0.013916);
  xyz(480, 0.143051, 0.060608, 0.713913);
  xyz(500, 0.385117, 0.716904, 0.097061);

  const double chad[] = {1.047882,  0.022919,  -0.050217, 0.029587, 0.990479,
                         -0.017075, -0.009247, 0.015076,  0.751678};
  // The nine matrix values follow the 8-byte type header row by row, four bytes each, so the third
  // lies at 416 + 8 + 8.
  for (std::size_t i = 0; i < 9; ++i) expect_s15(416 + 8 + 4 * i, chad[i]);
  EXPECT_EQ(u32(416 + 8 + 8), 0xFFFFF325u);  // -0.050217, two's complement

  EXPECT_EQ(u16(520 + 8), 3u);  // function type
  EXPECT_EQ(u16(520 + 10), 0u);
  const double curve[] = {2.399994, 0.947861, 0.052139, 0.077393, 0.040451};
  // Five parameters follow the 16-bit function type and its zero.
  for (std::size_t i = 0; i < 5; ++i) expect_s15(520 + 12 + 4 * i, curve[i]);

  EXPECT_EQ(u16(552 + 8), 3u);   // channels
  EXPECT_EQ(u16(552 + 10), 0u);  // colorant type
  const double xy[] = {0.64, 0.33, 0.30, 0.60, 0.15, 0.06};
  // These values are unsigned, so they are read without the two's-complement step.
  for (std::size_t i = 0; i < 6; ++i) expect_fixed(552 + 12 + 4 * i, xy[i], false);
}

}  // namespace
}  // namespace kestrune::jpeg_metadata
