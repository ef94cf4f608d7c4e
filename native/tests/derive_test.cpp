// The tiered derivation end to end, on pictures made in the test: orientation, formats, the
// metadata layout, the size loop and the final shrink, the original tier's copy, destinations,
// failure texts, concurrent writers, and the command through the table and the harness.
#include "imaging/derive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "imaging/codec.h"
#include "imaging/jpeg_metadata.h"
#include "imaging/quality.h"
#include "support/pictures.h"
#include "support/test_support.h"
#include "util/sha256.h"

namespace kestrune::derive {
namespace {

namespace fs = std::filesystem;
using quality::QualityTier;
using testing::Pixels;
using testing::TempDir;
using testing::upright_position;

// The stored pixels whose upright form (uw × uh) shows the four quadrant colours.
Pixels stored_quadrants(int o, int uw, int uh, int bands = 3) {
  // Orientations 5 to 8 swap the axes, so the stored picture is uh wide and uw high: orientation 6
  // with an upright 64 × 48 is stored as 48 × 64.
  const int sw = o >= 5 ? uh : uw;
  const int sh = o >= 5 ? uw : uh;
  return testing::make_pixels(sw, sh, bands, [&](int x, int y, std::uint8_t* p) {
    // Each stored pixel is coloured by where it lands once turned upright, so a correct derivation
    // must put every colour back in its upright quadrant.
    const auto [ux, uy] = upright_position(o, x, y, sw, sh);
    // Integer halves pick the quadrant: with uw = 64, ux from 0 to 31 gives column 0 and 32 to 63
    // gives column 1.
    const testing::Rgb c = testing::quadrant_colour(ux * 2 / uw, uy * 2 / uh);
    p[0] = c.r;
    // A one-band picture gets only the red value, which makes a grey picture whose level per
    // quadrant is that colour's red.
    if (bands == 3) p[1] = c.g, p[2] = c.b;
  });
}

// The derivative shows the quadrant colours in their upright places.
void expect_upright_quadrants(const std::string& jpeg, int tolerance, const std::string& what) {
  const Pixels out = testing::decode_jpeg(jpeg);
  ASSERT_GT(out.width, 0) << what;
  for (int qy = 0; qy < 2; ++qy)
    for (int qx = 0; qx < 2; ++qx) {
      const testing::Rgb c = testing::quadrant_colour(qx, qy);
      // Samples the centre of each quadrant, for example x = 16 and 48 for width 64, away from the
      // edges where the JPEG encode blurs neighbouring colours together.
      const std::uint8_t* p = out.at(out.width * (2 * qx + 1) / 4, out.height * (2 * qy + 1) / 4);
      EXPECT_NEAR(p[0], c.r, tolerance) << what << " quadrant " << qx << "," << qy;
      EXPECT_NEAR(p[1], c.g, tolerance) << what << " quadrant " << qx << "," << qy;
      EXPECT_NEAR(p[2], c.b, tolerance) << what << " quadrant " << qx << "," << qy;
    }
}

// SOI, then (when `exif_length` is not 0) an APP1 of that payload length, then one APP2 with
// the built-in profile.
void expect_metadata_layout(const std::string& jpeg, std::size_t exif_length) {
  // The built-in profile segment alone takes 606 bytes after the two-byte SOI, so a shorter file
  // cannot hold the layout, and the substr reads below stay inside the string.
  ASSERT_GT(jpeg.size(), 700u);
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  std::size_t p = 2;
  if (exif_length > 0) {
    EXPECT_EQ(jpeg.substr(p, 2), "\xFF\xE1");
    // Segment lengths are big-endian and count their own two length bytes, hence payload length
    // plus 2.
    const std::size_t length = (std::uint8_t(jpeg[p + 2]) << 8) | std::uint8_t(jpeg[p + 3]);
    EXPECT_EQ(length, exif_length + 2);
    EXPECT_EQ(jpeg.substr(p + 4, 6), std::string("Exif\0\0", 6));
    // Skips the two marker bytes plus the counted segment, landing on the next marker.
    p += 2 + length;
  }
  // 604 is the 2 length bytes, 14 header bytes and 588 profile bytes.
  EXPECT_EQ(jpeg.substr(p, 4), std::string("\xFF\xE2\x02\x5C", 4));  // length 604
  // The identifier with its NUL, then chunk number 1 of a total of 1: the profile fits in a single
  // APP2.
  EXPECT_EQ(jpeg.substr(p + 4, 14), std::string("ICC_PROFILE\0\x01\x01", 14));
  EXPECT_EQ(jpeg.substr(p + 18, 588), std::string(jpeg_metadata::SRGB_ICC));
}

TEST(Derive, JpegOrientationsComeOutUprightWithOrientationOneAndTheProfile) {
  TempDir dir;
  // All eight orientations, with the Exif byte order alternating so that both little- and
  // big-endian payloads are rewritten.
  for (int o = 1; o <= 8; ++o) {
    const std::string exif = testing::exif_payload(o, /*little_endian=*/o % 2 == 1);
    const fs::path src = dir / ("o" + std::to_string(o) + ".jpg");
    testing::write_file(src, testing::encode_jpeg(stored_quadrants(o, 64, 48), 95, exif));
    // With no destination, the derivative goes into the derived folder beside the source, as the
    // dest_path check below shows.
    auto r = compress_tier(src.string(), std::nullopt, "high_resolution");
    ASSERT_TRUE(r) << r.error();
    // Upright 64 × 48 for every orientation, even where the stored picture is 48 × 64.
    EXPECT_EQ(r->width, 64u) << o;
    EXPECT_EQ(r->height, 48u) << o;
    EXPECT_EQ(r->dest_path, (dir / "Kestrune-compressed" / ("o" + std::to_string(o) + ".jpg")));
    const std::string out = testing::read_file(r->dest_path);
    expect_upright_quadrants(out, 16, "orientation " + std::to_string(o));
    expect_metadata_layout(out, exif.size());
    auto payload = jpeg_metadata::read_exif_payload(out);
    ASSERT_TRUE(payload);
    EXPECT_EQ(jpeg_metadata::exif_orientation(*payload), 1);
    // Only the orientation value changed.
    std::string expected = exif;
    // These two bytes are where this test expects the orientation value, set to 1 in the payload's
    // own byte order: 01 00 for the little-endian (odd) cases, 00 01 otherwise.
    expected[exif.size() - 8] = o % 2 == 1 ? 1 : 0;
    expected[exif.size() - 7] = o % 2 == 1 ? 0 : 1;
    EXPECT_EQ(*payload, expected);
  }
}

TEST(Derive, StandardTierShrinksTheUprightPictureAndOriginalTierKeepsTheStoredOne) {
  TempDir dir;
  const fs::path src = dir / "IMG_6.JPG";
  const std::string exif = testing::exif_payload(6, false);
  // Stored 4000 × 3000 with orientation 6, so the upright picture is 3000 × 4000.
  const std::string source = testing::encode_jpeg(stored_quadrants(6, 3000, 4000), 90, exif);
  testing::write_file(src, source);

  auto standard = compress_tier(src.string(), std::nullopt, "standard");
  ASSERT_TRUE(standard) << standard.error();
  // 3000 × 4000 upright is planned to 2512 × 3349.
  EXPECT_EQ(standard->width, 2512u);
  EXPECT_EQ(standard->height, 3349u);
  // original_bytes is the source file's size, while compressed_bytes and sha256 describe the file
  // actually written.
  EXPECT_EQ(standard->original_bytes, source.size());
  const std::string out = testing::read_file(standard->dest_path);
  EXPECT_EQ(standard->compressed_bytes, out.size());
  EXPECT_EQ(standard->sha256, util::sha256_hex(out));
  EXPECT_LE(out.size(), quality::tier_limits(QualityTier::standard).accept_bytes);
  expect_upright_quadrants(out, 16, "standard");

  auto original = compress_tier(src.string(), std::nullopt, "originals");
  ASSERT_TRUE(original) << original.error();
  // The original tier copies the source rather than decoding and turning it, so it reports the
  // stored size.
  EXPECT_EQ(original->width, 4000u);  // stored, not upright
  EXPECT_EQ(original->height, 3000u);
  // Byte for byte, Exif and its orientation 6 included.
  EXPECT_EQ(testing::read_file(original->dest_path), source);
  EXPECT_EQ(original->original_bytes, source.size());
  EXPECT_EQ(original->compressed_bytes, source.size());
  EXPECT_EQ(original->file_name, "IMG_6.JPG");
}

// The derivation's size correction, redone here step by step with the codec and the quality
// model: the derivative must be exactly the bytes these steps give.
std::string expected_derivative(const fs::path& src, QualityTier tier, quality::Size& size) {
  // Each dereference assumes that step succeeds, which holds for the well-formed sources this
  // helper is given.
  auto decoder = std::move(*codec::make_decoder(*codec::detect_format(*codec::open_file(src))));
  const auto stored = decoder->dimensions();
  // Converted to 8-bit RGB before any encode, so every encode below starts from the same samples.
  codec::Picture rgb = codec::to_rgb8(std::move(*decoder->decode(1, stored)));
  const auto& limits = quality::tier_limits(tier);
  const std::uint64_t pixels = std::uint64_t{rgb.width} * rgb.height;
  codec::JpegEncoder encoder;
  auto encode = [&](const codec::Picture& p, int q) {
    // Every encode is given no Exif and the built-in sRGB profile, the layout
    // expect_metadata_layout(…, 0) checks for these PNG sources.
    return jpeg_metadata::inject(std::string(*encoder.encode(p, q)), std::nullopt,
                                 jpeg_metadata::SRGB_ICC);
  };
  // The first quality is predicted from the tier's byte budget and the pixel count; the loop below
  // then only corrects it.
  int q = quality::predict_quality(tier, limits.budget_bytes, pixels);
  std::string out = encode(rgb, q);
  const double k = quality::step_constant(tier, pixels);
  // At most three corrections, and only while the encode is larger than the tier accepts.
  for (int step = 0; step < 3 && out.size() > limits.accept_bytes; ++step) {
    const int next = quality::next_quality(tier, std::uint8_t(q), out.size(), k);
    // A next quality that is not lower would repeat or undo the last encode, so the loop stops
    // there.
    if (next >= q) break;
    q = next;
    out = encode(rgb, q);
  }
  // Recorded before any shrink, so a picture that needs none reports its full size.
  size = {rgb.width, rgb.height};
  // A single shrink that keeps the last quality; its result is taken as it is, even if still above
  // accept_bytes.
  if (out.size() > limits.accept_bytes) {
    const auto box = quality::final_shrink_box(tier, {rgb.width, rgb.height}, out.size());
    rgb = codec::resize_to_fit(std::move(rgb), {box.width, box.height});
    size = {rgb.width, rgb.height};
    out = encode(rgb, q);
  }
  return out;
}

TEST(Derive, SizeLoopThenOneFinalShrinkAcceptedAsItComes) {
  TempDir dir;
  struct Case {
    const char* name;
    Pixels pixels;
    QualityTier tier;
    bool shrinks;
  };
  const Case cases[] = {
      // Noise: far above 600 KB at every quality, so the loop runs and the shrink follows.
      {"noise.png", testing::noise_pixels(1600, 1200), QualityTier::standard, true},
      {"noise-hi.png", testing::noise_pixels(2600, 2000, 9), QualityTier::high_resolution, true},
      // Less noise: a first step above the lowest quality, whose encode is not stopped early.
      {"noise-mid.png", testing::noise_pixels(1280, 960, 3), QualityTier::standard, true},
      // A smooth picture: the first encode is final.
      {"smooth.png", stored_quadrants(1, 1000, 700), QualityTier::standard, false},
  };
  for (const auto& c : cases) {
    const fs::path ppm = dir / (std::string(c.name) + ".ppm");
    // vips converts the netpbm file to the format named by the extension, here PNG.
    testing::write_file(ppm, testing::netpbm(c.pixels));
    ASSERT_TRUE(testing::run_vips({"copy", ppm.string(), (dir / c.name).string()}));
    quality::Size size;
    // Computed on its own from the same steps; the digest comparison below demands the identical
    // bytes, not merely a close size.
    const std::string expected = expected_derivative(dir / c.name, c.tier, size);
    auto r = compress_for_tier((dir / c.name).string(), (dir / "out" / c.name).string(), c.tier);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->width, size.width) << c.name;
    EXPECT_EQ(r->height, size.height) << c.name;
    EXPECT_EQ(r->sha256, util::sha256_hex(expected)) << c.name;
    EXPECT_EQ(r->compressed_bytes, expected.size()) << c.name;
    // A derivative narrower than its source shows that the final shrink ran, which must agree with
    // the case's flag.
    EXPECT_EQ(r->width < std::uint32_t(c.pixels.width), c.shrinks)
        << c.name << ": " << r->compressed_bytes << " bytes at " << r->width;
    expect_metadata_layout(testing::read_file(r->dest_path), 0);  // no Exif from a PNG
  }
}

TEST(Derive, OtherFormatsAlphaDeepSamplesAndGrey) {
  TempDir dir;
  const Pixels rgb = stored_quadrants(1, 64, 48);
  const Pixels grey = stored_quadrants(1, 64, 48, 1);
  testing::write_file(dir / "rgb.ppm", testing::netpbm(rgb));
  testing::write_file(dir / "rgb16.ppm", testing::netpbm(rgb, true));
  testing::write_file(dir / "grey.pgm", testing::netpbm(grey));
  struct Case {
    std::vector<std::string> make;
    const char* name;
    bool grey;
    int tolerance;
  };
  // bandjoin_const appends a constant band, here alpha 0; the netpbm(rgb, true) source gives the
  // 16-bit samples.
  const Case cases[] = {
      // Alpha 0 everywhere: dropping it must leave the colours, not a background.
      {{"bandjoin_const", "rgb.ppm", "alpha.png", "0"}, "alpha.png", false, 2},
      {{"copy", "rgb16.ppm", "deep.png"}, "deep.png", false, 2},
      {{"copy", "rgb16.ppm", "deep.tif"}, "deep.tif", false, 2},
      {{"copy", "grey.pgm", "grey.png"}, "grey.png", true, 2},
      {{"copy", "rgb.ppm", "lossy.webp[Q=95]"}, "lossy.webp", false, 24},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.make;
    // Only the input and output names at positions 1 and 2 are made absolute; the bandjoin
    // constant at position 3 stays as it is. An output option such as [Q=95] stays on its name,
    // which is why c.name omits it.
    for (std::size_t i = 1; i < 3; ++i) args[i] = (dir / args[i]).string();
    ASSERT_TRUE(testing::run_vips(args)) << c.name;
    // The maximum tier keeps the full 64 × 48 size here, so every source can be checked pixel for
    // pixel.
    auto r = compress_tier((dir / c.name).string(), std::nullopt, "maximum");
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r->width, 64u) << c.name;
    EXPECT_EQ(r->height, 48u) << c.name;
    const std::string out = testing::read_file(r->dest_path);
    expect_metadata_layout(out, 0);
    // Column 40 lies in the right half. Rows 0 and 12 fall in the top quadrant and rows 24 and 36
    // in the bottom one. In a grey derivative all three channels carry the same level.
    if (c.grey) {
      const Pixels p = testing::decode_jpeg(out);
      for (int y = 0; y < 48; y += 12) {
        const std::uint8_t* px = p.at(40, y);
        EXPECT_NEAR(px[0], testing::quadrant_colour(1, y >= 24).r, 3) << c.name;
        EXPECT_NEAR(px[1], px[0], 2) << c.name;
        EXPECT_NEAR(px[2], px[0], 2) << c.name;
      }
    } else {
      // 14 more than the source's own tolerance leaves room for the derivative's JPEG encode.
      expect_upright_quadrants(out, c.tolerance + 14, c.name);
    }
  }
  // The original tier copies a PNG byte for byte under the derived .jpg name.
  auto copy = compress_tier((dir / "alpha.png").string(), std::nullopt, "original");
  ASSERT_TRUE(copy) << copy.error();
  // Only the extension changes: the copied PNG is stored under the stem with .jpg.
  EXPECT_EQ(copy->dest_path, (dir / "Kestrune-compressed" / "alpha.jpg").string());
  EXPECT_EQ(testing::read_file(copy->dest_path), testing::read_file(dir / "alpha.png"));
  EXPECT_EQ(copy->original_bytes, copy->compressed_bytes);
  EXPECT_EQ(copy->width, 64u);
}

TEST(Derive, FailureTextsNameTheStepThePathAndTheCause) {
  TempDir dir;
  const std::string missing = (dir / "missing.jpg").string();
  const std::string garbage_jpg = (dir / "garbage.jpg").string();
  const std::string garbage_png = (dir / "garbage.png").string();
  testing::write_file(garbage_jpg, "this is no picture at all");
  testing::write_file(garbage_png, "this is no picture at all");
  const std::string good = (dir / "good.jpg").string();
  testing::write_file(good, testing::encode_jpeg(stored_quadrants(1, 32, 32), 90));
  // A directory named like a picture passes the stat but fails when the format is detected.
  fs::create_directories(dir / "folder.jpg");
  // A regular file used as a parent makes creating the destination folder fail.
  testing::write_file(dir / "plain-file", "x");
  // A directory already sitting at the destination path makes the final write fail.
  fs::create_directories(dir / "taken" / "out.jpg");
  struct Case {
    std::string src, dest, tier, expected_prefix;
  };
  const std::string dest = (dir / "d" / "out.jpg").string();
  // Derived tiers stat the source first, while the original tier fails on reading it. Each text
  // starts with the step and the path, followed by the system's cause.
  const Case cases[] = {
      {missing, dest, "standard", "stat " + missing + ": No such file or directory"},
      {missing, dest, "original", "read " + missing + ": No such file or directory"},
      {garbage_jpg, dest, "standard", "decode " + garbage_jpg + ": Not a JPEG file"},
      {garbage_jpg, dest, "original", "dimensions " + garbage_jpg + ": "},
      {garbage_png, dest, "high", "decode " + garbage_png + ": "},
      {garbage_png, dest, "original", "dimensions " + garbage_png + ": "},
      {(dir / "folder.jpg").string(), dest, "standard",
       "format " + (dir / "folder.jpg").string() + ": Is a directory"},
      {good, (dir / "plain-file" / "out.jpg").string(), "standard",
       "mkdir " + (dir / "plain-file").string() + ": Not a directory"},
      {good, (dir / "taken" / "out.jpg").string(), "standard",
       "write " + (dir / "taken" / "out.jpg").string() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    auto r = compress_tier(c.src, c.dest, c.tier);
    ASSERT_FALSE(r) << c.src << " " << c.tier;
    EXPECT_TRUE(r.error().starts_with(c.expected_prefix)) << r.error();
    EXPECT_GT(r.error().size(), c.expected_prefix.size() - 1) << r.error();
    // Each text fits on one line.
    EXPECT_EQ(r.error().find('\n'), std::string::npos) << r.error();
  }
  // Nothing was written for the failures before the write, and the failed write left nothing.
  EXPECT_FALSE(fs::exists(dir / "d"));
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(dir / "taken")) left.push_back(e.path());
  // The blocking directory is the only entry left, so a temporary file from the failed write was
  // removed.
  EXPECT_EQ(left, std::vector<fs::path>{dir / "taken" / "out.jpg"});
}

// The folder holds nothing but the sources: no derivative, no temporary file.
void expect_nothing_derived(const TempDir& dir, const std::string& what) {
  // A missing derived folder rules out both a derivative and any temporary file inside it.
  EXPECT_FALSE(fs::exists(dir / "Kestrune-compressed")) << what;
}

TEST(Derive, PicturesThatAreNotWholeFailAndLeaveNothing) {
  TempDir dir;
  const Pixels noise = testing::noise_pixels(256, 192, 5);
  const std::string baseline = testing::encode_jpeg(noise, 90);
  const std::string progressive =
      testing::encode_jpeg(noise, 90, {}, TJSAMP_420, TJFLAG_PROGRESSIVE);
  testing::write_file(dir / "noise.ppm", testing::netpbm(noise));
  for (const char* made : {"made.png", "made.tif", "made.webp"}) {
    ASSERT_TRUE(testing::run_vips({"copy", (dir / "noise.ppm").string(), (dir / made).string()}));
  }
  // Only the vips outputs are needed; the netpbm source is removed.
  fs::remove(dir / "noise.ppm");
  // Keeps the leading fraction of the bytes: 0.5 of a 10000-byte file keeps 5000.
  auto cut = [](const std::string& bytes, double keep) {
    return bytes.substr(0, static_cast<std::size_t>(double(bytes.size()) * keep));
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"cut.jpg", cut(baseline, 0.5)},
      {"cut-late.jpg", baseline.substr(0, baseline.size() - 40)},
      {"cut-progressive.jpg", cut(progressive, 0.7)},
      {"cut.png", cut(testing::read_file(dir / "made.png"), 0.5)},
      {"cut.tif", cut(testing::read_file(dir / "made.tif"), 0.5)},
      {"cut.webp", cut(testing::read_file(dir / "made.webp"), 0.6)},
  };
  // The intermediate files go before the loop so that each case's source is the only picture in
  // the folder.
  for (const char* made : {"made.png", "made.tif", "made.webp"}) fs::remove(dir / made);
  for (const auto& c : cases) {
    const fs::path src = dir / c.name;
    testing::write_file(src, c.bytes);
    for (const char* tier : {"standard", "high_resolution"}) {
      auto r = compress_tier(src.string(), std::nullopt, tier);
      // Both derived tiers must refuse a cut picture at the decode step instead of deriving what
      // was read.
      ASSERT_FALSE(r) << c.name << " " << tier << " derived";
      EXPECT_TRUE(r.error().starts_with("decode " + src.string() + ": ")) << r.error();
    }
    expect_nothing_derived(dir, c.name);
    // Removed so that the next case starts with a folder holding no earlier source.
    fs::remove(src);
  }

  // Warnings that lose no pixel: extraneous bytes before a marker, a file cut only in its end
  // marker. Both give the derivative of the whole file.
  ASSERT_EQ(baseline.substr(20, 2), "\xFF\xDB");  // after SOI and JFIF's APP0
  std::string extraneous = baseline;
  // Three stray bytes before the DQT marker, which the JPEG reader reports as extraneous data and
  // then skips.
  extraneous.insert(20, std::string("\0\x11\0", 3));
  testing::write_file(dir / "whole.jpg", baseline);
  testing::write_file(dir / "extraneous.jpg", extraneous);
  // Drops only the two-byte end marker, so all the picture data remains.
  testing::write_file(dir / "no-end.jpg", baseline.substr(0, baseline.size() - 2));
  auto whole = compress_tier((dir / "whole.jpg").string(), std::nullopt, "maximum");
  ASSERT_TRUE(whole) << whole.error();
  for (const char* name : {"extraneous.jpg", "no-end.jpg"}) {
    auto r = compress_tier((dir / name).string(), std::nullopt, "maximum");
    ASSERT_TRUE(r) << name << ": " << r.error();
    // The same digest as the whole file means the warning cost no pixel.
    EXPECT_EQ(r->sha256, whole->sha256) << name;
  }
}

TEST(Derive, DeclaredSizesBeyondTheDecodingLimitFailBeforeDecoding) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    // The standard tier holds only the shrunk picture, so there the limit is not reached and
    // the missing picture data fails the decode instead.
    bool standard_shrinks;
  };
  // The GIF is named .jpg, so the limit check here does not go by the name. The progressive JPEG
  // reaches the limit even at the standard tier.
  const Case cases[] = {
      {"gif-named.jpg", testing::gif_declaring(65535, 65535), false},
      {"huge.jpg", testing::jpeg_declaring(60000, 60000), true},
      {"huge-progressive.jpg", testing::jpeg_declaring(60000, 60000, TJFLAG_PROGRESSIVE), false},
      {"huge.png", testing::png_declaring(60000, 60000), true},
  };
  for (const auto& c : cases) {
    const fs::path src = dir / c.name;
    testing::write_file(src, c.bytes);
    for (const std::string tier : {"standard", "high_resolution", "maximum"}) {
      auto r = compress_tier(src.string(), std::nullopt, tier);
      ASSERT_FALSE(r) << c.name << " " << tier;
      // Only a shrinking standard tier escapes the limit; there the absent picture data fails at
      // decode or at read.
      const bool limited = !(c.standard_shrinks && tier == "standard");
      EXPECT_TRUE(r.error().starts_with("decode " + src.string() + ": ") ||
                  (!limited && r.error().starts_with("read " + src.string() + ": ")))
          << r.error();
      // The limit text appears exactly in the limited cases.
      EXPECT_EQ(r.error().find("GiB a derivation may hold") != std::string::npos, limited)
          << c.name << " " << tier << ": " << r.error();
    }
    expect_nothing_derived(dir, c.name);
  }
}

// A flat grey baseline JPEG of width × height written row by row from one row: neither the
// whole picture nor its encode need much memory or time.
std::string grey_jpeg_from_one_row(unsigned width, unsigned height) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  // libjpeg's standard error manager, whose error handler ends the process, so this helper returns
  // no failure.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // The memory destination allocates and grows the output buffer itself; it is freed with
  // std::free below once copied.
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 1;
  cinfo.in_color_space = JCS_GRAYSCALE;
  // Defaults have to come after in_color_space, because jpeg_set_defaults derives the colour
  // settings from it.
  jpeg_set_defaults(&cinfo);
  // The TRUE forces baseline-compatible quantisation tables.
  jpeg_set_quality(&cinfo, 50, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<std::uint8_t> row(width, 90);
  JSAMPROW rows[1] = {row.data()};
  while (cinfo.next_scanline < cinfo.image_height) jpeg_write_scanlines(&cinfo, rows, 1);
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // Copied out before the buffer is freed.
  std::string jpeg(reinterpret_cast<char*>(out), size);
  std::free(out);
  return jpeg;
}

// The limit counts what a tier holds: the standard tier shrinks a 600-megapixel panorama while
// it decodes (half size through the DCT, then the filter), holding about 8.4 million pixels,
// while the full-size tiers would hold 3.6 GB and refuse it before decoding.
TEST(Derive, StandardTierShrinksAPanoramaBeyondTheFullSizeLimit) {
  TempDir dir;
  const fs::path src = dir / "panorama.jpg";
  // 30000 × 20000 is the 600 million pixels of the comment above.
  testing::write_file(src, grey_jpeg_from_one_row(30000, 20000));
  auto standard = compress_tier(src.string(), std::nullopt, "standard");
  ASSERT_TRUE(standard) << standard.error();
  EXPECT_EQ(standard->width, 3552u);
  // 3552 / 2368 keeps the source's 3:2 shape.
  EXPECT_EQ(standard->height, 2368u);
  const Pixels derived = testing::decode_jpeg(testing::read_file(standard->dest_path));
  ASSERT_EQ(derived.width, 3552);
  // The centre pixel keeps the flat level 90 within 2.
  EXPECT_NEAR(derived.at(1776, 1184)[0], 90, 2);
  auto maximum = compress_tier(src.string(), std::nullopt, "maximum");
  ASSERT_FALSE(maximum);
  // Full-size tiers refuse with the exact dimensions, the memory needed and the limit, all on one
  // line.
  EXPECT_EQ(maximum.error(), "decode " + src.string() +
                                 ": 30000 × 20000 pixels need 3.4 GiB to derive, more than the "
                                 "3 GiB a derivation may hold");
}

// Every scan is a pass over all of the picture's coefficients, so a progressive JPEG of more
// scans than any camera writes is refused as it is read, at every tier that decodes it (the
// original tier's check that the picture is whole among them).
TEST(Derive, JpegOfMoreScansThanTheBoundFails) {
  TempDir dir;
  const Pixels pixels = testing::noise_pixels(64, 48);
  struct Case {
    int scans;
    bool derives;
  };
  // Brackets the bound: exactly MAX_JPEG_SCANS derives and one more fails, and a far larger count
  // fails with the same text.
  const Case cases[] = {{10, true},
                        {codec::MAX_JPEG_SCANS, true},
                        {codec::MAX_JPEG_SCANS + 1, false},
                        {10'001, false}};
  for (const auto& c : cases) {
    const fs::path src = dir / ("scans-" + std::to_string(c.scans) + ".jpg");
    testing::write_file(src, testing::jpeg_with_scans(pixels, c.scans));
    // The original tier is included because it also reads the scans when it checks that the
    // picture is whole.
    for (const char* tier : {"standard", "maximum", "original"}) {
      auto r = compress_tier(src.string(), std::nullopt, tier);
      if (c.derives) {
        ASSERT_TRUE(r) << c.scans << " " << tier << ": " << r.error();
        EXPECT_EQ(r->width, 64u);
      } else {
        ASSERT_FALSE(r) << c.scans << " " << tier;
        EXPECT_EQ(r.error(), "decode " + src.string() + ": more than 100 scans");
      }
    }
  }
}

TEST(Derive, OnlyRegularFilesAreReadAndNothingWaitsOnOne) {
  TempDir dir;
  const fs::path fifo = dir / "IMG_0001.jpg";
  // A FIFO with no writer would block an open for reading, and /dev/zero never ends; both are
  // refused before anything is read.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path zero = dir / "IMG_0002.jpg";
  fs::create_symlink("/dev/zero", zero);
  for (const fs::path& src : {fifo, zero}) {
    for (const char* tier : {"standard", "maximum", "original"}) {
      auto r = compress_tier(src.string(), std::nullopt, tier);
      ASSERT_FALSE(r) << src << " " << tier;
      // The original tier fails at its read step; the others fail at decode.
      const std::string step = std::string(tier) == "original" ? "read " : "decode ";
      EXPECT_EQ(r.error(), step + src.string() + ": not a regular file");
    }
  }
  expect_nothing_derived(dir, "special files");
}

TEST(Derive, ALinkedDerivativesFolderIsRefusedAndWhereItPointsIsUntouched) {
  TempDir dir;
  fs::create_directories(dir / "shoot");
  fs::create_directories(dir / "elsewhere");
  testing::write_file(dir / "elsewhere" / "IMG_1.jpg", "someone else's file");
  // The derived folder is a link to another folder holding a file of the same stem.
  fs::create_directory_symlink(dir / "elsewhere", dir / "shoot" / "Kestrune-compressed");
  const fs::path src = dir / "shoot" / "IMG_1.JPG";
  testing::write_file(src, testing::encode_jpeg(stored_quadrants(1, 32, 32), 90));
  for (const char* tier : {"standard", "original"}) {
    auto r = compress_tier(src.string(), std::nullopt, tier);
    ASSERT_FALSE(r) << tier;
    // Both a decoding tier and the copying tier refuse the link when making the folder.
    EXPECT_EQ(r.error(),
              "mkdir " + (dir / "shoot" / "Kestrune-compressed").string() + ": is a symbolic link");
  }
  EXPECT_EQ(testing::read_file(dir / "elsewhere" / "IMG_1.jpg"), "someone else's file");
  // One entry only: nothing was added where the link points.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "elsewhere"), fs::directory_iterator{}), 1);
  // A dangling link is refused the same way, and nothing is made where it points.
  fs::remove(dir / "shoot" / "Kestrune-compressed");
  // A link to a path that does not exist, which creating the directory through the link would
  // otherwise bring into being.
  fs::create_directory_symlink(dir / "nowhere", dir / "shoot" / "Kestrune-compressed");
  auto dangling = compress_tier(src.string(), std::nullopt, "maximum");
  ASSERT_FALSE(dangling);
  EXPECT_TRUE(dangling.error().ends_with(": is a symbolic link")) << dangling.error();
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(Derive, DestinationRules) {
  struct Case {
    const char* src;
    const char* expected;
  };
  // Only the last extension is replaced, a hidden name or a trailing dot gets .jpg, a trailing
  // slash is dropped and a double slash kept. An empty, root, parent or non-UTF-8 name falls back
  // to photo.jpg, and an empty parent becomes ".".
  const Case cases[] = {
      {"/shoot/day1/IMG_7.JPG", "/shoot/day1/Kestrune-compressed/IMG_7.jpg"},
      {"beach.png", "Kestrune-compressed/beach.jpg"},
      {"/shoot/IMG_1.CR2", "/shoot/Kestrune-compressed/IMG_1.jpg"},
      {"/shoot/IMG_1.JPG", "/shoot/Kestrune-compressed/IMG_1.jpg"},
      {"/a/b.tar.gz", "/a/Kestrune-compressed/b.tar.jpg"},
      {"/a/.hidden", "/a/Kestrune-compressed/.hidden.jpg"},
      {"/a/name.", "/a/Kestrune-compressed/name.jpg"},
      {"/shoot/..", "/shoot/Kestrune-compressed/photo.jpg"},
      {"/", "./Kestrune-compressed/photo.jpg"},
      {"", "./Kestrune-compressed/photo.jpg"},
      {"/shoot//day1/x.jpg/", "/shoot//day1/Kestrune-compressed/x.jpg"},
      {"/a/\xFF\xFE.jpg", "/a/Kestrune-compressed/photo.jpg"},
      {"/x.jpg", "/Kestrune-compressed/x.jpg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(derived_dest(c.src, DERIVED_FOLDER), c.expected) << c.src;
  }

  TempDir dir;
  const fs::path src = dir / "p.jpg";
  testing::write_file(src, testing::encode_jpeg(stored_quadrants(1, 16, 16), 90));
  // A destination of ASCII and Unicode blanks only counts as no destination.
  auto blank = compress_tier(src.string(), std::string(" \t\u00A0\u3000 "), "standard");
  ASSERT_TRUE(blank) << blank.error();
  EXPECT_EQ(blank->dest_path, (dir / "Kestrune-compressed" / "p.jpg").string());
  // A given destination is used as written: its leading blank is kept in the name.
  const std::string leading = dir.path().string() + "/ lead.jpg";
  auto given = compress_tier(src.string(), leading, "standard");
  ASSERT_TRUE(given) << given.error();
  EXPECT_EQ(given->dest_path, leading);
  EXPECT_TRUE(fs::exists(leading));
}

TEST(Derive, TwoCallsWithOneDestinationLeaveOneCompleteFile) {
  TempDir dir;
  const fs::path a = dir / "a.jpg";
  const fs::path b = dir / "b.png";
  testing::write_file(a, testing::encode_jpeg(testing::noise_pixels(300, 200, 1), 90));
  testing::write_file(dir / "b.ppm", testing::netpbm(stored_quadrants(1, 400, 300)));
  ASSERT_TRUE(testing::run_vips({"copy", (dir / "b.ppm").string(), b.string()}));
  const std::string dest = (dir / "out" / "same.jpg").string();
  // Several rounds raise the chance that the two writers overlap.
  for (int round = 0; round < 5; ++round) {
    std::expected<CompressResult, std::string> ra, rb;
    std::thread ta([&] { ra = compress_tier(a.string(), dest, "standard"); });
    std::thread tb([&] { rb = compress_tier(b.string(), dest, "standard"); });
    ta.join();
    tb.join();
    ASSERT_TRUE(ra) << ra.error();
    ASSERT_TRUE(rb) << rb.error();
    const std::string digest = util::sha256_hex(testing::read_file(dest));
    // The file is exactly one caller's complete derivative, never a mix of both.
    EXPECT_TRUE(digest == ra->sha256 || digest == rb->sha256);
  }
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir / "out")) files += e.is_regular_file();
  // Counting regular files only, the single destination is all that remains in the folder.
  EXPECT_EQ(files, 1u);  // no temporary file left behind
}

TEST(Derive, ThroughTheCommandTableAndTheHarness) {
  TempDir dir;
  const fs::path src = dir / "cmd.jpg";
  testing::write_file(src, testing::encode_jpeg(stored_quadrants(1, 40, 30), 90));
  testing::CommandFixture f;
  auto answer =
      f.call("compress_tier",
             util::Json{{"srcPath", src.string()}, {"destPath", nullptr}, {"tier", "max"}});
  ASSERT_TRUE(answer) << answer.error();
  const auto json = util::OrderedJson::parse(*answer);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // The answer uses snake_case keys in this fixed order, read back in order through OrderedJson.
  EXPECT_EQ(keys, (std::vector<std::string>{"src_path", "dest_path", "file_name", "original_bytes",
                                            "compressed_bytes", "width", "height", "sha256"}));
  EXPECT_EQ(json["width"], 40);
  EXPECT_EQ(json["file_name"], "cmd.jpg");

  const auto missing = (dir / "none.jpg").string();
  // XDG_CONFIG_HOME points into the temporary folder, which keeps the harness's configuration
  // there.
  auto run = testing::run_process(
      {testing::harness_path(), "invoke", "compress_tier",
       util::Json{{"srcPath", missing}, {"destPath", nullptr}, {"tier", "standard"}}.dump()},
      {"XDG_CONFIG_HOME=" + dir.path().string()});
  // A failed command exits with 1 and puts the failure text on standard error.
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("stat " + missing + ": No such file or directory"), std::string::npos)
      << run.out << run.err;
}

}  // namespace
}  // namespace kestrune::derive
