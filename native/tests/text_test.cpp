// The shared text rules: blank texts under both readings of bad UTF-8, the decoder, and path
// joining and splitting.
#include "util/text.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune::util {
namespace {

TEST(Text, BlankUnderBothReadingsOfBadUtf8) {
  struct Case {
    std::string text;
    bool loosely;    // IllFormed::kReadLoosely
    bool not_blank;  // IllFormed::kNotBlank: true here means the text still counts as blank
  };
  const Case cases[] = {
      {"", true, true},
      {" \t\n\r\v\f", true, true},
      {"\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000\u0085", true, true},
      {" 42 ", false, false},
      {"\u200b", false, false},           // zero width space is not white space
      {"\xc0\xa0", true, true},           // overlong blank, two bytes
      {"\xe0\x80\xa0", true, true},       // overlong blank, three bytes
      {"\xf0\x80\x80\xa0", true, false},  // overlong blank, four bytes
      {"\x80\x89", true, false},          // stray continuation byte read as a lead
      {"\xc2\x20", true, false},          // a byte that is no continuation byte
      {"\xf0\x80\xa0", true, false},      // cut off, worth what it has
      {"\xc2", false, false},
      {" \xe3\x80", false, false},
      {"\xe2\x80\xa8\xe2\x80", false, false},
      {"\xff", false, false},
      {"\xed\xa0\x80", false, false},  // a surrogate
      {" \xf0\x9f\x98\x80 ", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_blank(c.text, IllFormed::kReadLoosely), c.loosely)
        << testing::PrintToString(c.text);
    EXPECT_EQ(is_blank(c.text, IllFormed::kNotBlank), c.not_blank)
        << testing::PrintToString(c.text);
  }
}

TEST(Text, DecodesWellFormedSequencesOnly) {
  struct Case {
    std::string text;
    char32_t code_point;
    std::size_t length;  // 0: nothing decoded
  };
  const Case cases[] = {
      {"a", U'a', 1},         {"\u00e9x", 0xE9, 2},
      {"\u3000", 0x3000, 3},  {"\U0001F600", 0x1F600, 4},
      {"\xc0\xa0", 0, 0},     {"\xe0\x80\xa0", 0, 0},
      {"\xed\xa0\x80", 0, 0}, {"\xf4\x90\x80\x80", 0, 0},
      {"\xe3\x80", 0, 0},     {"\x80", 0, 0},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_utf8(c.text);
    if (c.length == 0) {
      EXPECT_FALSE(decoded) << testing::PrintToString(c.text);
    } else {
      ASSERT_TRUE(decoded) << testing::PrintToString(c.text);
      EXPECT_EQ(decoded->code_point, c.code_point);
      EXPECT_EQ(decoded->length, c.length);
    }
  }
}

TEST(Text, JoinsOneComponent) {
  EXPECT_EQ(join("/shoot", "a.jpg"), "/shoot/a.jpg");
  EXPECT_EQ(join("/shoot/", "a.jpg"), "/shoot/a.jpg");
  EXPECT_EQ(join("/", "a.jpg"), "/a.jpg");
  EXPECT_EQ(join("", "a.jpg"), "a.jpg");  // a relative name stays relative
}

TEST(Text, SplitsTheLastComponentOff) {
  struct Case {
    std::string_view path, folder, name;
  };
  const Case cases[] = {
      {"/shoot/Day 1/IMG_1.JPG", "/shoot/Day 1", "IMG_1.JPG"},
      {"/IMG_1.JPG", "/", "IMG_1.JPG"},
      {"IMG_1.JPG", "", "IMG_1.JPG"},
      {"/shoot//day1/x.jpg/", "/shoot//day1", "x.jpg"},
      {"/shoot/./x.jpg", "/shoot", "x.jpg"},
      {"/shoot/x.jpg/.", "/shoot", "x.jpg"},
      {"a/.", "", "a"},
      {"./x.jpg", ".", "x.jpg"},
      {".", "", "."},
      {"/shoot/..", "/shoot", ".."},
      {"/", "", ""},
      {"//", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    const PathSplit split = split_path(c.path);
    EXPECT_EQ(split.folder, c.folder) << c.path;
    EXPECT_EQ(split.name, c.name) << c.path;
  }
}

}  // namespace
}  // namespace kestrune::util
