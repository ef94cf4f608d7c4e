// The ingest filter and file identity: the photo test, reserved folders at any depth, relative
// paths by component, and modification times to the millisecond.
#include "folders/ingest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "support/test_support.h"
#include "util/folder_names.h"
#include "util/photo_name.h"
#include "util/utf8.h"

namespace kestrune::ingest {
namespace {

TEST(ShouldIngest, PhotoTestAndReservedFolders) {
  struct Case {
    std::string path;
    bool expected;
  };
  const Case cases[] = {
      {"/s/IMG_0001.JPG", true},
      {"/s/IMG_0001.Jpeg", true},
      {"/s/DSC_1.NEF", true},
      {"/s/a.heic", true},
      {"/s/a.CR3", true},
      {"/s/._IMG_0001.JPG", true},  // companion files are not singled out
      {"/s/photo.jpg.txt", false},
      {"/s/README", false},
      {"/s/.jpg", false},
      {"/s/photo.", false},
      {"/s/photo.j\xFFg", false},
      {"/s/photo.\xC4\xB0PG", false},  // a non-ASCII capital never folds to an ASCII letter here
      {"/s/x.jpg/", false},            // no last name
      {"/s/Selected/a.jpg", false},
      {"/s/Day 1/Selected/deep/a.jpg", false},
      {"/s/selected/a.jpg", true},
      {"/s/Selected Shots/a.jpg", true},
      {"/s/Kestrune-success/a.jpg", false},
      {"/s/Kestrune-duplicate/a.jpg", false},
      {"/s/Kestrune-error/a.jpg", false},
      {"/s/Kestrune-compressed/a.jpg", false},
      {"/s/Kestrune-watermarked/a.jpg", false},
      {"/Client Favourites/linked/a.jpg", false},  // above the linked folder counts too
      {"/s/\xFF\xFE/a.jpg", true},                 // a non-text component is passed over
      {"relative/a.png", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(should_ingest(c.path), c.expected) << c.path;
  }
}

// Every folder the system makes is kept out, whichever folder is added to its output.
TEST(ShouldIngest, EveryOutputFolderIsReserved) {
  for (const std::string_view folder : util::kOutputFolderNames) {
    EXPECT_TRUE(is_reserved_folder(folder)) << folder;
    EXPECT_FALSE(should_ingest("/s/" + std::string(folder) + "/a.jpg")) << folder;
  }
}

TEST(ExtensionOf, LastDotNotFirstCharacter) {
  EXPECT_EQ(util::extension_of("a.jpg"), "jpg");
  EXPECT_EQ(util::extension_of("archive.tar.gz"), "gz");
  EXPECT_EQ(util::extension_of("a."), "");
  EXPECT_EQ(util::extension_of(".profile"), std::nullopt);
  EXPECT_EQ(util::extension_of("README"), std::nullopt);
  EXPECT_EQ(util::extension_of("..x"), "x");
}

TEST(RelativePath, ByComponents) {
  struct Case {
    std::string root, path, expected;
  };
  const Case cases[] = {
      {"/Users/a/Shoot", "/Users/a/Shoot/Day 1/IMG_1.JPG", "Day 1/IMG_1.JPG"},
      {"/Users/a/Shoot", "/Users/a/Shoot/IMG_2.JPG", "IMG_2.JPG"},
      {"/Users/a/Shoot", "/Users/a/Shoot2/IMG_3.JPG", "/Users/a/Shoot2/IMG_3.JPG"},
      {"/Users/a/Shoot", "/Users/a/Shoot", ""},
      {"/Users/a/Shoot/", "/Users/a/Shoot/x.jpg", "x.jpg"},
      {"/Users//a/./Shoot", "/Users/a/Shoot//x.jpg", "x.jpg"},
      {"/", "/x.jpg", "x.jpg"},
      {"Shoot", "/Shoot/x.jpg", "/Shoot/x.jpg"},  // relative root, absolute path: not under
      {"/s", "/s/back\\slash.jpg", "back/slash.jpg"},
      {"/s", "/s/bad\xFFname.jpg", "bad\xEF\xBF\xBDname.jpg"},
      {"/s", "/t/bad\xC3.jpg", "/t/bad\xEF\xBF\xBD.jpg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relative_path(c.root, c.path), c.expected) << c.root << " | " << c.path;
  }
}

TEST(Utf8, ReplacesMaximalBadSubparts) {
  EXPECT_TRUE(util::is_valid_utf8("Tomé €𝄞"));
  EXPECT_FALSE(util::is_valid_utf8("\xED\xA0\x80"));               // a surrogate
  EXPECT_FALSE(util::is_valid_utf8("\xC0\xAF"));                   // overlong
  EXPECT_EQ(util::to_valid_utf8("a\xE2\x82z"), "a\xEF\xBF\xBDz");  // a cut sequence is one U+FFFD
  EXPECT_EQ(util::to_valid_utf8("\xFF\xFF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(FileMtime, MillisecondsTruncatedAndZeroWhenUnknown) {
  testing::TempDir dir;
  const auto file = dir / "a.jpg";
  testing::write_file(file, "x");
  struct ::timespec times[2] = {{1700000000, 999999999}, {1700000000, 999999999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(file_mtime_ms(file.native()), 1700000000999u);

  const auto link = dir / "link.jpg";
  std::filesystem::create_symlink(file, link);
  EXPECT_EQ(file_mtime_ms(link.native()), 1700000000999u);  // the target's time

  EXPECT_EQ(file_mtime_ms((dir / "missing.jpg").native()), 0u);
  EXPECT_EQ(mtime_ms({-5, 0}), 0u);
}

}  // namespace
}  // namespace kestrune::ingest
