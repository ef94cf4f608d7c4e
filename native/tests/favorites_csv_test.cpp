// Reading favourites lists: header detection, the field rules, line endings, read failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "filetools/favorites.h"
#include "support/test_support.h"

namespace kestrune::favorites {
namespace {

using testing::CommandFixture;
using testing::TempDir;
using testing::write_file;
using util::Json;
using Names = std::vector<std::string>;

TEST(FavouritesCsv, NamesByPhotoExtensionWithHeaderOnLineZeroOnly) {
  struct Case {
    const char* what;
    std::string text;
    Names expected;
  };
  const Case cases[] = {
      {"header skipped, first photo field wins",
       "filename,client,notes\nIMG_0001.jpg,Anna,\n"
       "IMG_0002.JPG,Ben,x\n",
       {"IMG_0001.jpg", "IMG_0002.JPG"}},
      {"photo in the second column", "client,file\nAnna,IMG_0003.cr3\n", {"IMG_0003.cr3"}},
      {"plain list, line 0 taken", "a.jpg\nb.NEF\nc.dng", {"a.jpg", "b.NEF", "c.dng"}},
      {"names without extension: line 0 is a header",
       "IMG_0001\nIMG_0002\nIMG_0003\n",
       {"IMG_0002", "IMG_0003"}},
      {"blank line 0, so the header is a name",
       "\nfilename,client\nx.jpg,A\n",
       {"filename", "x.jpg"}},
      {"quotes stripped after the trim, blanks inside kept",
       "h\n\" IMG_0004.jpg\"\n",
       {" IMG_0004.jpg"}},
      {"a blank inside the quotes leaves a photo extension, even on line 0",
       "\" IMG_0004.jpg\",IMG_0005.jpg\n",
       {" IMG_0004.jpg"}},
      {"no quoting rules", "h\n\"Smith, Anna\",\n", {"Smith"}},
      {"CRLF like LF",
       "filename\r\nIMG_0001.jpg\r\nIMG_0002.jpg\r\n",
       {"IMG_0001.jpg", "IMG_0002.jpg"}},
      {"bare CR is one line", "IMG_0001.jpg\rIMG_0002.jpg\r", {"IMG_0001.jpg\rIMG_0002.jpg"}},
      {"duplicates kept", "a.jpg\na.jpg\n", {"a.jpg", "a.jpg"}},
      {"commas only skipped", ",,,\n , \nb.jpg\n", {"b.jpg"}},
      {"empty file", "", {}},
      {"photo test on the last path component",
       "day1/x.JPG,y\nday.jpg/x,z.tif\n",
       {"day1/x.JPG", "z.tif"}},
      {"hidden name without extension", ".jpg\n.jpg\n", {".jpg"}},
      {"Unicode white space trimmed", "\u00a0a.jpg\u3000,\u2028\n\u0085\n", {"a.jpg"}},
      {"byte-order mark stays in the first field",
       "\xef\xbb\xbfIMG_1.jpg\nIMG_2.jpg\n",
       {"\xef\xbb\xbfIMG_1.jpg", "IMG_2.jpg"}},
      {"byte-order mark makes a non-empty header field", "\xef\xbb\xbf\nx\n", {"x"}},
      {"first non-empty field on later lines", "h\n,,note,IMG_x\n", {"note"}},
  };
  // The exact vector is compared, so order and duplicates count.
  for (const auto& c : cases) EXPECT_EQ(parse_csv_names(c.text), c.expected) << c.what;
}

TEST(FavouritesCsv, CommandReadsTheFileOrFailsWithReadText) {
  CommandFixture f;
  TempDir dir;
  // CRLF lines with a header of "file".
  write_file(dir / "picks.csv", "file\r\nIMG_0001.jpg\r\n");
  auto answer = f.call("parse_favorites_csv", Json{{"path", (dir / "picks.csv").string()}});
  ASSERT_TRUE(answer) << answer.error();
  // The command answers with the names as JSON array text.
  EXPECT_EQ(*answer, R"(["IMG_0001.jpg"])");

  const std::string missing = (dir / "none.csv").string();
  auto gone = f.call("parse_favorites_csv", Json{{"path", missing}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "read " + missing + ": No such file or directory");

  // A spreadsheet saved as UTF-16 is refused, not guessed at.
  write_file(dir / "utf16.csv", std::string("\xff\xfe"
                                            "a\0.\0j\0p\0g\0",
                                            12));
  // Twelve bytes: a UTF-16 byte-order mark followed by a name in two-byte units.
  const std::string utf16 = (dir / "utf16.csv").string();
  auto refused = parse_favorites_csv(utf16);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "read " + utf16 + ": stream did not contain valid UTF-8");

  // A directory path fails with the system's text for reading one.
  auto folder = parse_favorites_csv(dir.path().string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "read " + dir.path().string() + ": Is a directory");
}

// The read's answer from a forked child; nothing when the child blocked (or died) instead.
std::optional<std::string> read_in_child(const std::string& path) {
  // Run in a forked child, so that a read which blocks cannot hang the test. Success answers
  // "read", so it can never equal a failure text.
  return testing::answer_in_child([&] {
    auto names = parse_favorites_csv(path);
    return names ? std::string("read") : names.error();
  });
}

// A named pipe or a device chosen as the list fails at once instead of blocking or reading
// without end; a path a C string would cut short is refused, not read in its shortened form.
TEST(FavouritesCsv, SpecialFilesAndCutShortPathsFailAtOnce) {
  TempDir dir;
  // A FIFO with no writer blocks an open for reading.
  ASSERT_EQ(::mkfifo((dir / "picks.csv").c_str(), 0644), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero.csv");
  // /dev/null would read as an empty list, yet it is refused like any other non-regular file.
  std::filesystem::create_symlink("/dev/null", dir / "null.csv");
  write_file(dir / "real.csv", "a.jpg\n");
  // The embedded NUL cuts the path at real.csv as a C string, a file that exists and would read
  // successfully.
  const std::string cut = (dir / "real.csv").string() + std::string("\0.txt", 5);
  const std::pair<std::string, std::string> cases[] = {
      {(dir / "picks.csv").string(), "not a regular file"},
      {(dir / "zero.csv").string(), "not a regular file"},
      {(dir / "null.csv").string(), "not a regular file"},
      {cut, "the path contains a NUL character"},
  };
  for (const auto& [path, cause] : cases) {
    // An empty optional, from a child that blocked or died, fails the comparison as well.
    EXPECT_EQ(read_in_child(path), "read " + path + ": " + cause);
  }
}

}  // namespace
}  // namespace kestrune::favorites
