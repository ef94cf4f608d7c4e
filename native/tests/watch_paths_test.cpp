// The paths of each inotify watch: one folder shown at several paths of the tree by bind mounts
// shares one watch, reported at its own place and given up only with its last path.
#include "platform/linux/watch_paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrune::platform {
namespace {

struct Path {
  int wd;
  std::string path;
  int mounts;  // mount points inside the tree on the way
};

struct HomeCase {
  const char* how;
  std::vector<Path> added;  // in this order
  int wd;
  std::string home;
};

TEST(WatchPaths, TheHomeOfASharedWatchIsTheFoldersOwnPlace) {
  const HomeCase cases[] = {
      {"a sub-folder bound onto another, met first", {{1, "/s/B", 1}, {1, "/s/A", 0}}, 1, "/s/A"},
      {"a sub-folder bound onto another, met last", {{1, "/s/A", 0}, {1, "/s/B", 1}}, 1, "/s/A"},
      {"the root bound onto its sub-folder", {{1, "/s/sub", 1}, {1, "/s", 0}}, 1, "/s"},
      {"a folder below the bound root", {{2, "/s/sub/A", 1}, {2, "/s/A", 0}}, 2, "/s/A"},
      {"one outside folder bound twice: the shorter path",
       {{3, "/s/long", 1}, {3, "/s/x", 1}},
       3,
       "/s/x"},
      {"equal length: the first in byte order", {{3, "/s/y", 1}, {3, "/s/x", 1}}, 3, "/s/x"},
      {"another folder now stands at a path", {{4, "/s/C", 0}, {5, "/s/C", 0}}, 5, "/s/C"},
  };
  for (const HomeCase& c : cases) {
    SCOPED_TRACE(c.how);
    WatchPaths table;
    for (const Path& p : c.added) (void)table.add(p.wd, p.path, p.mounts);
    EXPECT_EQ(table.home(c.wd), c.home);
  }
}

TEST(WatchPaths, AWatchGoesWithItsLastPathOnly) {
  WatchPaths table;
  (void)table.add(1, "/s", 0);
  (void)table.add(2, "/s/A", 0);
  (void)table.add(3, "/s/A-x", 0);  // sorts between "/s/A" and "/s/A/..."
  (void)table.add(1, "/s/sub", 1);
  (void)table.add(2, "/s/sub/A", 1);
  (void)table.add(4, "/s/sub/A/deep", 1);

  // The bind mount at /s/sub undone: only the folder nothing else shows is left without a path.
  EXPECT_EQ(table.take_tree("/s/sub"), (WatchedFolders{{4, "/s/sub/A/deep"}}));
  EXPECT_EQ(table.home(1), "/s");
  EXPECT_EQ(table.paths(2), (std::vector<std::string>{"/s/A"}));

  // A folder's own place gone, its view stays: the view becomes its home.
  (void)table.add(2, "/s/B", 1);
  EXPECT_TRUE(table.take_tree("/s/A").empty());
  EXPECT_EQ(table.home(2), "/s/B");
  EXPECT_EQ(table.home(3), "/s/A-x");

  // A path taken by another folder: the watch it leaves without a path is handed back.
  EXPECT_EQ(table.add(5, "/s/A-x", 0), std::optional<int>(3));
  EXPECT_FALSE(table.knows(3));
  EXPECT_EQ(table.forget(2), (std::vector<std::string>{"/s/B"}));
  EXPECT_FALSE(table.holds("/s/B"));
}

}  // namespace
}  // namespace kestrune::platform
