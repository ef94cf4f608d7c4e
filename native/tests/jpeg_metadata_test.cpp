/*
 * Tests the JPEG metadata functions: finding the first Exif APP1 payload in a file's head, reading
 * and rewriting its orientation tag, splitting an ICC profile into APP2 segments, and injecting
 * both right after the SOI of an encoder's output. Small builders (bytes, be16, segment, u16, u32,
 * exif_payload) assemble markers, segment lengths and TIFF IFDs byte by byte in either byte order,
 * so each case states exactly which bytes the code sees. The raw offsets that tests overwrite,
 * such as 10 for the IFD0 offset and 14 for the entry count, follow from exif_payload's fixed
 * layout.
 */
#include "imaging/jpeg_metadata.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace kestrune::jpeg_metadata {
namespace {

// Each int is narrowed to a char, so callers pass values from 0 to 255.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

// Big-endian, as JPEG segment lengths are; bits above 16 are dropped, so be16(65537) gives 00 01.
std::string be16(std::size_t v) {
  return bytes({static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF)});
}

// A segment with its marker and a length that counts itself and the data.
std::string segment(int code, const std::string& data) {
  // For 65,533 bytes of data the length field is FF FF, the largest a segment can state.
  return bytes({0xFF, code}) + be16(data.size() + 2) + data;
}

// A segment whose length field says `length`, whatever data follows.
std::string segment_with_length(int code, std::size_t length, const std::string& data) {
  // Lets cases state lengths of 0, 1, or longer than the bytes that follow, which the walk must
  // not accept.
  return bytes({0xFF, code}) + be16(length) + data;
}

const std::string kSoi = bytes({0xFF, 0xD8});
// The explicit length of 6 keeps the two NUL bytes that a plain literal would cut off.
const std::string kExifId("Exif\0\0", 6);
// Enough of a scan for the walks: SOS with a short header, entropy bytes, EOI.
const std::string kScan =
    segment(0xDA, bytes({1, 1, 0, 0, 63, 0})) + "\x12\x34\x56" + bytes({0xFF, 0xD9});

// One 12-byte IFD entry: tag, type, count and a four-byte value field.
struct Entry {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  std::uint32_t value;  // as the four bytes of the field, in the payload's byte order
};

// II writes the low byte first and MM the high byte first.
std::string u16(bool little, std::uint16_t v) {
  return little ? bytes({v & 0xFF, v >> 8}) : bytes({v >> 8, v & 0xFF});
}
// Built from two halves in the same order, so u32(true, 8) is 08 00 00 00 and u32(false, 8) is 00
// 00 00 08.
std::string u32(bool little, std::uint32_t v) {
  return little ? u16(true, v & 0xFFFF) + u16(true, v >> 16)
                : u16(false, v >> 16) + u16(false, v & 0xFFFF);
}

// An Exif payload whose IFD0 follows the TIFF header; a SHORT value sits in the field's first
// two bytes, followed by `pad` in the other two.
std::string exif_payload(bool little, const std::vector<Entry>& entries, std::string tail = "") {
  // Layout: a 6-byte identifier, the byte-order mark at offset 6, 42 at offset 8, and the IFD0
  // offset at offset 10. That offset is measured from the TIFF header at byte 6, so the value 8
  // places IFD0's two-byte count at payload offset 14.
  std::string x = kExifId + (little ? "II" : "MM") + u16(little, 42) + u32(little, 8);
  x += u16(little, static_cast<std::uint16_t>(entries.size()));
  for (const Entry& e : entries) {
    x += u16(little, e.tag) + u16(little, e.type) + u32(little, e.count);
    // Only the low 16 bits of value are written. The AB CD padding lets the normalisation tests
    // show that only the field's first two bytes change.
    x += u16(little, static_cast<std::uint16_t>(e.value)) + bytes({0xAB, 0xCD});
  }
  // A next-IFD offset of 0 ends the chain. Any tail, such as "thumb", sits after it, where a
  // rewrite must leave it unchanged.
  return x + u32(little, 0) + tail;
}

// Tag 0x0112, type 3 (SHORT), count 1.
Entry orientation(std::uint16_t v) { return {0x0112, 3, 1, v}; }
// An ASCII entry of four bytes fits inside its own value field, so it fills an entry slot without
// pointing anywhere else in the payload.
Entry make_tag() { return {0x010F, 2, 4, 0x4142}; }  // Make, a stand-in neighbour

// Offset of entry i's value field within a payload built by exif_payload.
std::size_t value_field(std::size_t i) { return 6 + 8 + 2 + 12 * i + 8; }

// In each head the wanted payload is the first Exif APP1. The APP0, and an APP1 that starts with
// the XMP name instead, are skipped, and a later Exif block with orientation 3 loses to the first.
TEST(ReadExifPayload, FindsTheFirstExifBlockAsAViewIntoTheHead) {
  const std::string payload = exif_payload(true, {orientation(6)});
  const std::string xmp = std::string("http://ns.adobe.com/xap/1.0/\0", 29) + "<x:xmpmeta/>";
  const struct {
    const char* name;
    std::string head;
  } cases[] = {
      {"first", kSoi + segment(0xE1, payload) + kScan},
      {"after JFIF and XMP",
       kSoi + segment(0xE0, "JFIF\0\1\1") + segment(0xE1, xmp) + segment(0xE1, payload) + kScan},
      {"before a second Exif", kSoi + segment(0xE1, payload) +
                                   segment(0xE1, exif_payload(false, {orientation(3)})) + kScan},
      {"ending at the head's end", kSoi + segment(0xE1, payload)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = read_exif_payload(c.head);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, payload);
    // These two bounds show the result is a view into c.head rather than a copy.
    EXPECT_GE(got->data(), c.head.data());
    EXPECT_LE(got->data() + got->size(), c.head.data() + c.head.size());
  }
}

// In each head the walk stops, or fails, before a complete Exif APP1 is seen: a bad start, an
// entry after SOS, a length below 2 or past the head, a stray fill byte, truncation, the
// identifier in APP0, or no NUL bytes after "Exif".
TEST(ReadExifPayload, GivesNoneWhenTheWalkStopsFirst) {
  const std::string exif = segment(0xE1, exif_payload(true, {orientation(6)}));
  const std::string full = kSoi + exif;
  const struct {
    const char* name;
    std::string head;
  } cases[] = {
      {"empty", ""},
      {"shorter than 6", kSoi + bytes({0xFF, 0xE1, 0})},
      {"no SOI", bytes({0xFF, 0xD9}) + exif},
      {"PNG", std::string("\x89PNG\r\n\x1a\n", 8) + exif},
      {"Exif after SOS", kSoi + kScan + exif},
      {"length 0 before Exif", kSoi + segment_with_length(0xE0, 0, "") + exif},
      {"length 1 before Exif", kSoi + segment_with_length(0xE0, 1, "") + exif},
      {"Exif length 0", kSoi + segment_with_length(0xE1, 0, kExifId + "II")},
      {"fill byte before Exif", kSoi + bytes({0x00}) + exif},
      {"segment beyond the head", kSoi + segment_with_length(0xE0, 200, "short") + exif},
      {"Exif truncated by one byte", full.substr(0, full.size() - 1)},
      {"truncated in the length field", kSoi + bytes({0xFF, 0xE1, 0x00})},
      {"only XMP", kSoi + segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29))},
      {"Exif identifier in APP0", kSoi + segment(0xE0, exif_payload(true, {}))},
      {"identifier without its zeros", kSoi + segment(0xE1, "Exif" + std::string(20, 'x'))},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(read_exif_payload(c.head).has_value()) << c.name;
  }
}

// An APP1 of length 2 ends immediately, so the identifier bytes after it are read as the next
// marker, not as that segment's payload.
TEST(ReadExifPayload, IdentifierMustLieInsideItsSegment) {
  // An empty APP1 followed by bytes that spell the identifier: not an Exif block.
  const std::string head = kSoi + segment(0xE1, "") + kExifId + "IIxxxxxxxx";
  EXPECT_FALSE(read_exif_payload(head).has_value());
  // The identifier alone is a (useless but well-formed) payload.
  const std::string bare = kSoi + segment(0xE1, kExifId) + kScan;
  // A payload that is only the identifier is still returned; judging its contents is left to
  // exif_orientation.
  ASSERT_TRUE(read_exif_payload(bare).has_value());
  EXPECT_EQ(*read_exif_payload(bare), kExifId);
}

// The asserts on bytes 4 and 5 pin the APP1 length field to FF FF, so MAX_EXIF_PAYLOAD plus the 2
// length bytes is 65,535.
TEST(ReadExifPayload, LargestPossibleSegment) {
  std::string payload = exif_payload(false, {orientation(8)});
  payload.resize(MAX_EXIF_PAYLOAD, 'z');  // APP1 length 65,535
  const std::string head = kSoi + segment(0xE1, payload) + kScan;
  ASSERT_EQ(static_cast<unsigned char>(head[4]), 0xFF);
  ASSERT_EQ(static_cast<unsigned char>(head[5]), 0xFF);
  ASSERT_TRUE(read_exif_payload(head).has_value());
  EXPECT_EQ(read_exif_payload(head)->size(), MAX_EXIF_PAYLOAD);
}

TEST(ExifOrientation, BothByteOrdersAndMalformedIfds) {
  const struct {
    const char* name;
    std::string payload;
    std::optional<std::uint8_t> want;
  } cases[] = {
      {"II 6", exif_payload(true, {orientation(6)}), 6},
      {"MM 8", exif_payload(false, {orientation(8)}), 8},
      {"II after another tag", exif_payload(true, {make_tag(), orientation(3)}), 3},
      {"MM after another tag", exif_payload(false, {make_tag(), orientation(5)}), 5},
      {"II 1", exif_payload(true, {orientation(1)}), 1},
      {"value 0", exif_payload(true, {orientation(0)}), std::nullopt},
      {"value 9", exif_payload(false, {orientation(9)}), std::nullopt},
      {"no tag", exif_payload(true, {make_tag()}), std::nullopt},
      {"no entries", exif_payload(false, {}), std::nullopt},
      {"bad byte order", "Exif\0\0IM" + exif_payload(true, {orientation(6)}).substr(8),
       std::nullopt},
      {"identifier only", kExifId, std::nullopt},
      {"identifier and 7 bytes", kExifId + "II*\0\x08\0\0", std::nullopt},
  };
  // Only values 1 to 8 are reported. None comes from 0 or 9, a missing tag, an empty IFD, the mark
  // "IM", or fewer than the 8 TIFF header bytes.
  for (const auto& c : cases) EXPECT_EQ(exif_orientation(c.payload), c.want) << c.name;
}

TEST(ExifOrientation, OffsetsAndCountsBeyondThePayload) {
  std::string far = exif_payload(true, {orientation(6)});
  // Byte 10 holds the IFD0 offset. 0xFFFFFFF0 added to a start position would wrap in 32 bits, and
  // the read must give none rather than land back inside the payload.
  far.replace(10, 4, u32(true, 0xFFFFFFF0));  // would wrap a 32-bit sum
  EXPECT_EQ(exif_orientation(far), std::nullopt);

  std::string past = exif_payload(false, {orientation(6)});
  // Measured from the TIFF start at byte 6, an offset of size minus 7 puts IFD0 on the payload's
  // last byte, which leaves one byte where the two-byte count needs two.
  past.replace(10, 4, u32(false, static_cast<std::uint32_t>(past.size() - 6 - 1)));
  EXPECT_EQ(exif_orientation(past), std::nullopt);

  // The count claims more entries than there are; the tag sits after the real ones.
  std::string counted = exif_payload(true, {make_tag()});
  // Byte 14 is IFD0's entry count. At 0xFFFF the loop must stop at the payload's end instead of
  // reading past it.
  counted.replace(14, 2, u16(true, 0xFFFF));
  EXPECT_EQ(exif_orientation(counted), std::nullopt);

  // The whole entry must lie inside the payload, its value field's last byte included.
  const std::string whole = exif_payload(false, {make_tag(), orientation(6)});
  // value_field(1) is 6+8+2+12+8 = 36. Forty bytes include all of entry 1, so 6 is read. At 39
  // bytes the last pad byte is missing, and there is no result even though the SHORT itself is
  // complete.
  EXPECT_EQ(exif_orientation(whole.substr(0, value_field(1) + 4)), 6);
  EXPECT_EQ(exif_orientation(whole.substr(0, value_field(1) + 3)), std::nullopt);
}

// 1 is written as a SHORT in the payload's order (01 00 for II, 00 01 for MM), even over the
// out-of-range 0x1234. The AB CD pad, the other entry and the "thumb" tail keep their bytes, and
// the size does not change.
TEST(NormalizeOrientation, WritesOneInThePayloadsByteOrder) {
  const struct {
    bool little;
    std::uint16_t stored;
    std::string want;  // the value field after the change
  } cases[] = {
      {true, 6, bytes({0x01, 0x00, 0xAB, 0xCD})},
      {false, 8, bytes({0x00, 0x01, 0xAB, 0xCD})},
      {true, 1, bytes({0x01, 0x00, 0xAB, 0xCD})},
      {false, 0x1234, bytes({0x00, 0x01, 0xAB, 0xCD})},
  };
  for (const auto& c : cases) {
    const std::string in = exif_payload(c.little, {make_tag(), orientation(c.stored)}, "thumb");
    const std::string out = normalize_orientation(in);
    ASSERT_EQ(out.size(), in.size());
    EXPECT_EQ(out.substr(value_field(1), 4), c.want);
    std::string rest = out;
    // Putting the two original bytes back must restore the input exactly, which shows nothing else
    // was touched.
    rest.replace(value_field(1), 2, in.substr(value_field(1), 2));
    EXPECT_EQ(rest, in) << "only the orientation value changes";
    EXPECT_EQ(exif_orientation(out), 1);
  }
}

// When the orientation cannot be located, the output equals the input byte for byte: empty,
// identifier only, a short header, no tag, no entries, IFD0 at 4096 past the end, a cut value
// field, and the mark "XX".
TEST(NormalizeOrientation, CarriesUnfindableTagsByteForByte) {
  std::string far = exif_payload(true, {orientation(6)});
  far.replace(10, 4, u32(true, 4096));
  std::string cut = exif_payload(false, {orientation(6)});
  // value_field(0) is 24, so the cut keeps only the first byte of the orientation value field.
  cut.resize(value_field(0) + 1);
  const std::string cases[] = {
      "",
      kExifId,
      kExifId + "II*\0\x08\0\0",  // fewer than 8 bytes after the identifier
      exif_payload(true, {make_tag()}),
      exif_payload(false, {}),
      far,
      cut,
      "Exif\0\0XX" + exif_payload(true, {orientation(6)}).substr(8),
  };
  for (const std::string& in : cases) EXPECT_EQ(normalize_orientation(in), in);
}

// Each segment is FF E2, a big-endian length of chunk plus 16 (2 length bytes, the 12-byte name
// and 2 sequence bytes), "ICC_PROFILE\0", its number from 1, the total count, then the chunk. An
// empty profile still yields one segment with no data.
TEST(IccSegments, ChunksNumberedFromOne) {
  const struct {
    std::size_t profile_size;
    std::vector<std::size_t> chunks;
  } cases[] = {
      {SRGB_ICC_SIZE, {588}},
      {0, {0}},
      {1, {1}},
      {ICC_CHUNK, {ICC_CHUNK}},
      {ICC_CHUNK + 1, {ICC_CHUNK, 1}},
      {2 * ICC_CHUNK + 5, {ICC_CHUNK, ICC_CHUNK, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile_size);
    std::string profile;
    // Varying the bytes with i * 7 means a chunk joined in the wrong order would not match.
    for (std::size_t i = 0; i < c.profile_size; ++i) profile.push_back(static_cast<char>(i * 7));
    const auto segments = icc_segments(profile);
    ASSERT_EQ(segments.size(), c.chunks.size());
    std::string joined;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const std::string& s = segments[i];
      ASSERT_EQ(s.size(), 18 + c.chunks[i]);
      EXPECT_EQ(s.substr(0, 2), bytes({0xFF, 0xE2}));
      EXPECT_EQ(s.substr(2, 2), be16(c.chunks[i] + 16));
      EXPECT_EQ(s.substr(4, 12), std::string("ICC_PROFILE\0", 12));
      EXPECT_EQ(static_cast<unsigned char>(s[16]), i + 1);
      EXPECT_EQ(static_cast<unsigned char>(s[17]), segments.size());
      joined += s.substr(18);
    }
    EXPECT_EQ(joined, profile);
  }
  const auto two = icc_segments(std::string(ICC_CHUNK + 1, 'p'));
  // ICC_CHUNK plus 16 is 65,535, so a full chunk fills the length field, and the one-byte
  // remainder gives 1 + 16 = 17.
  EXPECT_EQ(two[0].substr(2, 2), bytes({0xFF, 0xFF}));  // 65,535
  EXPECT_EQ(two[1].substr(2, 2), bytes({0x00, 0x11}));  // 17
}

// The number and the count are one byte each, so 255 chunks is the most that can be written.
TEST(IccSegments, At255ChunksAndBeyond) {
  const auto most = icc_segments(std::string(255 * ICC_CHUNK, 'p'));
  ASSERT_EQ(most.size(), 255u);
  EXPECT_EQ(static_cast<unsigned char>(most.back()[16]), 255);
  EXPECT_EQ(static_cast<unsigned char>(most.back()[17]), 255);
  // 256 chunks cannot be numbered in one byte: the profile is not carried.
  EXPECT_TRUE(icc_segments(std::string(255 * ICC_CHUNK + 1, 'p')).empty());
}

// What a derivative begins with: SOI, APP1 Exif, APP2 profile, then the encoder's own bytes.
TEST(Inject, LayoutRightAfterSoi) {
  std::string payload = exif_payload(true, {orientation(6)});
  payload.resize(1000, 't');
  const std::string encoder = kSoi + segment(0xE0, "JFIF\0\1\1") + kScan;
  const std::string out = inject(encoder, payload, SRGB_ICC);

  // 4 bytes for the APP1 marker and length, the 1,000-byte payload, and 606 for the APP2: an
  // 18-byte header plus the 588-byte profile.
  ASSERT_EQ(out.size(), encoder.size() + 4 + 1000 + 606);
  std::size_t p = 0;
  EXPECT_EQ(out.substr(p, 2), kSoi);
  p += 2;
  // 1002 is the payload plus the length field's own 2 bytes.
  EXPECT_EQ(out.substr(p, 4), bytes({0xFF, 0xE1}) + be16(1002));
  p += 4;
  EXPECT_EQ(out.substr(p, 1000), normalize_orientation(payload));
  EXPECT_EQ(exif_orientation(out.substr(p, 1000)), 1);
  p += 1000;
  EXPECT_EQ(out.substr(p, 18),
            bytes({0xFF, 0xE2}) + be16(604) + std::string("ICC_PROFILE\0", 12) + bytes({1, 1}));
  p += 18;
  EXPECT_EQ(out.substr(p, 588), SRGB_ICC);
  p += 588;
  // Everything in the encoder's output after its SOI follows unchanged, its JFIF APP0 included.
  EXPECT_EQ(out.substr(p), encoder.substr(2));
  // The result walks like a JPEG and gives the upright payload back.
  ASSERT_TRUE(read_exif_payload(out).has_value());
  EXPECT_EQ(*read_exif_payload(out), normalize_orientation(payload));
}

// A payload of exactly MAX_EXIF_PAYLOAD bytes gets length FF FF. One byte more drops the Exif
// block but keeps the profile. An empty view acts as nullopt, an empty profile adds no APP2, and a
// one-byte payload gets length 3.
TEST(Inject, ExifSizeLimitsEmptyPartsAndNonJpeg) {
  const std::string encoder = kSoi + kScan;
  const std::string at_limit(MAX_EXIF_PAYLOAD, 'e');
  const std::string over(MAX_EXIF_PAYLOAD + 1, 'e');

  const std::string with_limit = inject(encoder, at_limit, SRGB_ICC);
  EXPECT_EQ(with_limit.size(), encoder.size() + 4 + MAX_EXIF_PAYLOAD + 606);
  EXPECT_EQ(with_limit.substr(2, 4), bytes({0xFF, 0xE1, 0xFF, 0xFF}));

  const std::string without = inject(encoder, over, SRGB_ICC);
  EXPECT_EQ(without, kSoi + icc_segments(SRGB_ICC)[0] + kScan);

  EXPECT_EQ(inject(encoder, std::string_view{}, SRGB_ICC), without);  // empty payload
  EXPECT_EQ(inject(encoder, std::nullopt, SRGB_ICC), without);
  EXPECT_EQ(inject(encoder, std::nullopt, ""), encoder);
  EXPECT_EQ(inject(encoder, over, ""), encoder);
  EXPECT_EQ(inject(encoder, std::string_view("x"), ""),
            kSoi + bytes({0xFF, 0xE1, 0x00, 0x03}) + "x" + kScan);

  // Inputs that do not begin with FF D8 come back unchanged, whatever is given to inject.
  for (const std::string& odd : {std::string(), bytes({0xFF}), bytes({0xD8, 0xFF, 0x00}),
                                 std::string("\x89PNG\r\n\x1a\n", 8)}) {
    EXPECT_EQ(inject(odd, at_limit, SRGB_ICC), odd);
  }
  // A bare SOI still receives the APP2 segment after it.
  EXPECT_EQ(inject(kSoi, std::nullopt, SRGB_ICC), kSoi + icc_segments(SRGB_ICC)[0]);
}

// A large application segment pushes the Exif block towards the head's end.
std::string jpeg_with_exif_ending_at(std::size_t end, const std::string& payload) {
  std::string head = kSoi;
  // The filler is end minus the 2 SOI bytes minus the Exif segment (payload plus 4 marker and
  // length bytes), so end must be at least payload.size() + 6.
  std::size_t fill = end - 2 - (payload.size() + 4);
  while (fill > 0) {
    // Each filler segment is at most 65,537 bytes and at least 4.
    std::size_t take = std::min<std::size_t>(fill, 65'537);
    // This never leaves 1 to 3 bytes, which is too few for a segment. For example, a fill of
    // 65,539 would take 65,537 and leave 2, so take drops to 65,533 and the last segment is 6
    // bytes.
    if (fill - take > 0 && fill - take < 4) take -= 4;
    // take includes the marker and length, so the data is take minus 4; a take of 65,537 gives a
    // length field of 65,535.
    head += segment(0xE2, std::string(take - 4, 'f'));
    fill -= take;
  }
  // The scan and 10,000 trailing bytes make the file longer than HEAD_LIMIT, so cutting to the
  // head really truncates it.
  return head + segment(0xE1, payload) + kScan + std::string(10'000, 's');
}

// The walk is given the source's first HEAD_LIMIT bytes: an Exif block that ends there is found.
TEST(ReadExif, ExifBlockAtTheHeadLimit) {
  const std::string payload = exif_payload(false, {orientation(8)}, std::string(3000, 'm'));
  const struct {
    std::size_t end;
    bool found;
  } cases[] = {{HEAD_LIMIT - 1, true}, {HEAD_LIMIT, true}, {HEAD_LIMIT + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    const std::string file = jpeg_with_exif_ending_at(c.end, payload);
    // Confirms the builder placed the payload so that it ends exactly at end.
    ASSERT_EQ(file.substr(c.end - payload.size(), payload.size()), payload);
    const std::string head = file.substr(0, HEAD_LIMIT);
    const auto found = read_exif_payload(head);
    EXPECT_EQ(found.has_value(), c.found);
    if (found) {
      EXPECT_EQ(*found, payload);
    }
  }
}

}  // namespace
}  // namespace kestrune::jpeg_metadata
