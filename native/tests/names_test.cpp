// The shared text rules of the file tools: Unicode lower-casing and white space, name parts,
// the photo test.
#include "filetools/names.h"

#include <gtest/gtest.h>

#include "util/photo_name.h"
#include "util/text.h"

namespace kestrune::names {
namespace {

// Lower-casing uses the full Unicode mappings and ignores the locale. For example, İ becomes "i"
// plus a combining dot above, rather than the Turkish dotless result.
TEST(Names, LowerCasingIsUnicodeWideAndLocaleFree) {
  EXPECT_EQ(util::lower_case("IMG_0001.JPG"), "img_0001.jpg");
  EXPECT_EQ(util::lower_case("ÉTÉ ÅSA ÇA"), "été åsa ça");
  EXPECT_EQ(util::lower_case("ΟΔΟΣ"), "οδος");          // final sigma
  // Here the dot is case-ignorable and the "j" after it is a cased letter, so the sigma is not at
  // the end of a word.
  EXPECT_EQ(util::lower_case("ΟΔΟΣ.JPG"), "οδοσ.jpg");  // not final before ".jpg"
  EXPECT_EQ(util::lower_case("İ"), "i\u0307");          // full mapping, not Turkish
  EXPECT_EQ(util::lower_case("ẞ"), "ß");                // lower-cased, not case-folded
  EXPECT_EQ(util::lower_case("ДЕНЬ"), "день");
}

// The set is the Unicode White_Space property. Zero-width space, the Mongolian vowel separator,
// the byte-order mark, the word joiner and U+001C are not in it.
TEST(Names, WhiteSpaceIsTheUnicodeSet) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028,
                     0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(util::is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  for (char32_t c : {0x00, 0x1C, 0x200B, 0x180E, 0xFEFF, 0x2060, 0x61}) {
    EXPECT_FALSE(util::is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  // trim removes only white space from both ends. An invalid byte such as \xff is kept and ends
  // the trimming.
  EXPECT_EQ(util::trim("\u3000\v a b\u0085\u00a0"), "a b");
  EXPECT_EQ(util::trim("\u200ba\u200b"), "\u200ba\u200b");
  EXPECT_EQ(util::trim(" \xff "), "\xff");
  EXPECT_EQ(util::trim(" \t "), "");
}

TEST(Names, PartsAndThePhotoTest) {
  struct Case {
    const char* name;
    const char* stem;
    const char* extension;  // nullptr: none
    bool photo;
  };
  // The split happens at the last dot. A leading dot alone does not start an extension, and a
  // trailing dot gives an empty one. The photo test compares the extension without regard to ASCII
  // case, so GIF, invalid bytes and full-width letters fail it.
  const Case cases[] = {
      {"IMG_0001.JPG", "IMG_0001", "JPG", true},
      {"IMG_0001.Jpeg", "IMG_0001", "Jpeg", true},
      {"DSC_1.NEF", "DSC_1", "NEF", true},
      {"photo.jpg.txt", "photo.jpg", "txt", false},
      {"noext", "noext", nullptr, false},
      {".jpg", ".jpg", nullptr, false},
      {"photo.", "photo", "", false},
      {"._IMG_0001.JPG", "._IMG_0001", "JPG", true},
      {"..jpg", ".", "jpg", true},
      {"a.heic", "a", "heic", true},
      {"a.CR3", "a", "CR3", true},
      {"a.ARW", "a", "ARW", true},
      {"a.raf", "a", "raf", true},
      {"a.dng", "a", "dng", true},
      {"a.TIFF", "a", "TIFF", true},
      {"a.tif", "a", "tif", true},
      {"a.webp", "a", "webp", true},
      {"a.png", "a", "png", true},
      {"a.cr2", "a", "cr2", true},
      {"a.gif", "a", "gif", false},
      {"a.jp\xff", "a", "jp\xff", false},
      {"a.ＪＰＧ", "a", "ＪＰＧ", false},
  };
  for (const auto& c : cases) {
    const util::NameParts parts = util::split_name(c.name);
    EXPECT_EQ(parts.stem, c.stem) << c.name;
    if (c.extension == nullptr) {
      EXPECT_FALSE(parts.extension) << c.name;
    } else {
      EXPECT_EQ(parts.extension, std::optional<std::string_view>(c.extension)) << c.name;
    }
    EXPECT_EQ(util::is_photo_name(c.name), c.photo) << c.name;
  }
}

}  // namespace
}  // namespace kestrune::names
