// Batch rename on real folders: the planner's naming rules and limits, applying through
// temporary names, and what a failed run leaves under which names.
#include "filetools/rename.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/test_support.h"

namespace kestrune::rename {
namespace {

namespace fs = std::filesystem;
using testing::CommandFixture;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using util::Json;
using Contents = std::map<std::string, std::string>;

// Maps each regular file's name to its contents. `is_regular_file` follows links, so a link to a
// regular file counts, while folders and broken links are skipped. Without an error code the
// iterator throws if the folder cannot be read.
Contents folder_contents(const fs::path& dir) {
  Contents out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) out[entry.path().filename().string()] = read_file(entry.path());
  }
  return out;
}

// The plan as "old name -> new name" pairs, checking that both sit in the planned folder.
std::vector<std::pair<std::string, std::string>> renames(const std::vector<RenamePlan>& plan,
                                                         const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : plan) {
    // A mismatch is only recorded, so the pairs are still returned and compared. The comparison is
    // lexical, so the planned paths must spell the folder exactly as it was passed in.
    EXPECT_EQ(fs::path(entry.from).parent_path(), dir);
    EXPECT_EQ(fs::path(entry.to).parent_path(), dir);
    out.emplace_back(fs::path(entry.from).filename(), fs::path(entry.to).filename());
  }
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Names sort by byte: "IMG_10" before "IMG_2", and upper case before lower case. Numbering then
// runs from `start`, padded to `pad` digits. In the first case, 1 with pad 4 gives 0001, 0002 and
// 0003, and notes.txt gets no entry.
TEST(RenamePlanner, NamesFollowTheTagAndNumberRules) {
  struct Case {
    std::vector<std::string> files;
    std::string prefix;
    std::uint32_t start;
    std::uint32_t pad;
    Pairs expected;
  };
  const Case cases[] = {
      {{"IMG_2.jpg", "IMG_10.jpg", "a.JPG", "notes.txt"},
       "wedding",
       1,
       4,
       {{"IMG_10.jpg", "IMG_10_wedding_0001.jpg"},
        {"IMG_2.jpg", "IMG_2_wedding_0002.jpg"},
        {"a.JPG", "a_wedding_0003.JPG"}}},
      // Planned again after applying: each base found again, nothing grows.
      {{"IMG_10_wedding_0001.jpg", "IMG_2_wedding_0002.jpg"},
       " -_wedding_- ",
       1,
       4,
       {{"IMG_10_wedding_0001.jpg", "IMG_10_wedding_0001.jpg"},
        {"IMG_2_wedding_0002.jpg", "IMG_2_wedding_0002.jpg"}}},
      // Another start replaces the old ending.
      {{"IMG_10_wedding_0001.jpg"},
       "wedding",
       7,
       2,
       {{"IMG_10_wedding_0001.jpg", "IMG_10_wedding_07.jpg"}}},
      // No tag: nothing is removed, so the ending grows.
      {{"IMG_1_0001.jpg"}, " - _ ", 1, 4, {{"IMG_1_0001.jpg", "IMG_1_0001_0001.jpg"}}},
      {{"x_wedding_.png"}, "wedding", 1, 4, {{"x_wedding_.png", "x_wedding__wedding_0001.png"}}},
      {{"a_wedding_1_wedding_12b.tif"},
       "wedding",
       1,
       1,
       {{"a_wedding_1_wedding_12b.tif", "a_wedding_1_wedding_12b_wedding_1.tif"}}},
      {{"_wedding_0007.jpg"}, "wedding", 1, 4, {{"_wedding_0007.jpg", "_wedding_0001.jpg"}}},
      {{"a.jpg", "b.jpg"}, "t", 9, 0, {{"a.jpg", "a_t_9.jpg"}, {"b.jpg", "b_t_10.jpg"}}},
      {{"a.jpg"}, "t", 12345, 2, {{"a.jpg", "a_t_12345.jpg"}}},
      // Hidden companion files take part; "." sorts first.
      {{"IMG_0001.jpg", "._IMG_0001.jpg"},
       "w",
       1,
       3,
       {{"._IMG_0001.jpg", "._IMG_0001_w_001.jpg"}, {"IMG_0001.jpg", "IMG_0001_w_002.jpg"}}},
      // The last possible number still fits.
      {{"a.dng", "b.dng"},
       "",
       4294967294u,
       0,
       {{"a.dng", "a_4294967294.dng"}, {"b.dng", "b_4294967295.dng"}}},
      // A tag with characters beyond ASCII, trimmed of Unicode white space.
      {{"a.heic"}, "\u3000Hochzeit Müller\u00a0", 1, 2, {{"a.heic", "a_Hochzeit Müller_01.heic"}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& name : c.files) write_file(dir / name, name);
    // A folder named like a photo is added to every case and never appears in an expected plan.
    fs::create_directories(dir / "sub.jpg");
    auto plan = build_plan(dir.path().string(), c.prefix, c.start, c.pad);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(renames(*plan, dir.path().string()), c.expected) << c.files.front();
  }
}

// Only the folder's own entries are listed. The sub-folder's photo, the folder named folder.jpg,
// the broken link and the name that is not valid UTF-8 (\xff) are all left out. The link to a
// regular file is kept and numbered after B.jpg by byte order.
TEST(RenamePlanner, ListsRegularPhotosOnlyAndLinksToThem) {
  TempDir dir;
  write_file(dir / "elsewhere/target.jpg", "t");
  fs::create_directories(dir / "shoot/folder.jpg");
  write_file(dir / "shoot/deep/inner.jpg", "x");
  fs::create_symlink(dir / "elsewhere/target.jpg", dir / "shoot/link.jpg");
  fs::create_symlink("nowhere.jpg", dir / "shoot/broken.jpg");
  write_file(dir / "shoot/B.jpg", "b");
  write_file(dir / std::string("shoot/\xff.jpg"), "not text");
  auto plan = build_plan((dir / "shoot").string(), "x", 1, 1);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(renames(*plan, (dir / "shoot").string()),
            (Pairs{{"B.jpg", "B_x_1.jpg"}, {"link.jpg", "link_x_2.jpg"}}));
}

// Each refusal returns its message and no plan. The last case needs 4294967294, 4294967295 and
// then 4294967296 for three photos, and the third does not fit 32 bits.
TEST(RenamePlanner, RefusalsLeaveNoPlan) {
  TempDir dir;
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) write_file(dir / name, name);
  const std::string root = dir.path().string();
  struct Case {
    std::string dir;
    std::string prefix;
    std::uint32_t start;
    std::uint32_t pad;
    std::string expected;
  };
  const Case cases[] = {
      {root + "/nope", "w", 1, 4, "folder not found: " + root + "/nope"},
      {root + "/a.jpg", "w", 1, 4, "folder not found: " + root + "/a.jpg"},
      {root, "w", 1, 65536, "digits must be at most 65535 (got 65536)"},
      {root, "w", 1, 4294967295u, "digits must be at most 65535 (got 4294967295)"},
      {root, "../up", 1, 4, "the prefix cannot contain \"/\" or a NUL character"},
      {root, std::string("a\0b", 3), 1, 4, "the prefix cannot contain \"/\" or a NUL character"},
      {root, "w", 4294967294u, 4, "numbering from 4294967294 for 3 photos would pass 4294967295"},
  };
  for (const auto& c : cases) {
    auto plan = build_plan(c.dir, c.prefix, c.start, c.pad);
    ASSERT_FALSE(plan) << c.expected;
    EXPECT_EQ(plan.error(), c.expected);
  }
  // The largest pad is accepted.
  auto widest = build_plan(root, "w", 1, 65535);
  ASSERT_TRUE(widest) << widest.error();
  // a.jpg sorts first, so its target is the folder, "/a_w_" and ".jpg" (9 characters together),
  // plus 65535 digits of padded 1.
  EXPECT_EQ(widest->front().to.size(), root.size() + std::string("/a_w_.jpg").size() + 65535);
  // An empty folder gives an empty plan whatever the start.
  TempDir empty;
  // With no photos no number is ever used, so even the largest start passes the overflow check.
  auto none = build_plan(empty.path().string(), "w", 4294967295u, 4);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
}

// `run_plan` returns the number of entries renamed. Each file's content is its original name, so
// the contents map shows where every file ended up.
TEST(RenameRun, SwapsAndShiftedNumberingsWork) {
  TempDir dir;
  const std::string d = dir.path().string();
  write_file(dir / "a.jpg", "A");
  write_file(dir / "b.jpg", "B");
  auto swapped = run_plan({{d + "/a.jpg", d + "/b.jpg"}, {d + "/b.jpg", d + "/a.jpg"}});
  ASSERT_TRUE(swapped) << swapped.error();
  EXPECT_EQ(*swapped, 2u);
  EXPECT_EQ(folder_contents(dir.path()), (Contents{{"a.jpg", "B"}, {"b.jpg", "A"}}));

  // Planned, then applied: every old name is another entry's new name.
  TempDir shoot;
  const std::string s = shoot.path().string();
  for (const char* name : {"x_w_1.jpg", "y_w_2.jpg", "z_w_3.jpg"}) write_file(shoot / name, name);
  // Start 2 with pad 0 replaces each "_w_N" ending. x_w_1 becomes x_w_2, which was y's old name,
  // and y_w_2 becomes y_w_3, which was z's. A direct one-by-one rename would collide; going
  // through temporary names does not.
  auto plan = build_plan(s, "w", 2, 0);
  ASSERT_TRUE(plan);
  auto applied = run_plan(*plan);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(*applied, 3u);
  EXPECT_EQ(folder_contents(shoot.path()), (Contents{{"x_w_2.jpg", "x_w_1.jpg"},
                                                     {"y_w_3.jpg", "y_w_2.jpg"},
                                                     {"z_w_4.jpg", "z_w_3.jpg"}}));
  // A rotation through names that are sources: each file moves one place on.
  TempDir ring;
  const std::string r = ring.path().string();
  for (const char* name : {"1.jpg", "2.jpg", "3.jpg"}) write_file(ring / name, name);
  ASSERT_TRUE(run_plan(
      {{r + "/1.jpg", r + "/2.jpg"}, {r + "/2.jpg", r + "/3.jpg"}, {r + "/3.jpg", r + "/1.jpg"}}));
  // 3.jpg's file now holds the name 1.jpg and so on: each name received the content of the entry
  // that targets it.
  EXPECT_EQ(folder_contents(ring.path()),
            (Contents{{"1.jpg", "3.jpg"}, {"2.jpg", "1.jpg"}, {"3.jpg", "2.jpg"}}));

  // An empty plan is a success with zero renames, not an error.
  auto empty = run_plan({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0u);
}

// A staging error names the source and the system message. A finalize error names the target that
// is already taken. In every case, each photo that still exists ends under its old name.
TEST(RenameRun, FailuresNameTheFileAndLeaveEveryPhotoUnderItsOldName) {
  {
    // A source deleted between preview and apply: the others keep their old names.
    TempDir dir;
    const std::string d = dir.path().string();
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) write_file(dir / name, name);
    auto plan = build_plan(d, "w", 1, 1);
    ASSERT_TRUE(plan);
    fs::remove(dir / "b.jpg");
    auto run = run_plan(*plan);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "stage " + d + "/b.jpg: No such file or directory");
    // a.jpg and c.jpg are back under their old names and no temporary names remain, so whatever
    // was staged before b.jpg failed was undone.
    EXPECT_EQ(folder_contents(dir.path()), (Contents{{"a.jpg", "a.jpg"}, {"c.jpg", "c.jpg"}}));
  }
  {
    // A file that arrived under a planned name after the preview is never replaced.
    TempDir dir;
    const std::string d = dir.path().string();
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) write_file(dir / name, name);
    auto plan = build_plan(d, "w", 1, 1);
    ASSERT_TRUE(plan);
    write_file(dir / "b_w_2.jpg", "newcomer");
    auto run = run_plan(*plan);
    ASSERT_FALSE(run);
    // The newcomer holds the planned name b_w_2.jpg, so finalizing into it fails. The run does not
    // replace it, and every planned file goes back.
    EXPECT_EQ(run.error(), "finalize " + d + "/b_w_2.jpg: " + d + "/b_w_2.jpg already exists");
    EXPECT_EQ(folder_contents(dir.path()), (Contents{{"a.jpg", "a.jpg"},
                                                     {"b.jpg", "b.jpg"},
                                                     {"b_w_2.jpg", "newcomer"},
                                                     {"c.jpg", "c.jpg"}}));
  }
  {
    // One target named twice.
    TempDir dir;
    const std::string d = dir.path().string();
    write_file(dir / "a.jpg", "a");
    write_file(dir / "b.jpg", "b");
    // Duplicate targets are not refused up front. The second entry fails when finalizing into the
    // name the first one just took, and then both are put back.
    auto run = run_plan({{d + "/a.jpg", d + "/t.jpg"}, {d + "/b.jpg", d + "/t.jpg"}});
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "finalize " + d + "/t.jpg: " + d + "/t.jpg already exists");
    EXPECT_EQ(folder_contents(dir.path()), (Contents{{"a.jpg", "a"}, {"b.jpg", "b"}}));
  }
  {
    // A leftover temporary name in the way of staging.
    TempDir dir;
    const std::string d = dir.path().string();
    write_file(dir / "a.jpg", "a");
    // The temporary name is the target plus ".krune_tmp_" and the entry's index, so entry 0 of a
    // plan to n.jpg collides with this file. It is left as it was.
    write_file(dir / "n.jpg.krune_tmp_0", "left over");
    auto run = run_plan({{d + "/a.jpg", d + "/n.jpg"}});
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "stage " + d + "/a.jpg: " + d + "/n.jpg.krune_tmp_0 already exists");
    EXPECT_EQ(folder_contents(dir.path()),
              (Contents{{"a.jpg", "a"}, {"n.jpg.krune_tmp_0", "left over"}}));
  }
  {
    // A target longer than a file name may be fails at staging.
    TempDir dir;
    const std::string d = dir.path().string();
    write_file(dir / "a.jpg", "a");
    // The builder accepts pad 300 because only pads above 65535 are refused. The 308-byte target
    // exceeds the common 255-byte name limit, so the system refuses it during staging.
    auto plan = build_plan(d, "w", 1, 300);
    ASSERT_TRUE(plan);
    auto run = run_plan(*plan);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "stage " + d + "/a.jpg: File name too long");
    EXPECT_EQ(folder_contents(dir.path()), (Contents{{"a.jpg", "a"}}));
  }
}

// Renames that fail in the middle of a run, after other files were staged or took their new
// names: every file is put back under its old name.
TEST(RenameRun, AFailureMidwayPutsEveryFileBack) {
  // It is 254 bytes, just under a 255-byte name limit. As entry 1's temporary name it gains
  // ".krune_tmp_1" and becomes 266 bytes.
  const std::string too_long = std::string(250, 'n') + ".jpg";  // fits; its temporary name not
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> plan;  // names in the folder
    std::string expected;                                   // with "@" for the folder
  };
  const Case cases[] = {
      {"staging fails after one entry was staged",
       {{"a.jpg", "s.jpg"}, {"b.jpg", too_long}, {"c.jpg", "t.jpg"}},
       "stage @/b.jpg: File name too long"},
      {"staging fails inside a swap",
       {{"a.jpg", "b.jpg"}, {"b.jpg", "a.jpg"}, {"c.jpg", too_long}},
       "stage @/c.jpg: File name too long"},
      {"finalizing fails after one entry took its new name",
       {{"c.jpg", "a.jpg"}, {"a.jpg", "z.jpg.krune_tmp_2"}, {"b.jpg", "z.jpg"}},
       "finalize @/z.jpg.krune_tmp_2: @/z.jpg.krune_tmp_2 already exists"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string d = dir.path().string();
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) write_file(dir / name, name);
    std::vector<RenamePlan> plan;
    for (const auto& [from, to] : c.plan) plan.push_back({d + "/" + from, d + "/" + to});
    auto run = run_plan(plan);
    std::string expected = c.expected;
    // Every "@" is replaced by the folder, searching from the start each time until none is left.
    for (auto at = expected.find('@'); at != std::string::npos; at = expected.find('@')) {
      expected.replace(at, 1, d);
    }
    // A success is shown as "renamed" so that a case that wrongly succeeds still prints a readable
    // mismatch.
    EXPECT_EQ(run ? "renamed" : run.error(), expected) << c.what;
    EXPECT_EQ(folder_contents(dir.path()),
              (Contents{{"a.jpg", "a.jpg"}, {"b.jpg", "b.jpg"}, {"c.jpg", "c.jpg"}}))
        << c.what;
  }
}

TEST(RenameRun, PlansThatLeaveTheirFolderAreRefusedBeforeAnyRename) {
  TempDir dir;
  const std::string d = dir.path().string();
  write_file(dir / "a.jpg", "a");
  write_file(dir / "sub/b.jpg", "b");
  // In each plan only the last entry leaves the folder. The earlier entries, such as a.jpg to
  // a2.jpg, show that the check runs over the whole plan before anything moves. The NUL case is
  // built with an explicit length so the "/../../y" after the NUL stays in the string.
  const std::vector<RenamePlan> bad[] = {
      {{d + "/a.jpg", d + "/sub/a.jpg"}},
      {{d + "/a.jpg", d + "/../a.jpg"}},
      {{d + "/a.jpg", d + "/a2.jpg"}, {d + "/sub/b.jpg", d + "/b.jpg"}},
      {{d + "/a.jpg", d + "/.."}},
      {{d + "/a.jpg", d + "/"}},
      {{d + "/a.jpg", "a.jpg"}},
      {{d + "/a.jpg", d + std::string("/x\0/../../y", 11)}},
  };
  for (const auto& plan : bad) {
    auto run = run_plan(plan);
    ASSERT_FALSE(run);
    const auto& wrong = plan.back();
    EXPECT_EQ(run.error(),
              "plan entry " + wrong.from + " → " + wrong.to + " does not stay in one folder");
    EXPECT_EQ(read_file(dir / "a.jpg"), "a");
    EXPECT_EQ(read_file(dir / "sub/b.jpg"), "b");
    // No a2.jpg and no temporary name appear, and sub is a folder, so it is not listed.
    EXPECT_EQ(folder_contents(dir.path()), (Contents{{"a.jpg", "a"}}));
  }
}

// Commands take JSON arguments and return JSON text. The plan lists full paths with "from" before
// "to", sorted as the planner sorts them.
TEST(RenameCommands, PreviewAndApplyThroughTheTable) {
  CommandFixture f;
  TempDir dir;
  const std::string d = dir.path().string();
  write_file(dir / "IMG_2.jpg", "2");
  write_file(dir / "IMG_10.jpg", "10");
  auto plan =
      f.call("plan_rename", Json{{"dir", d}, {"prefix", " wedding "}, {"start", 1}, {"pad", 4}});
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(*plan, R"([{"from":")" + d + R"(/IMG_10.jpg","to":")" + d +
                       R"(/IMG_10_wedding_0001.jpg"},{"from":")" + d + R"(/IMG_2.jpg","to":")" + d +
                       R"(/IMG_2_wedding_0002.jpg"}])");
  Json sent = Json::parse(*plan);
  // An unknown key in a plan entry is ignored rather than refused, and the reply is the count of
  // renamed files.
  sent[0]["extra"] = "ignored";
  auto applied = f.call("apply_rename", Json{{"plan", sent}});
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(*applied, "2");
  EXPECT_EQ(folder_contents(dir.path()),
            (Contents{{"IMG_10_wedding_0001.jpg", "10"}, {"IMG_2_wedding_0002.jpg", "2"}}));

  auto too_wide =
      f.call("plan_rename", Json{{"dir", d}, {"prefix", ""}, {"start", 0}, {"pad", 70000}});
  ASSERT_FALSE(too_wide);
  EXPECT_EQ(too_wide.error(), "digits must be at most 65535 (got 70000)");
}

}  // namespace
}  // namespace kestrune::rename
