// The listing every notifier backend repairs with: which entries of a tree it names, the say a
// backend has over each folder, and which files count as changed since a time.
#include "platform/tree_listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Folder to its named files (name, changed), sorted: the file system's listing order is its own.
using Named = std::map<std::string, std::vector<std::pair<std::string, bool>>>;

Named named(std::vector<ListedFolder> found) {
  Named out;
  for (ListedFolder& folder : found) {
    std::ranges::sort(folder.files);
    out[folder.dir] = std::move(folder.files);
  }
  return out;
}

timespec now() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

const FolderVisitor kEnterAll = [](const std::string&) { return FolderVisit{}; };

TEST(TreeListing, NamesEverythingButFoldersAndEntersNoLinkedFolder) {
  TempDir tmp;
  const fs::path top = tmp / "top";
  write_file(top / "a.jpg", "a");
  write_file(top / "sub" / "b.jpg", "b");
  fs::create_directories(top / "sub" / "empty");
  write_file(tmp / "outside" / "c.jpg", "c");
  fs::create_directory_symlink(tmp / "outside", top / "linked");
  fs::create_symlink(top / "missing.jpg", top / "broken.jpg");

  EXPECT_EQ(named(list_tree(top, now(), kEnterAll)),
            (Named{{top.string(), {{"a.jpg", true}, {"broken.jpg", true}, {"linked", true}}},
                   {(top / "sub").string(), {{"b.jpg", true}}},
                   {(top / "sub" / "empty").string(), {}}}));
  // A top that is not there is an empty tree.
  EXPECT_EQ(named(list_tree(tmp / "gone", now(), kEnterAll)),
            (Named{{(tmp / "gone").string(), {}}}));
}

TEST(TreeListing, OnlyChangedMarksWhatChangedSinceTheTime) {
  TempDir tmp;
  const fs::path top = tmp / "top";
  write_file(top / "old.jpg", "o");
  fs::create_symlink(top / "old.jpg", top / "to-old.jpg");
  fs::create_symlink(top / "later.jpg", top / "to-later.jpg");
  // Change times come from a coarse clock: keep well clear of its tick on both sides.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const timespec since = now();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  write_file(top / "new.jpg", "n");
  write_file(top / "later.jpg", "l");  // a link made before leads to it

  const auto visit = [](bool only_changed) {
    return [only_changed](const std::string&) { return FolderVisit{.only_changed = only_changed}; };
  };
  EXPECT_EQ(named(list_tree(top, since, visit(true))), (Named{{top.string(),
                                                               {{"later.jpg", true},
                                                                {"new.jpg", true},
                                                                {"old.jpg", false},
                                                                {"to-later.jpg", true},
                                                                {"to-old.jpg", false}}}}));
  // Without asking, every file counts as changed.
  EXPECT_EQ(named(list_tree(top, since, visit(false))), (Named{{top.string(),
                                                                {{"later.jpg", true},
                                                                 {"new.jpg", true},
                                                                 {"old.jpg", true},
                                                                 {"to-later.jpg", true},
                                                                 {"to-old.jpg", true}}}}));
}

TEST(TreeListing, TheVisitorPassesOverAFoldersFilesOrStopsTheListing) {
  TempDir tmp;
  const fs::path top = tmp / "top";
  write_file(top / "a.jpg", "a");
  write_file(top / "known" / "b.jpg", "b");
  write_file(top / "known" / "inner" / "c.jpg", "c");

  std::vector<std::string> asked;
  const auto found = list_tree(top, now(), [&](const std::string& dir) {
    asked.push_back(dir);
    if (dir == (top / "known").string()) return FolderVisit{.action = FolderVisit::pass};
    return FolderVisit{.tag = static_cast<int>(asked.size())};
  });
  EXPECT_EQ(asked, (std::vector<std::string>{top.string(), (top / "known").string(),
                                             (top / "known" / "inner").string()}));
  ASSERT_EQ(found.size(), 2U);
  EXPECT_EQ(found[0].tag, 1);
  EXPECT_EQ(found[1].dir, (top / "known" / "inner").string());
  EXPECT_EQ(found[1].tag, 3);
  EXPECT_EQ(found[1].files, (std::vector<std::pair<std::string, bool>>{{"c.jpg", true}}));

  // Stopping at a folder lists neither it nor anything after it.
  asked.clear();
  const auto stopped = list_tree(top, now(), [&](const std::string& dir) {
    asked.push_back(dir);
    return FolderVisit{.action = dir == top.string() ? FolderVisit::enter : FolderVisit::stop};
  });
  EXPECT_EQ(asked.size(), 2U);
  EXPECT_EQ(named(stopped), (Named{{top.string(), {{"a.jpg", true}}}}));
}

}  // namespace
}  // namespace kestrune::platform
