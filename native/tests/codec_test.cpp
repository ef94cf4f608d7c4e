// The codec layer: the resampler against a double-precision Lanczos reference, the box rule,
// the eight orientation transforms, the reduction to 8-bit RGB, format detection, JPEG decode
// (CMYK included) and encode.
#include "imaging/codec.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

#include "imaging/codec_pipeline.h"
#include "imaging/resample_simd.h"
#include "support/pictures.h"
#include "support/test_support.h"

namespace kestrune::codec {
namespace {

using testing::Pixels;
using testing::upright_position;

Picture to_picture(const Pixels& p) {
  Picture out = make_picture(p.width, p.height, SampleType::u8, static_cast<std::uint8_t>(p.bands));
  std::memcpy(out.pixels.data(), p.data.data(), p.data.size());
  return out;
}

double lanczos3(double x) {
  if (x == 0.0) return 1.0;
  if (std::abs(x) >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// Normalised weights of every input sample for each output sample: centres aligned, the filter
// stretched when shrinking, samples outside the picture left out.
std::vector<std::vector<double>> reference_weights(int in, int out) {
  const double scale = double(out) / in;
  const double stretch = std::min(scale, 1.0);
  std::vector<std::vector<double>> w(out, std::vector<double>(in));
  for (int i = 0; i < out; ++i) {
    const double centre = (i + 0.5) / scale - 0.5;
    double sum = 0.0;
    for (int j = 0; j < in; ++j) sum += w[i][j] = lanczos3((j - centre) * stretch);
    for (double& v : w[i]) v /= sum;
  }
  return w;
}

// Resizes to fit within `box` and compares with the reference at the sides that came out.
double psnr_against_reference(const Pixels& in, quality::Size box) {
  Picture resized = resize_to_fit(to_picture(in), box);
  const quality::Size expected =
      fit_within({std::uint32_t(in.width), std::uint32_t(in.height)}, box);
  EXPECT_EQ(resized.width, expected.width);
  EXPECT_EQ(resized.height, expected.height);
  const int out_w = int(resized.width);
  const int out_h = int(resized.height);
  const auto wx = reference_weights(in.width, out_w);
  const auto wy = reference_weights(in.height, out_h);
  const int bands = in.bands;
  // Horizontal first, then vertical, all in double precision.
  std::vector<double> rows(std::size_t(in.height) * out_w * bands, 0.0);
  for (int y = 0; y < in.height; ++y)
    for (int x = 0; x < out_w; ++x)
      for (int j = 0; j < in.width; ++j)
        if (wx[x][j] != 0.0)
          for (int c = 0; c < bands; ++c)
            rows[(std::size_t(y) * out_w + x) * bands + c] += wx[x][j] * in.at(j, y)[c];
  double squared = 0.0;
  for (int y = 0; y < out_h; ++y)
    for (int x = 0; x < out_w; ++x)
      for (int c = 0; c < bands; ++c) {
        double v = 0.0;
        for (int j = 0; j < in.height; ++j)
          v += wy[y][j] * rows[(std::size_t(j) * out_w + x) * bands + c];
        v = std::clamp(v, 0.0, 255.0);
        const double d = v - resized.row(y)[std::size_t(x) * bands + c];
        squared += d * d;
      }
  const double mse = squared / (double(out_w) * out_h * bands);
  return 10.0 * std::log10(255.0 * 255.0 / std::max(mse, 1e-12));
}

TEST(Resampler, MatchesADoublePrecisionLanczosReference) {
  // Detail at every scale: a smooth gradient, sharp edges and noise.
  std::mt19937 rng(3);
  const Pixels picture = testing::make_pixels(173, 121, 3, [&](int x, int y, std::uint8_t* p) {
    p[0] = static_cast<std::uint8_t>((x * 255) / 172);
    p[1] = ((x / 9 + y / 7) % 2) ? 230 : 20;
    p[2] = static_cast<std::uint8_t>(rng());
  });
  // Shrinking by various factors (down to a fifth) and enlarging.
  for (const quality::Size box : {quality::Size{103, 1000}, quality::Size{35, 1000},
                                  quality::Size{1000, 61}, quality::Size{260, 1000}}) {
    EXPECT_GE(psnr_against_reference(picture, box), 50.0) << box.width << "x" << box.height;
  }
  // Four bands take the wide-vector path of the horizontal pass.
  const Pixels rgba = testing::make_pixels(150, 97, 4, [&](int x, int y, std::uint8_t* p) {
    p[0] = static_cast<std::uint8_t>(rng());
    p[1] = ((x / 5 + y / 3) % 2) ? 240 : 10;
    p[2] = static_cast<std::uint8_t>(x + y);
    p[3] = static_cast<std::uint8_t>(y * 2);
  });
  for (const quality::Size box :
       {quality::Size{89, 1000}, quality::Size{31, 1000}, quality::Size{211, 1000}}) {
    EXPECT_GE(psnr_against_reference(rgba, box), 50.0) << "4 bands " << box.width;
  }
  const Pixels grey = testing::make_pixels(64, 40, 1, [&](int x, int y, std::uint8_t* p) {
    p[0] = static_cast<std::uint8_t>((x * y * 7) & 0xFF);
  });
  EXPECT_GE(psnr_against_reference(grey, {64, 40}), 150.0);  // same size: untouched
  Picture same = resize_to_fit(to_picture(grey), {64, 40});
  EXPECT_EQ(std::memcmp(same.pixels.data(), grey.data.data(), grey.data.size()), 0);
}

// Each vector level has kernels of its own; the processor's best is not the only one that runs.
TEST(Resampler, EveryVectorLevelMatchesTheReference) {
  std::mt19937 rng(5);
  std::vector<Pixels> pictures;
  for (const int bands : {1, 2, 3, 4}) {
    pictures.push_back(testing::make_pixels(157, 45, bands, [&](int x, int y, std::uint8_t* p) {
      for (int c = 0; c < bands; ++c) {
        p[c] = c == 1 ? (((x / 4 + y / 3) % 2) ? 235 : 15) : static_cast<std::uint8_t>(rng());
      }
    }));
  }
  for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    for (const Pixels& picture : pictures) {
      // Shrinking (whole groups of outputs and a remainder) and enlarging.
      for (const quality::Size box : {quality::Size{91, 1000}, quality::Size{29, 1000},
                                      quality::Size{1000, 30}, quality::Size{203, 1000}}) {
        EXPECT_GE(psnr_against_reference(picture, box), 50.0)
            << hwy::TargetName(target) << ", " << picture.bands << " bands, " << box.width << "x"
            << box.height;
      }
    }
  }
  hwy::SetSupportedTargetsForTest(0);
}

// JPEG rows are resized as three bands summed in the RGBX filter's order: on every vector level
// and for widths that end inside a group of outputs, every sum is bit for bit the one of the
// same pixels with a fourth band.
TEST(Resampler, ThreeBandsInBlockOrderSumAsRgbxDoes) {
  std::mt19937 rng(11);
  const std::uint32_t in_width = 211;
  std::vector<float> rgb(std::size_t(in_width) * 3 + 128), rgbx(std::size_t(in_width) * 4 + 128);
  for (std::uint32_t x = 0; x < in_width; ++x) {
    for (int c = 0; c < 3; ++c) rgb[x * 3 + c] = rgbx[x * 4 + c] = float(rng() % 25500) / 100.0F;
    rgbx[x * 4 + 3] = 255.0F;
  }
  for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    for (const std::uint32_t width : {101u, 99u, 60u, 13u, 300u}) {
      Axis three, four;
      make_axis(in_width, width, AxisUse::grouped, three);
      make_axis(in_width, width, AxisUse::rgbx, four);
      std::vector<float> by_three(std::size_t(width) * 3 + 4), by_four(std::size_t(width) * 4 + 4);
      kernels::horizontal_sum_blocked(rgb.data(), three.start.data(), three.weights.data(),
                                      three.grouped.data(), three.blocked.data(),
                                      three.padded.data(), three.taps, three.taps4, width, 3,
                                      by_three.data());
      kernels::horizontal_sum_rgbx(rgbx.data(), four.start.data(), four.padded.data(), four.taps4,
                                   width, by_four.data());
      int differ = 0;
      for (std::uint32_t x = 0; x < width; ++x) {
        differ += std::memcmp(&by_three[x * 3], &by_four[x * 4], 3 * sizeof(float)) != 0;
      }
      EXPECT_EQ(differ, 0) << hwy::TargetName(target) << " width " << width;
    }
  }
  hwy::SetSupportedTargetsForTest(0);
}

TEST(Resampler, KeepsDeepSamplesUntilTheyAreReduced) {
  // A 16-bit ramp whose steps are finer than 8 bits can show survives the resize.
  Picture deep = make_picture(40, 8, SampleType::u16, 1);
  for (std::uint32_t y = 0; y < 8; ++y)
    for (std::uint32_t x = 0; x < 40; ++x)
      reinterpret_cast<std::uint16_t*>(deep.row(y))[x] = static_cast<std::uint16_t>(30000 + x * 3);
  Picture half = resize_to_fit(std::move(deep), {20, 4});
  ASSERT_EQ(half.type, SampleType::u16);
  const auto* row = reinterpret_cast<const std::uint16_t*>(half.row(2));
  EXPECT_NEAR(row[10], 30000 + 20.5 * 3, 2.0);
  EXPECT_LT(row[9], row[10]);
}

TEST(Resampler, BoxRuleRoundsHalfAwayFromZeroWithSidesAtLeastOne) {
  struct Case {
    quality::Size picture, box, expected;
  };
  const Case cases[] = {
      {{6000, 4000}, {3552, 2368}, {3552, 2368}},
      {{4000, 6000}, {2368, 3552}, {2368, 3552}},
      {{6000, 4000}, {3552, 3552}, {3552, 2368}},
      {{3, 1}, {2, 2}, {2, 1}},        // 0.667 rounds to 1
      {{5, 2}, {3, 100}, {3, 1}},      // 1.2 rounds to 1
      {{4, 3}, {2, 100}, {2, 2}},      // 1.5 rounds to 2
      {{1000, 1}, {10, 10}, {10, 1}},  // 0.01 becomes 1
      {{3430, 2287}, {3430, 2287}, {3430, 2287}},
  };
  for (const auto& c : cases) {
    const quality::Size got = fit_within(c.picture, c.box);
    EXPECT_EQ(got.width, c.expected.width) << c.picture.width << "x" << c.picture.height;
    EXPECT_EQ(got.height, c.expected.height) << c.picture.width << "x" << c.picture.height;
  }
}

TEST(Orientation, EveryTransformMovesEveryPixelWhereTheExifValueSays) {
  // Taller than one batch of rows, with 3-byte and 2-byte pixels.
  for (int bands : {3, 2}) {
    const Pixels stored = testing::make_pixels(7, 37, bands, [&](int x, int y, std::uint8_t* p) {
      for (int c = 0; c < bands; ++c) p[c] = static_cast<std::uint8_t>(x * 37 + y + c * 101);
    });
    for (int o = 1; o <= 8; ++o) {
      Picture out = orient(to_picture(stored), static_cast<Orientation>(o));
      const bool swap = o >= 5;
      ASSERT_EQ(out.width, swap ? 37u : 7u) << o;
      ASSERT_EQ(out.height, swap ? 7u : 37u) << o;
      for (int y = 0; y < 37; ++y)
        for (int x = 0; x < 7; ++x) {
          const auto [ux, uy] = upright_position(o, x, y, 7, 37);
          ASSERT_EQ(std::memcmp(out.row(uy) + std::size_t(ux) * bands, stored.at(x, y), bands), 0)
              << "orientation " << o << " pixel " << x << "," << y;
        }
    }
  }
}

TEST(Conversion, GreyIsExpandedAlphaDroppedDeepSamplesReduced) {
  Picture grey_alpha = make_picture(2, 1, SampleType::u8, 2);
  const std::uint8_t ga[] = {90, 0, 200, 255};
  std::memcpy(grey_alpha.pixels.data(), ga, 4);
  Picture rgb = to_rgb8(std::move(grey_alpha));
  ASSERT_TRUE(rgb.is_rgb8());
  const std::uint8_t expected_ga[] = {90, 90, 90, 200, 200, 200};
  EXPECT_EQ(std::memcmp(rgb.pixels.data(), expected_ga, 6), 0);

  Picture rgba = make_picture(1, 1, SampleType::u8, 4);
  const std::uint8_t px[] = {200, 30, 40, 0};  // fully transparent: the colour stays
  std::memcpy(rgba.pixels.data(), px, 4);
  rgb = to_rgb8(std::move(rgba));
  EXPECT_EQ(std::memcmp(rgb.pixels.data(), px, 3), 0);

  Picture deep = make_picture(3, 1, SampleType::u16, 1);
  const std::uint16_t samples[] = {0, 32896, 65535};
  std::memcpy(deep.pixels.data(), samples, sizeof samples);
  rgb = to_rgb8(std::move(deep));
  EXPECT_EQ(rgb.row(0)[0], 0);
  EXPECT_EQ(rgb.row(0)[3], 128);
  EXPECT_EQ(rgb.row(0)[6], 255);

  Picture unit = make_picture(3, 1, SampleType::f32, 1, 1.0F);
  const float values[] = {-0.5F, 0.5F, 2.0F};
  std::memcpy(unit.pixels.data(), values, sizeof values);
  rgb = to_rgb8(std::move(unit));
  EXPECT_EQ(rgb.row(0)[0], 0);
  EXPECT_EQ(rgb.row(0)[3], 128);
  EXPECT_EQ(rgb.row(0)[6], 255);
}

TEST(Format, SignatureReplacesTheExtensionsGuess) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    Format expected;
  };
  const Case cases[] = {
      {"a.png", "\xFF\xD8\xFF\xE0 jpeg named png", Format::jpeg},
      {"b.jpg", "\x89PNG\r\n\x1A\n and more", Format::png},
      {"c.heic", std::string("II*\0", 4) + "tiff", Format::tiff},
      {"d.tif", std::string("MM\0*", 4), Format::tiff},
      {"e.bin", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), Format::webp},
      {"f.jpg",
       std::string("\0\0\0\x18"
                   "ftypheic",
                   12),
       Format::heif},
      {"g.JPG", "no signature at all", Format::jpeg},  // the guess stands
      {"h.txt", "no signature at all", Format::unknown},
      {"i.webp", "", Format::webp},
  };
  for (const auto& c : cases) {
    testing::write_file(dir / c.name, c.bytes);
    auto file = open_file(dir / c.name);
    ASSERT_TRUE(file) << file.error();
    auto source = detect_format(*file);
    ASSERT_TRUE(source) << source.error();
    EXPECT_EQ(source->format, c.expected) << c.name;
  }
  auto missing = open_file(dir / "missing.jpg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

// The limit is decided from the declared size before any pixel: the decoder's own whole-picture
// buffers when it is created, and with them the picture asked for when it decodes. The largest
// real sources decode at full size, the sizes beyond it only shrunk.
TEST(DecodingLimit, DecidedFromTheDeclaredSizeBeforeAnyPixel) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    bool opens;
    bool full_size;  // decoding at full size stays within the limit
  };
  const Case cases[] = {
      {"medium-format.jpg", testing::jpeg_declaring(14204, 10652), true, true},  // 151 MP
      {"medium-format-progressive.jpg", testing::jpeg_declaring(14204, 10652, TJFLAG_PROGRESSIVE),
       true, true},
      {"panorama.jpg", testing::jpeg_declaring(65500, 8192), true, true},         // 536.6 MP
      {"panorama-wider.jpg", testing::jpeg_declaring(65500, 8200), true, false},  // 537.1 MP
      {"panorama-progressive.jpg", testing::jpeg_declaring(65500, 8192, TJFLAG_PROGRESSIVE), true,
       false},  // its coefficients take another 1.6 GB
      {"huge-progressive.jpg", testing::jpeg_declaring(60000, 60000, TJFLAG_PROGRESSIVE), false,
       false},  // the coefficients alone take 10 GB
      {"panorama.png", testing::png_declaring(30000, 10000), true, true},
      {"huge.png", testing::png_declaring(60000, 60000), true, false},
      {"huge.gif", testing::gif_declaring(65535, 65535), false, false},  // its frame: 17 GB
  };
  const std::string beyond = "more than the 3 GiB a derivation may hold";
  for (const auto& c : cases) {
    testing::write_file(dir / c.name, c.bytes);
    auto decoder = make_decoder(*detect_format(*open_file(dir / c.name)));
    ASSERT_EQ(bool(decoder), c.opens) << c.name << ": " << (decoder ? "" : decoder.error());
    if (!decoder) {
      EXPECT_TRUE(decoder.error().ends_with(beyond)) << decoder.error();
      continue;
    }
    if (c.full_size) continue;  // (decoding would take the memory it is allowed)
    auto picture = (*decoder)->decode(1, (*decoder)->dimensions());
    ASSERT_FALSE(picture) << c.name;
    EXPECT_TRUE(picture.error().ends_with(beyond)) << c.name << ": " << picture.error();
    EXPECT_TRUE((*decoder)->damaged()) << c.name;
  }
}

// The original tier's size comes from the bytes it copies, never from the file at the path.
TEST(Format, StoredDimensionsAreThoseOfTheBytesGiven) {
  testing::TempDir dir;
  testing::write_file(dir / "small.ppm", testing::netpbm(testing::noise_pixels(24, 10)));
  ASSERT_TRUE(
      testing::run_vips({"copy", (dir / "small.ppm").string(), (dir / "small.tif").string()}));
  ASSERT_TRUE(
      testing::run_vips({"copy", (dir / "small.ppm").string(), (dir / "small.png").string()}));
  // What the path names now: another picture altogether.
  testing::write_file(dir / "swapped.jpg", testing::encode_jpeg(testing::noise_pixels(64, 48), 80));
  const std::string bytes[] = {testing::encode_jpeg(testing::noise_pixels(24, 10), 80),
                               testing::read_file(dir / "small.tif"),
                               testing::read_file(dir / "small.png"),
                               testing::png_declaring(60000, 60000)};
  const quality::Size expected[] = {{24, 10}, {24, 10}, {24, 10}, {60000, 60000}};
  for (std::size_t i = 0; i < std::size(bytes); ++i) {
    auto size = stored_dimensions(dir / "swapped.jpg", bytes[i]);
    ASSERT_TRUE(size) << i << ": " << size.error();
    EXPECT_EQ(size->width, expected[i].width) << i;
    EXPECT_EQ(size->height, expected[i].height) << i;
  }
  EXPECT_FALSE(stored_dimensions(dir / "swapped.jpg", "no picture"));
}

TEST(JpegCodec, AdobeCmykIsDecodedToRgb) {
  // TurboJPEG stores CMYK as Adobe does (inverted, as YCCK); C×K/255 gives red.
  const testing::Pixels cmyk = testing::make_pixels(32, 16, 4, [](int x, int, std::uint8_t* p) {
    p[0] = 200, p[1] = 100, p[2] = 50, p[3] = x < 16 ? 255 : 128;
  });
  testing::TempDir dir;
  testing::write_file(dir / "cmyk.jpg", testing::encode_jpeg(cmyk, 95, {}, TJSAMP_444));
  auto source = detect_format(*open_file(dir / "cmyk.jpg"));
  auto decoder = make_decoder(*source);
  ASSERT_TRUE(decoder) << decoder.error();
  auto picture = (*decoder)->decode(1, {32, 16});
  ASSERT_TRUE(picture) << picture.error();
  ASSERT_TRUE(picture->is_rgb8());
  const std::uint8_t* full = picture->row(8) + 4 * 3;
  const std::uint8_t* half = picture->row(8) + 28 * 3;
  EXPECT_NEAR(full[0], 200, 4);
  EXPECT_NEAR(full[1], 100, 4);
  EXPECT_NEAR(full[2], 50, 4);
  EXPECT_NEAR(half[0], 100, 4);
  EXPECT_NEAR(half[1], 50, 4);
  EXPECT_NEAR(half[2], 25, 4);
}

// A planned picture at most half the source is decoded at half size through the DCT, then
// resized and turned while the rows stream.
TEST(JpegCodec, DecodesShrunkAndUprightInOnePass) {
  const testing::Pixels stored = testing::make_pixels(96, 64, 3, [](int x, int y, std::uint8_t* p) {
    const bool right = x >= 48, bottom = y >= 32;
    p[0] = right ? 230 : 20;
    p[1] = bottom ? 210 : 40;
    p[2] = 90;
  });
  testing::TempDir dir;
  testing::write_file(dir / "s.jpg", testing::encode_jpeg(stored, 95));
  for (const Orientation o : {Orientation{1}, Orientation{6}}) {
    auto decoder = make_decoder(*detect_format(*open_file(dir / "s.jpg")));
    ASSERT_TRUE(decoder) << decoder.error();
    const quality::Size out = o == 6 ? quality::Size{30, 45} : quality::Size{45, 30};
    auto picture = (*decoder)->decode(o, out);
    ASSERT_TRUE(picture) << picture.error();
    ASSERT_EQ(picture->width, out.width);
    ASSERT_EQ(picture->height, out.height);
    // Stored top right (red, dark green) is upright bottom right after a quarter turn clockwise.
    const std::uint8_t* p = o == 6 ? picture->row(38) + 22 * 3 : picture->row(7) + 38 * 3;
    EXPECT_NEAR(p[0], 230, 8) << int(o);
    EXPECT_NEAR(p[1], 40, 8) << int(o);
  }
}

TEST(JpegCodec, EncodesBaselineRgbAndReportsItsFailures) {
  const testing::Pixels pixels = testing::noise_pixels(48, 32);
  JpegEncoder encoder;
  auto big = encoder.encode(to_picture(pixels), 90);
  ASSERT_TRUE(big) << big.error();
  const std::string first(*big);
  EXPECT_TRUE(first.starts_with("\xFF\xD8"));
  EXPECT_NE(first.find("\xFF\xC0"), std::string::npos);  // baseline frame
  const testing::Pixels back = testing::decode_jpeg(first);
  EXPECT_EQ(back.width, 48);
  EXPECT_EQ(back.height, 32);
  // The same encoder again, lower quality and a smaller picture: fewer bytes.
  auto small = encoder.encode(resize_to_fit(to_picture(pixels), {24, 16}), 60);
  ASSERT_TRUE(small);
  EXPECT_LT(small->size(), first.size());
  EXPECT_EQ(testing::decode_jpeg(std::string(*small)).width, 24);

  Picture grey = make_picture(4, 4, SampleType::u8, 1);
  EXPECT_FALSE(encoder.encode(grey, 80));
}

// TurboJPEG's own compression of the same planes, for comparison.
std::string turbojpeg_from_planes(const Picture& rgb, int quality) {
  tjhandle handle = tjInitCompress();
  const auto w = int(rgb.width), h = int(rgb.height);
  std::vector<unsigned char> planes(tjBufSizeYUV2(w, 1, h, TJSAMP_420));
  EXPECT_EQ(
      tjEncodeYUV3(handle, rgb.pixels.data(), w, 0, h, TJPF_RGB, planes.data(), 1, TJSAMP_420, 0),
      0);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompressFromYUV(handle, planes.data(), w, 1, h, TJSAMP_420, &out, &size, quality, 0),
            0);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  tjDestroy(handle);
  return bytes;
}

// The encoder drives libjpeg itself (so that it can stop a stream early) and must write
// TurboJPEG's bytes: sides that are whole blocks and sides that are not, the fast DCT below
// quality 96 and the accurate one from there.
TEST(JpegCodec, EncodesTheBytesTurboJpegWritesAndStopsAtALimit) {
  const int sides[][2] = {{64, 48}, {97, 61}, {33, 130}, {1, 1}, {17, 2}};
  for (const auto& side : sides) {
    const Picture rgb = to_picture(testing::noise_pixels(side[0], side[1]));
    JpegEncoder encoder;
    for (const int q : {50, 66, 78, 95, 96, 100}) {
      auto ours = encoder.encode(rgb, q);
      ASSERT_TRUE(ours) << ours.error();
      EXPECT_EQ(*ours, turbojpeg_from_planes(rgb, q)) << side[0] << "x" << side[1] << " q" << q;
    }
    const std::size_t length = encoder.encode(rgb, 80)->size();
    struct Limit {
      std::size_t limit;
      bool whole;
    };
    for (const Limit l : {Limit{length + 1, true}, Limit{length, false}, Limit{length / 2, false},
                          Limit{1, false}}) {
      auto got = encoder.encode_planes_below(80, 10, l.limit);
      ASSERT_TRUE(got) << got.error();
      ASSERT_EQ(got->has_value(), l.whole) << "limit " << l.limit << " of " << length;
      if (l.whole) {
        EXPECT_EQ((*got)->size(), 10 + length);
      }
    }
    // The encoder is whole again after a stopped stream.
    EXPECT_EQ(encoder.encode(rgb, 80)->size(), length);
  }
}

// The final shrink's planes come from the resizer's rows in strips; they and the stream written
// after room for the metadata must give the bytes of the whole resized picture, odd sides too.
TEST(JpegCodec, PlanesOfAStreamedResizeEncodeAsTheWholePictureDoes) {
  struct Case {
    int width, height;
    quality::Size box;
  };
  const Case cases[] = {
      {120, 80, {61, 41}},  {97, 133, {50, 67}}, {64, 64, {33, 33}},
      {200, 37, {101, 19}}, {41, 41, {41, 41}},  // no resampling: the planes of the picture itself
  };
  for (const auto& c : cases) {
    const Picture rgb = to_picture(testing::noise_pixels(c.width, c.height));
    JpegEncoder whole, streamed;
    Picture copy = make_picture(rgb.width, rgb.height, SampleType::u8, 3);
    std::memcpy(copy.pixels.data(), rgb.pixels.data(), rgb.row_bytes() * rgb.height);
    const Picture resized = resize_to_fit(std::move(copy), c.box);
    auto expected = whole.encode(resized, 75);
    ASSERT_TRUE(expected) << expected.error();
    auto sides = streamed.set_planes_fitted(rgb, c.box);
    ASSERT_TRUE(sides) << sides.error();
    EXPECT_EQ(sides->width, resized.width);
    EXPECT_EQ(sides->height, resized.height);
    for (const std::size_t reserve : {std::size_t{0}, std::size_t{700}}) {
      auto got = streamed.encode_planes(75, reserve);
      ASSERT_TRUE(got) << got.error();
      ASSERT_EQ(got->size(), reserve + expected->size());
      EXPECT_EQ(
          std::string_view(reinterpret_cast<const char*>(got->data()) + reserve, expected->size()),
          *expected)
          << c.width << "x" << c.height << " reserve " << reserve;
    }
  }
}

TEST(JpegCodec, AnUnreadableHeaderFailsWithLibjpegsDescription) {
  testing::TempDir dir;
  testing::write_file(dir / "x.jpg", "this is not a picture");
  auto source = detect_format(*open_file(dir / "x.jpg"));
  auto decoder = make_decoder(*source);
  ASSERT_FALSE(decoder);
  EXPECT_TRUE(decoder.error().starts_with("Not a JPEG file")) << decoder.error();
}

}  // namespace
}  // namespace kestrune::codec
