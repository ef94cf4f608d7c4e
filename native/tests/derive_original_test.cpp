// The original tier against photos still arriving (a writer that pauses, one that closes and
// comes back to append) and pictures cut short; derivations whose card is pulled or that are
// killed part-way.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "imaging/derive.h"
#include "support/pictures.h"
#include "support/test_support.h"

namespace kestrune::derive {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string noise_jpeg(int width, int height, int flags = 0) {
  return testing::encode_jpeg(testing::noise_pixels(width, height, 3), 92, {}, TJSAMP_420, flags);
}

// A picture cut short fails at the original tier as at the others; whole ones, and ones whose
// only flaw loses no pixel, are copied byte for byte; a camera-raw file passes unchecked.
TEST(OriginalTier, CopiesOnlyWholePictures) {
  TempDir dir;
  const std::string baseline = noise_jpeg(256, 192);
  const std::string progressive = noise_jpeg(256, 192, TJFLAG_PROGRESSIVE);
  testing::write_file(dir / "noise.ppm", testing::netpbm(testing::noise_pixels(256, 192, 3)));
  for (const char* made : {"made.png", "made.webp", "made.tif"}) {
    ASSERT_TRUE(testing::run_vips({"copy", (dir / "noise.ppm").string(), (dir / made).string()}));
  }
  const std::string png = testing::read_file(dir / "made.png");
  const std::string webp = testing::read_file(dir / "made.webp");
  const std::string tiff = testing::read_file(dir / "made.tif");
  for (const char* made : {"noise.ppm", "made.png", "made.webp", "made.tif"})
    fs::remove(dir / made);
  auto half = [](const std::string& bytes) { return bytes.substr(0, bytes.size() / 2); };
  struct Case {
    const char* name;
    std::string bytes;
    bool whole;
  };
  const Case cases[] = {
      {"half.jpg", half(baseline), false},
      {"late.jpg", baseline.substr(0, baseline.size() - 40), false},
      {"progressive.jpg", progressive.substr(0, progressive.size() * 7 / 10), false},
      {"half.png", half(png), false},
      {"whole.jpg", baseline, true},
      {"whole-progressive.jpg", progressive, true},
      {"no-end.jpg", baseline.substr(0, baseline.size() - 2), true},
      {"whole.png", png, true},
      {"whole.webp", webp, true},
      {"whole.tif", tiff, true},
      // Camera raw: what the codec would read is a preview, so the picture is not checked.
      {"DSC_1.NEF", tiff, true},
  };
  for (const auto& c : cases) {
    const fs::path src = dir / c.name;
    testing::write_file(src, c.bytes);
    auto r = compress_tier(src.string(), std::nullopt, "original");
    if (c.whole) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(testing::read_file(r->dest_path), c.bytes) << c.name;
      fs::remove(r->dest_path);
    } else {
      ASSERT_FALSE(r) << c.name << " copied";
      EXPECT_TRUE(r.error().starts_with("decode " + src.string() + ": ")) << r.error();
      EXPECT_EQ(testing::entry_names(dir / "Kestrune-compressed"), std::vector<std::string>{})
          << c.name;
    }
    fs::remove(src);
  }
}

// A wireless transfer or a slow card reader: the writer stops half-way (holding the file, then
// having closed it), and later appends the rest. Only the whole photo is ever copied.
TEST(OriginalTier, APhotoStillArrivingIsNeverCopiedHalf) {
  TempDir dir;
  const std::string photo = noise_jpeg(640, 480);
  const fs::path src = dir / "IMG_0001.JPG";
  int go[2];
  int paused[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(paused), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::alarm(20);  // never outlives a test that stopped early
    const std::size_t half = photo.size() / 2;
    char byte;
    int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool ok = fd >= 0 && ::write(fd, photo.data(), half) == static_cast<ssize_t>(half);
    ok = ok && ::write(paused[1], "1", 1) == 1 && ::read(go[0], &byte, 1) == 1;  // holds it open
    ok = ok && ::close(fd) == 0;
    ok = ok && ::write(paused[1], "2", 1) == 1 && ::read(go[0], &byte, 1) == 1;  // closed
    fd = ::open(src.c_str(), O_WRONLY | O_APPEND);  // a resumable copier comes back
    const std::size_t rest = photo.size() - half;
    ok = ok && fd >= 0 && ::write(fd, photo.data() + half, rest) == static_cast<ssize_t>(rest);
    ok = ok && ::close(fd) == 0;
    ::_exit(ok ? 0 : 1);
  }
  char byte;
  const fs::path dest = dir / "Kestrune-compressed" / "IMG_0001.jpg";

  ASSERT_EQ(::read(paused[0], &byte, 1), 1);
  auto held = compress_tier(src.string(), std::nullopt, "original");
  ASSERT_FALSE(held) << "copied while the writer held it";
  EXPECT_EQ(held.error(), "decode " + src.string() + ": the file is still being written");
  EXPECT_FALSE(fs::exists(dest));

  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ASSERT_EQ(::read(paused[0], &byte, 1), 1);
  auto closed = compress_tier(src.string(), std::nullopt, "original");
  ASSERT_FALSE(closed) << "copied half after the writer closed it";
  EXPECT_TRUE(closed.error().starts_with("decode " + src.string() + ": ")) << closed.error();
  EXPECT_FALSE(fs::exists(dest));

  ASSERT_EQ(::write(go[1], "g", 1), 1);
  int status = 0;
  ::waitpid(writer, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto whole = compress_tier(src.string(), std::nullopt, "original");
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(testing::read_file(dest), photo);
  EXPECT_EQ(whole->width, 640u);
}

// A camera JPEG: a main picture with its Exif block and an index of two previews after it.
testing::CameraJpeg camera_photo(bool little_endian = true) {
  return testing::camera_jpeg(
      testing::encode_jpeg(testing::noise_pixels(320, 240), 92, testing::exif_payload(1, true)),
      {noise_jpeg(160, 120), noise_jpeg(64, 48)}, little_endian);
}

// A camera JPEG cut inside the previews after its main picture still has a main picture that
// decodes whole; the index of its images tells it from the whole file. A JPEG without an index
// keeps the rule of the main picture alone.
TEST(OriginalTier, ACameraJpegIsCopiedOnlyWithEveryImageItDeclares) {
  TempDir dir;
  const testing::CameraJpeg photo = camera_photo();
  const std::string& whole = photo.bytes;
  const std::size_t main_end = photo.ends[0];
  const std::size_t first_end = photo.ends[1];
  auto declared = [&](std::size_t image, std::size_t start, std::size_t size) {
    testing::CameraJpeg changed = photo;
    changed.declare(image, static_cast<unsigned>(start - photo.header_at),
                    static_cast<unsigned>(size));
    return changed.bytes;
  };
  std::string unreadable = whole;  // an MP Entry count that is no whole number of entries
  unreadable[photo.header_at + 8 + 2 + 2 * 12 + 4] = 47;
  const std::string plain = noise_jpeg(320, 240);
  const std::string preview = noise_jpeg(160, 120);
  struct Case {
    const char* what;
    std::string bytes;
    const char* cause;  // after "decode {path}: "; null when the file is copied
  };
  const Case cases[] = {
      {"cut inside the main picture", whole.substr(0, main_end / 2),
       "the file ends before the end of its image 1 of 3"},
      {"cut right after the main picture", whole.substr(0, main_end),
       "the file ends before the end of its image 2 of 3"},
      {"cut inside the first preview", whole.substr(0, main_end + 1000),
       "the file ends before the end of its image 2 of 3"},
      {"cut right after the first preview", whole.substr(0, first_end),
       "the file ends before the end of its image 3 of 3"},
      {"cut inside the second preview", whole.substr(0, first_end + 100),
       "the file ends before the end of its image 3 of 3"},
      {"cut in the last end marker", whole.substr(0, whole.size() - 1),
       "the file ends before the end of its image 3 of 3"},
      {"whole", whole, nullptr},
      {"whole, big-endian index", camera_photo(false).bytes, nullptr},
      {"a preview declared past the end", declared(2, whole.size() + 4096, 2000),
       "the file ends before the end of its image 3 of 3"},
      {"a preview declared off its start", declared(2, first_end + 1, whole.size() - first_end - 1),
       "the file's image 3 of 3 does not begin with a start-of-image marker"},
      {"a preview declared short of its end", declared(1, main_end, first_end - main_end - 1),
       "the file's image 2 of 3 does not end with an end-of-image marker"},
      {"an index that cannot be read, trailer cut", unreadable.substr(0, main_end + 1000), nullptr},
      {"no index, a trailer cut", plain + preview.substr(0, preview.size() / 2), nullptr},
      {"no index, the main picture cut", plain.substr(0, plain.size() / 2), ""},
  };
  for (const auto& c : cases) {
    const fs::path src = dir / "IMG_0001.JPG";
    testing::write_file(src, c.bytes);
    auto r = compress_tier(src.string(), std::nullopt, "original");
    if (c.cause == nullptr) {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      EXPECT_EQ(testing::read_file(r->dest_path), c.bytes) << c.what;
      EXPECT_EQ(r->width, 320u) << c.what;
      fs::remove(r->dest_path);
    } else {
      ASSERT_FALSE(r) << c.what << ": copied";
      const std::string expected = "decode " + src.string() + ": " + c.cause;
      if (*c.cause == '\0') {
        EXPECT_TRUE(r.error().starts_with(expected)) << c.what << ": " << r.error();
      } else {
        EXPECT_EQ(r.error(), expected) << c.what;
      }
      EXPECT_EQ(testing::entry_names(dir / "Kestrune-compressed"), std::vector<std::string>{})
          << c.what;
    }
  }
}

// A camera or a copier writing the photo in parts, closing it between them: the original tier
// refuses it at every part short of the whole file (announced once more each time it grows, it
// would otherwise be uploaded again and again), and copies the whole one.
TEST(OriginalTier, ACameraJpegWrittenInPartsIsCopiedOnlyWhenWhole) {
  TempDir dir;
  const testing::CameraJpeg photo = camera_photo();
  const fs::path src = dir / "IMG_0002.JPG";
  int go[2];
  int written[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(written), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::alarm(20);
    std::size_t from = 0;
    bool ok = true;
    for (const std::size_t end : photo.ends) {
      char byte;
      const int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      const std::size_t n = end - from;
      ok = ok && fd >= 0 && ::write(fd, photo.bytes.data() + from, n) == static_cast<ssize_t>(n);
      ok = ok && ::close(fd) == 0 && ::write(written[1], "w", 1) == 1 &&
           ::read(go[0], &byte, 1) == 1;
      from = end;
    }
    ::_exit(ok ? 0 : 1);
  }
  const fs::path dest = dir / "Kestrune-compressed" / "IMG_0002.jpg";
  for (std::size_t part = 0; part < photo.ends.size(); ++part) {
    char byte;
    ASSERT_EQ(::read(written[0], &byte, 1), 1);
    auto r = compress_tier(src.string(), std::nullopt, "original");
    if (part + 1 < photo.ends.size()) {
      EXPECT_FALSE(r) << "copied after part " << part + 1;
      EXPECT_EQ(r ? "" : r.error(),
                fmt::format("decode {}: the file ends before the end of its image {} of 3",
                            src.string(), part + 2));
      EXPECT_FALSE(fs::exists(dest));
      fs::remove(dest);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(testing::read_file(dest), photo.bytes);
    }
    ASSERT_EQ(::write(go[1], "g", 1), 1);
  }
  int status = 0;
  ::waitpid(writer, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The same photo arriving in small appends while derivations run one after another, as the
// upload engine's rescans and the watch's announcements make them: whatever is copied is the
// whole file.
TEST(OriginalTier, ACameraJpegGrowingDuringDerivationsIsNeverCopiedInPart) {
  TempDir dir;
  const testing::CameraJpeg photo =
      testing::camera_jpeg(noise_jpeg(640, 480), {noise_jpeg(640, 480), noise_jpeg(320, 240)});
  const fs::path src = dir / "IMG_0003.JPG";
  testing::write_file(src, "");
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::alarm(60);
    constexpr std::size_t kChunk = 8192;
    bool ok = true;
    for (std::size_t at = 0; ok && at < photo.bytes.size(); at += kChunk) {
      const int fd = ::open(src.c_str(), O_WRONLY | O_APPEND);
      const std::size_t n = std::min(kChunk, photo.bytes.size() - at);
      ok = fd >= 0 && ::write(fd, photo.bytes.data() + at, n) == static_cast<ssize_t>(n);
      ok = ok && ::close(fd) == 0;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ::_exit(ok ? 0 : 1);
  }
  int attempts = 0;
  while (::waitpid(writer, nullptr, WNOHANG) == 0) {
    ++attempts;
    auto r = compress_tier(src.string(), std::nullopt, "original");
    if (!r) continue;
    ASSERT_EQ(r->original_bytes, photo.bytes.size()) << "copied in part at attempt " << attempts;
  }
  auto whole = compress_tier(src.string(), std::nullopt, "original");
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->original_bytes, photo.bytes.size());
  EXPECT_GT(attempts, 20) << "too few derivations while it grew";
}

// Whether process `pid` has `path` open.
bool has_open(pid_t pid, const fs::path& path) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    if (fs::read_symlink(fd.path(), ec) == path) return true;
  }
  return false;
}

// The card is pulled (its folder goes from its path) while a photo of it is derived: the
// derivation never makes the card's folder again where it was.
TEST(DerivedFolder, APulledCardIsNotMadeAgain) {
  TempDir tmp;
  const fs::path card = tmp / "CARD";
  const fs::path src = card / "DCIM" / "P_0107.JPG";
  testing::write_file(src, noise_jpeg(4000, 3000));
  const pid_t deriver = ::fork();
  ASSERT_GE(deriver, 0);
  if (deriver == 0) {
    (void)compress_tier(src.string(), std::nullopt, "maximum");
    ::_exit(0);
  }
  while (!has_open(deriver, src)) {
    ASSERT_EQ(::waitpid(deriver, nullptr, WNOHANG), 0) << "the derivation ended before it was seen";
  }
  fs::rename(card, tmp / "pulled");
  int status = 0;
  ::waitpid(deriver, &status, 0);
  EXPECT_FALSE(fs::exists(card)) << "the card's folder was made again";
  EXPECT_TRUE(fs::exists(tmp / "pulled" / "DCIM" / "Kestrune-compressed" / "P_0107.jpg"));
}

// Derivations killed while they write leave temporary files; the next derivation into that
// folder removes them.
TEST(DerivedFolder, KillsDuringDerivationLeaveNoLitterAfterTheNextOne) {
  TempDir tmp;
  const fs::path src = tmp / "IMG_1.JPG";
  testing::write_file(src, noise_jpeg(6000, 4000));
  const fs::path folder = tmp / "Kestrune-compressed";
  int kills = 0;
  for (int round = 0; round < 5; ++round) {
    const pid_t deriver = ::fork();
    ASSERT_GE(deriver, 0);
    if (deriver == 0) {
      (void)compress_tier(src.string(), std::nullopt, "original");
      ::_exit(0);
    }
    // Killed the moment its temporary file is there.
    auto writing = [&] {
      for (const std::string& name : testing::entry_names(folder)) {
        if (name.ends_with(".part")) return true;
      }
      return false;
    };
    while (!writing() && ::waitpid(deriver, nullptr, WNOHANG) == 0) {
    }
    kills += writing() && ::kill(deriver, SIGKILL) == 0 ? 1 : 0;
    ::waitpid(deriver, nullptr, 0);
  }
  ASSERT_GT(kills, 0);
  testing::write_file(tmp / "IMG_2.JPG", noise_jpeg(64, 48));
  ASSERT_TRUE(compress_tier((tmp / "IMG_2.JPG").string(), std::nullopt, "standard"));
  for (const std::string& name : testing::entry_names(folder)) {
    EXPECT_FALSE(name.ends_with(".part")) << name << " left after " << kills << " kills";
  }
}

}  // namespace
}  // namespace kestrune::derive
