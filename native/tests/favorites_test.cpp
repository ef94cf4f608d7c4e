// Favourites extraction on real shoot folders: matching, numbered names, the walk, failures.
#include "filetools/favorites.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "support/test_support.h"

namespace kestrune::favorites {
namespace {

namespace fs = std::filesystem;
using testing::CommandFixture;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using util::Json;

// Every file of a folder (not below it), name to content.
std::map<std::string, std::string> folder_contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    out[entry.path().filename().string()] = read_file(entry.path());
  }
  return out;
}

std::vector<std::string> copied_names(const ExtractReport& report) {
  std::vector<std::string> out;
  for (const auto& c : report.copied) out.push_back(fs::path(c.dest).filename().string());
  return out;
}

// Each copy holds its own source's bytes: no copy of the call replaced another.
void expect_copies_intact(const ExtractReport& report) {
  std::set<std::string> dests;
  for (const auto& c : report.copied) {
    EXPECT_TRUE(dests.insert(c.dest).second) << c.dest;
    EXPECT_EQ(read_file(c.dest), read_file(c.src)) << c.dest;
    EXPECT_EQ(c.bytes, read_file(c.src).size());
  }
}

struct Shoot {
  TempDir dir;
  std::string root = dir.path().string();
  fs::path favourites = dir / "Client Favourites";
  void add(const std::string& rel, const std::string& bytes = "") {
    write_file(dir / rel, bytes.empty() ? rel : bytes);
  }
};

TEST(FavouritesMatch, NameAndStemLookupFollowTheRequestedForm) {
  struct Case {
    std::vector<std::string> requested;
    bool by_stem;
    std::set<std::string> copied;
    std::vector<std::string> missing;
  };
  const Case cases[] = {
      // Case is ignored; the copy keeps the name on disk.
      {{"IMG_0001.JPG"}, false, {"img_0001.jpg"}, {}},
      // By stem: every twin of the stem anywhere in the tree.
      {{"IMG_0001.jpg"}, true, {"img_0001.jpg", "IMG_0001.CR3", "IMG_0001.xmp"}, {}},
      {{"IMG_0001"}, true, {"img_0001.jpg", "IMG_0001.CR3", "IMG_0001.xmp"}, {}},
      {{"IMG_0001"}, false, {}, {"IMG_0001"}},
      {{"day1/IMG_0002.jpg"}, true, {"IMG_0002.jpg"}, {}},
      {{"day1/IMG_0002.jpg"}, false, {}, {"day1/IMG_0002.jpg"}},
      // Trimmed with Unicode white space (no-break space, ideographic space, next line).
      {{"\u00a0 IMG_0002.jpg\t\u3000", "\u0085"}, false, {"IMG_0002.jpg"}, {}},
      // Not white space: a zero-width space stays part of the name.
      {{"\u200bIMG_0002.jpg"}, false, {}, {"\u200bIMG_0002.jpg"}},
      // Unicode-wide lower-casing, the stem lower-cased on its own (final sigma).
      {{"ÉTÉ.JPG"}, false, {"été.jpg"}, {}},
      {{"ΟΔΟΣ.jpg"}, true, {"Οδος.NEF"}, {}},
      // Missing names in the form requested, trimmed, once per request.
      {{" nope.jpg ", "", "nope.jpg"}, false, {}, {"nope.jpg", "nope.jpg"}},
      // An empty last component matches nothing, not even names that are not text.
      {{"day1/"}, true, {}, {"day1/"}},
  };
  for (const auto& c : cases) {
    Shoot shoot;
    shoot.add("day1/img_0001.jpg");
    shoot.add("day1/IMG_0001.CR3");
    shoot.add("day2/IMG_0001.xmp");
    shoot.add("day1/IMG_0002.jpg");
    shoot.add("day1/IMG_0003.jpg");
    shoot.add("été.jpg");
    shoot.add("Οδος.NEF");
    shoot.add(std::string("day2/\xff\xfe.jpg"));
    auto report = extract_client_favourites(c.requested, shoot.root, std::nullopt, c.by_stem);
    ASSERT_TRUE(report) << report.error();
    auto names = copied_names(*report);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), c.copied) << c.requested[0];
    EXPECT_EQ(names.size(), c.copied.size()) << c.requested[0];
    EXPECT_EQ(report->missing, c.missing) << c.requested[0];
    for (const auto& copy : report->copied) EXPECT_EQ(copy.name, fs::path(copy.src).filename());
    expect_copies_intact(*report);
  }
}

TEST(FavouritesMatch, OnlyBlankNamesGiveAnEmptyReportAndTheFolder) {
  Shoot shoot;
  shoot.add("a.jpg");
  auto report = extract_client_favourites({"", " \t", "\u3000"}, shoot.root, "Anna", true);
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(report->copied.empty());
  EXPECT_TRUE(report->missing.empty());
  EXPECT_EQ(report->total_copied_bytes, 0u);
  EXPECT_TRUE(fs::is_directory(shoot.favourites / "Anna"));
}

TEST(FavouritesMatch, TwinsAreCopiedInWalkOrder) {
  Shoot shoot;
  for (const char* name : {"IMG_0001.jpg", "IMG_0001.CR3", "IMG_0001.xmp", "IMG_0002.jpg"}) {
    shoot.add(std::string("day1/") + name);
  }
  std::vector<std::string> walked;
  walk(shoot.root, walked);
  std::vector<std::string> expected;
  for (const auto& path : walked) {
    if (path.find("IMG_0001") != std::string::npos) expected.push_back(path);
  }
  auto report = extract_client_favourites({"IMG_0001.jpg"}, shoot.root, std::nullopt, true);
  ASSERT_TRUE(report) << report.error();
  std::vector<std::string> sources;
  for (const auto& c : report->copied) sources.push_back(c.src);
  EXPECT_EQ(sources, expected);
  EXPECT_EQ(report->total_copied_bytes, 3 * std::string("day1/IMG_0001.jpg").size());
  EXPECT_EQ(report->dest_dir, shoot.favourites.string());
}

TEST(FavouritesNames, ClashesTakeTheCallsCopyNumberAndNeverReplaceEachOther) {
  {
    // The same name in two sub-folders, the second found as the fourth copy.
    Shoot shoot;
    shoot.add("day1/IMG_0001.jpg");
    shoot.add("day1/IMG_0002.jpg");
    shoot.add("day1/IMG_0003.jpg", "first");
    shoot.add("day2/IMG_0003.jpg", "second");
    auto report = extract_client_favourites({"IMG_0001.jpg", "IMG_0002.jpg", "IMG_0003.jpg"},
                                            shoot.root, std::nullopt, false);
    ASSERT_TRUE(report) << report.error();
    auto names = copied_names(*report);
    EXPECT_EQ(names, (std::vector<std::string>{"IMG_0001.jpg", "IMG_0002.jpg", "IMG_0003.jpg",
                                               "IMG_0003-4.jpg"}));
    EXPECT_EQ(report->copied[3].name, "IMG_0003.jpg");
    expect_copies_intact(*report);
  }
  {
    // The same name asked twice: copied twice, the second time numbered.
    Shoot shoot;
    shoot.add("a.jpg");
    shoot.add("notes");
    auto report =
        extract_client_favourites({"a.jpg", "A.JPG", "notes", "notes"}, shoot.root, {}, false);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(copied_names(*report),
              (std::vector<std::string>{"a.jpg", "a-2.jpg", "notes", "notes-4"}));
    expect_copies_intact(*report);
  }
  {
    // A source whose own name was given out before as a numbered name: a further number.
    Shoot shoot;
    shoot.add("day1/a.jpg", "one");
    shoot.add("day2/a.jpg", "two");
    shoot.add("a-2.jpg", "own name");
    auto report = extract_client_favourites({"a.jpg", "a-2.jpg"}, shoot.root, {}, false);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(copied_names(*report), (std::vector<std::string>{"a.jpg", "a-2.jpg", "a-2-3.jpg"}));
    expect_copies_intact(*report);
    EXPECT_EQ(folder_contents(shoot.favourites).size(), 3u);
  }
  {
    // Count 3 at the clash while a-3.jpg is taken: the number is raised to 4.
    Shoot shoot;
    shoot.add("a-3.jpg", "x");
    shoot.add("day1/a.jpg", "one");
    shoot.add("day2/a.jpg", "two");
    auto report = extract_client_favourites({"a-3.jpg", "a.jpg"}, shoot.root, {}, false);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(copied_names(*report), (std::vector<std::string>{"a-3.jpg", "a.jpg", "a-4.jpg"}));
    expect_copies_intact(*report);
  }
}

TEST(FavouritesNames, ASecondRunReplacesEarlierCopiesAndNeverReadsThem) {
  Shoot shoot;
  shoot.add("day1/IMG_0001.jpg", "v1");
  ASSERT_TRUE(extract_client_favourites({"IMG_0001.jpg"}, shoot.root, {}, false));
  write_file(shoot.dir / "day1/IMG_0001.jpg", "v2, edited");
  auto second = extract_client_favourites({"IMG_0001.jpg"}, shoot.root, {}, false);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(copied_names(*second), (std::vector<std::string>{"IMG_0001.jpg"}));
  EXPECT_EQ(folder_contents(shoot.favourites),
            (std::map<std::string, std::string>{{"IMG_0001.jpg", "v2, edited"}}));
}

TEST(FavouritesWalk, SkipsOutputFoldersFollowsLinksAndEndsOnLoops) {
  TempDir dir;
  const fs::path root = dir / "shoot";
  for (const char* rel : {"a.jpg", "Kestrune-success/b.jpg", "selected/c.jpg", "day1/d.jpg",
                          "Selected/x.jpg", "Client Favourites/x.jpg", "Kestrune-compressed/x.jpg",
                          "Kestrune-watermarked/x.jpg", "day1/Selected Shots/e.jpg", ".hidden"}) {
    write_file(root / rel, rel);
  }
  write_file(dir / "elsewhere/f.jpg", "f");
  fs::create_directory_symlink(dir / "elsewhere", root / "linked");
  fs::create_directory_symlink(dir / "elsewhere", root / "Selected-link");
  fs::create_directory_symlink("..", root / "day1/up");
  fs::create_directory_symlink(root, root / "day1/again");
  fs::create_symlink("nowhere.jpg", root / "broken.jpg");
  fs::create_directory_symlink(root / "Selected", root / "day1/sel");

  std::vector<std::string> walked;
  walk(root.string(), walked);
  std::multiset<std::string> rel;
  for (const auto& path : walked) rel.insert(fs::path(path).lexically_relative(root).string());
  // "elsewhere" is walked once, through whichever of its two links is listed first.
  EXPECT_EQ(rel.count("linked/f.jpg") + rel.count("Selected-link/f.jpg"), 1U);
  rel.erase("linked/f.jpg");
  rel.erase("Selected-link/f.jpg");
  EXPECT_EQ(rel, (std::multiset<std::string>{"a.jpg", "Kestrune-success/b.jpg", "selected/c.jpg",
                                             "day1/d.jpg", "day1/Selected Shots/e.jpg", ".hidden",
                                             "broken.jpg", "day1/sel/x.jpg"}));

  // Depth first: a folder's files come right where the folder is listed.
  const auto first_day1 = std::find_if(walked.begin(), walked.end(), [](const std::string& p) {
    return p.find("/day1/") != std::string::npos;
  });
  const auto day1_count = std::count_if(walked.begin(), walked.end(), [](const std::string& p) {
    return p.find("/day1/") != std::string::npos;
  });
  EXPECT_TRUE(std::all_of(first_day1, first_day1 + day1_count, [](const std::string& p) {
    return p.find("/day1/") != std::string::npos;
  }));

  // An unlistable source is an empty tree, not an error: a plain missing report.
  std::vector<std::string> none;
  walk((dir / "no such folder").string(), none);
  EXPECT_TRUE(none.empty());
}

// Each folder is walked once however many routes lead to it, so a tree of links neither
// copies a pick twice nor keeps the extraction from answering; depth costs no thread stack.
TEST(FavouritesWalk, EachFolderOnceWhateverTheRoutesOrTheDepth) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& shoot)> make;
    std::vector<std::string> names;
    std::vector<std::string> copied;
  };
  const std::vector<Case> cases = {
      {"two links to one folder",
       [](const fs::path& shoot) {
         write_file(shoot.parent_path() / "elsewhere/f.jpg", "f");
         fs::create_directories(shoot / "day1");
         fs::create_directory_symlink(shoot.parent_path() / "elsewhere", shoot / "linked");
         fs::create_directory_symlink(shoot.parent_path() / "elsewhere", shoot / "day1/again");
       },
       {"f.jpg"},
       {"f.jpg"}},
      {"a link to a pseudo file system",
       [](const fs::path& shoot) {
         write_file(shoot / "a.jpg", "a");
         fs::create_directory_symlink("/sys", shoot / "sys");
       },
       {"a.jpg"},
       {"a.jpg"}},
      {"a tree deeper than any path",
       [](const fs::path& shoot) {
         testing::make_nested_folders(shoot, 5000, {10, 1500});
       },
       {"IMG.jpg"},
       {"IMG.jpg", "IMG-2.jpg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path shoot = tmp / "shoot";
    fs::create_directories(shoot);
    c.make(shoot);
    auto report = extract_client_favourites(c.names, shoot.string(), {}, false);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(copied_names(*report), c.copied);
    EXPECT_TRUE(report->missing.empty());
    testing::remove_deep(shoot);
  }
}

TEST(FavouritesCopy, KeepsPermissionsTimesAndExtendedAttributes) {
  Shoot shoot;
  shoot.add("IMG_0001.jpg", "pixels");
  const fs::path src = shoot.dir / "IMG_0001.jpg";
  ASSERT_EQ(::chmod(src.c_str(), 0640), 0);
  const struct timespec times[2] = {{1'600'000'000, 0}, {1'700'000'000, 123'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
  const bool has_xattr = ::setxattr(src.c_str(), "user.rating", "5", 1, 0) == 0;

  auto report = extract_client_favourites({"IMG_0001.jpg"}, shoot.root, {}, false);
  ASSERT_TRUE(report) << report.error();
  const std::string dest = report->copied.at(0).dest;
  struct stat copy {};
  ASSERT_EQ(::stat(dest.c_str(), &copy), 0);
  EXPECT_EQ(copy.st_mode & 07777, 0640u);
  EXPECT_EQ(copy.st_mtim.tv_sec, 1'700'000'000);
  EXPECT_EQ(copy.st_mtim.tv_nsec, 123'000'000);
  if (has_xattr) {
    char value[8] = {};
    EXPECT_EQ(::getxattr(dest.c_str(), "user.rating", value, sizeof value), 1);
    EXPECT_EQ(std::string(value), "5");
  }
}

TEST(FavouritesFailures, TextsAndWhatIsLeftBehind) {
  {
    Shoot shoot;
    auto report = extract_client_favourites({}, shoot.root, {}, true);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), "no favourites to copy");
    EXPECT_FALSE(fs::exists(shoot.favourites));
  }
  {
    Shoot shoot;
    const std::string missing = shoot.root + "/gone/";
    auto report = extract_client_favourites({"a.jpg"}, missing, {}, true);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), "source folder not found: " + missing);
    shoot.add("file.jpg");
    auto not_folder =
        extract_selected({"a.jpg"}, shoot.root + "/file.jpg", shoot.root + "/o", false);
    ASSERT_FALSE(not_folder);
    EXPECT_EQ(not_folder.error(), "source folder not found: " + shoot.root + "/file.jpg");
    EXPECT_FALSE(fs::exists(shoot.dir / "o"));
  }
  {
    Shoot shoot;
    shoot.add("a.jpg");
    shoot.add("blocker");
    const std::string dest = shoot.root + "/blocker/picks";
    auto report = extract_selected({"a.jpg"}, shoot.root, dest, false);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), "mkdir " + dest + ": Not a directory");
  }
  {
    // The third of five copies fails: a broken link posing as a photo.
    Shoot shoot;
    for (const char* name : {"1.jpg", "2.jpg", "4.jpg", "5.jpg"}) shoot.add(name);
    fs::create_symlink("gone.jpg", shoot.dir / "3.jpg");
    auto report = extract_client_favourites({"1.jpg", "2.jpg", "3.jpg", "4.jpg", "5.jpg"},
                                            shoot.root, {}, false);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), "copy " + shoot.root + "/3.jpg: No such file or directory");
    EXPECT_EQ(folder_contents(shoot.favourites),
              (std::map<std::string, std::string>{{"1.jpg", "1.jpg"}, {"2.jpg", "2.jpg"}}));
  }
  {
    // A folder in the way of the target: the copy fails, leaving no partial file anywhere and
    // every source as it was.
    Shoot shoot;
    shoot.add("a.jpg", "original");
    fs::create_directories(shoot.favourites / "a.jpg");
    auto report = extract_client_favourites({"a.jpg"}, shoot.root, {}, false);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), "copy " + shoot.root + "/a.jpg: Is a directory");
    EXPECT_EQ(std::distance(fs::directory_iterator(shoot.favourites), fs::directory_iterator()), 1);
    EXPECT_EQ(read_file(shoot.dir / "a.jpg"), "original");
  }
  {
    // A named pipe would block a plain read.
    Shoot shoot;
    ASSERT_EQ(::mkfifo((shoot.dir / "p.jpg").c_str(), 0644), 0);
    auto report = extract_client_favourites({"p.jpg"}, shoot.root, {}, false);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), "copy " + shoot.root + "/p.jpg: not a regular file");
  }
}

// A folder text that a C string would cut short is refused, never acted on in its shortened form.
TEST(FavouritesFailures, PathsWithANulCharacterAreRefused) {
  Shoot shoot;
  shoot.add("a.jpg");
  const std::string nul("\0", 1);
  auto source = extract_selected({"a.jpg"}, shoot.root + nul + "x", shoot.root + "/o", false);
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error(), "source folder not found: " + shoot.root + nul + "x");
  const std::string dest = shoot.root + "/o" + nul + "/p";
  auto target = extract_selected({"a.jpg"}, shoot.root, dest, false);
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error(), "mkdir " + dest + ": the path contains a NUL character");
  EXPECT_FALSE(fs::exists(shoot.dir / "o"));
}

TEST(FavouritesSelected, DestinationInsideTheTreeNeverLosesAShootFile) {
  // Copying into a folder of the shoot that holds a file of the same name: whichever the walk
  // meets first, the file already there keeps its bytes, and a match that is its own target is
  // skipped rather than copied onto itself. Listing order is the file system's, so a sibling
  // folder is picked that the walk meets before "out", and one it meets after.
  for (const bool sibling_first : {true, false}) {
    Shoot shoot;
    shoot.add("out/x.jpg", "out original");
    std::string sibling;
    for (char c = 'a'; c <= 'z' && sibling.empty(); ++c) {
      const std::string candidate(1, c);
      shoot.add(candidate + "/x.jpg", "sibling");
      std::vector<std::string> walked;
      walk(shoot.root, walked);
      const bool before = walked.front() == shoot.root + "/" + candidate + "/x.jpg";
      if (before == sibling_first) {
        sibling = candidate;
      } else {
        fs::remove_all(shoot.dir / candidate);
      }
    }
    ASSERT_FALSE(sibling.empty());
    auto report = extract_selected({"x.jpg"}, shoot.root, shoot.root + "/out", false);
    ASSERT_TRUE(report) << report.error();
    EXPECT_TRUE(report->missing.empty());
    EXPECT_EQ(read_file(shoot.dir / "out/x.jpg"), "out original") << sibling_first;
    EXPECT_EQ(read_file(shoot.dir / sibling / "x.jpg"), "sibling");
    expect_copies_intact(*report);
    for (const auto& c : report->copied) EXPECT_NE(c.dest, shoot.root + "/out/x.jpg");
    EXPECT_EQ(report->copied.size(), sibling_first ? 2u : 1u);
  }
  {
    // A destination entry that is a hard link of a shoot file is a shoot file too.
    Shoot shoot;
    shoot.add("sub/x.jpg", "sub");
    shoot.add("y.jpg", "keep");
    fs::create_directories(shoot.dir / "Selected");
    fs::create_hard_link(shoot.dir / "y.jpg", shoot.dir / "Selected/x.jpg");
    auto report = extract_selected({"x.jpg"}, shoot.root, shoot.root + "/Selected", false);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(copied_names(*report), (std::vector<std::string>{"x-1.jpg"}));
    EXPECT_EQ(read_file(shoot.dir / "y.jpg"), "keep");
  }
  {
    // A link in the destination that leads back to a source.
    Shoot shoot;
    shoot.add("pick.jpg", "keep me");
    fs::create_directories(shoot.dir / "out");
    fs::create_symlink(shoot.dir / "pick.jpg", shoot.dir / "out/pick.jpg");
    auto report = extract_selected({"pick.jpg"}, shoot.root, shoot.root + "/out", false);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(read_file(shoot.dir / "pick.jpg"), "keep me");
    EXPECT_TRUE(fs::is_symlink(shoot.dir / "out/pick.jpg"));
    EXPECT_EQ(copied_names(*report), (std::vector<std::string>{"pick-1.jpg"}));
  }
}

TEST(FavouritesDest, ClientSubFolders) {
  struct Case {
    const char* parent;
    std::optional<std::string> client;
    const char* expected;
  };
  const Case cases[] = {
      {"/s", std::nullopt, "/s/Client Favourites"},
      {"/s/", std::nullopt, "/s/Client Favourites"},
      {"/s", "  Anna / Ben  ", "/s/Client Favourites/Anna - Ben"},
      {"/s", " \u3000 ", "/s/Client Favourites"},
      {"/s", "..", "/s/Client Favourites/client"},
      {"/s", " . ", "/s/Client Favourites/client"},
      {"/s", "\tAnna", "/s/Client Favourites/-Anna"},
      {"/s", "a:b*c?\"<>|\\\x7f\u0085z", "/s/Client Favourites/a-b-c--------z"},
      {"/s", "..\\..", "/s/Client Favourites/-"},
      {"/s", "Zoë ", "/s/Client Favourites/Zoë"},
  };
  for (const auto& c : cases) {
    auto dest = favourites_dest(c.parent, c.client);
    ASSERT_TRUE(dest);
    EXPECT_EQ(*dest, c.expected) << c.client.value_or("(none)");
  }
  // U+0085 is a control character: it is mapped before the trims could take it.
  EXPECT_EQ(sanitize_segment("a\u0085"), "a-");
}

TEST(FavouritesCommands, AnswerThroughTheTableAndTheHarness) {
  CommandFixture f;
  Shoot shoot;
  shoot.add("day1/IMG_0001.jpg", "abc");
  auto answer = f.call("extract_client_favourites", Json{{"names", {"img_0001", "x"}},
                                                         {"parentDir", shoot.root},
                                                         {"client", nullptr},
                                                         {"matchByStem", true}});
  ASSERT_TRUE(answer) << answer.error();
  const std::string favourites = shoot.root + "/Client Favourites";
  EXPECT_EQ(*answer, R"({"copied":[{"name":"IMG_0001.jpg","src":")" + shoot.root +
                         R"(/day1/IMG_0001.jpg","dest":")" + favourites +
                         R"(/IMG_0001.jpg","bytes":3}],"missing":["x"],"total_copied_bytes":3,)" +
                         R"("dest_dir":")" + favourites + "\"}");

  auto empty = f.call("extract_selected", Json{{"names", Json::array()},
                                               {"sourceDir", shoot.root},
                                               {"destDir", shoot.root + "/picked"},
                                               {"matchByStem", false}});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, R"({"copied":[],"missing":[],"total_copied_bytes":0,"dest_dir":")" +
                        shoot.root + "/picked\"}");
  EXPECT_TRUE(fs::is_directory(shoot.dir / "picked"));

  auto run = testing::run_process({testing::harness_path(), "invoke", "favourites_dest",
                                   Json{{"parentDir", shoot.root}, {"client", "Anna"}}.dump()},
                                  {"XDG_CONFIG_HOME=" + f.config.path().string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("\"" + favourites + "/Anna\""), std::string::npos) << run.out;
}

// A "Client Favourites" folder (or a client's folder in it) that is a symbolic link, copied over
// from an archive, say: the copy is refused instead of replacing what the link leads to.
TEST(ExtractClientFavourites, RefusesALinkedFavouritesFolder) {
  for (const bool client : {false, true}) {
    TempDir tmp;
    const fs::path shoot = tmp / "shoot";
    write_file(shoot / "IMG_0001.jpg", "favourite");
    const fs::path outside = tmp / "other shoot";
    write_file(outside / "IMG_0001.jpg", "someone else's photo");
    fs::path linked = shoot / "Client Favourites";
    if (client) {
      fs::create_directories(linked);
      linked /= "Anna";
    }
    fs::create_symlink(outside, linked);
    auto report = extract_client_favourites(
        {"IMG_0001.jpg"}, shoot.string(),
        client ? std::optional<std::string>("Anna") : std::nullopt, false);
    ASSERT_FALSE(report) << "copied through the link";
    EXPECT_EQ(report.error(), "mkdir " + linked.string() + ": is a symbolic link");
    EXPECT_EQ(read_file(outside / "IMG_0001.jpg"), "someone else's photo");
    EXPECT_EQ(read_file(shoot / "IMG_0001.jpg"), "favourite");
  }
}

}  // namespace
}  // namespace kestrune::favorites
