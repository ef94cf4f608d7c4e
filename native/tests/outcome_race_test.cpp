// Filing against other processes: a program that saves a new file over the photo while it is
// filed, a card pulled before filing, and moves killed at any moment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "folders/ledger.h"
#include "folders/outcome.h"
#include "support/test_support.h"
#include "util/temp_names.h"

namespace kestrune::outcome {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// An editor saves a new version over the photo (a temporary file renamed over its name) the
// moment the filed copy appears, that is while the move is about to delete the original. The
// new version must survive whatever the move answers; the old one stays filed.
TEST(FilingRace, ANewFileSavedOverThePhotoIsNeverDeleted) {
  int lost = 0;
  for (int round = 0; round < 20; ++round) {
    TempDir tmp;
    const fs::path original = tmp / "IMG_1.JPG";
    testing::write_file(original, "old version");
    const fs::path bucket = tmp / "Kestrune-success";
    fs::create_directories(bucket);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t saver = ::fork();
    ASSERT_GE(saver, 0);
    if (saver == 0) {
      const int watch = ::inotify_init1(IN_CLOEXEC);
      bool ok = watch >= 0 && ::inotify_add_watch(watch, bucket.c_str(), IN_MOVED_TO) >= 0;
      testing::write_file(tmp / ".IMG_1.JPG.saving", "new version");
      ok = ok && ::write(ready[1], "r", 1) == 1;
      char events[4096];
      ok = ok && ::read(watch, events, sizeof events) > 0;
      ok = ok && ::rename((tmp / ".IMG_1.JPG.saving").c_str(), original.c_str()) == 0;
      ::_exit(ok ? 0 : 1);
    }
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    auto moved = move_ingested(original.string(), "success");
    int status = 0;
    ::waitpid(saver, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (!fs::exists(original)) {
      ++lost;
      continue;
    }
    EXPECT_EQ(testing::read_file(original), "new version");
    EXPECT_EQ(testing::read_file(bucket / "IMG_1.JPG"), "old version");
    if (!moved) {
      EXPECT_EQ(moved.error(),
                "copy " + original.string() + ": the file changed while it was copied");
    }
    EXPECT_EQ(testing::entry_names(tmp.path()),
              (std::vector<std::string>{"IMG_1.JPG", "Kestrune-success"}));
  }
  EXPECT_EQ(lost, 0) << "new versions deleted by the move, of 20";
}

// A card pulled before its photo is filed: no folder is made under the empty mount point, and a
// refused file gets no outcome folder either.
TEST(FilingRace, NoFolderIsMadeForAMoveThatCannotRun) {
  TempDir tmp;
  const fs::path mount = tmp / "media" / "CARD";
  fs::create_directories(mount);
  const std::string gone = (mount / "DCIM" / "100CANON" / "IMG_0001.JPG").string();
  EXPECT_EQ(move_ingested(gone, "success").error(), "copy " + gone + ": No such file or directory");
  EXPECT_EQ(testing::entry_names(mount), std::vector<std::string>{});

  ASSERT_EQ(::mkfifo((tmp / "IMG_0002.JPG").c_str(), 0644), 0);
  const std::string fifo = (tmp / "IMG_0002.JPG").string();
  EXPECT_EQ(move_ingested(fifo, "duplicate").error(), "copy " + fifo + ": not a regular file");
  EXPECT_FALSE(fs::exists(tmp / "Kestrune-duplicate"));
}

// The program killed again and again while it files a large photo: the photo is always either
// at its name or filed whole, and the next move into that outcome folder removes what the
// killed ones left.
TEST(FilingRace, KillsDuringFilingLeaveNoLitterAfterTheNextMove) {
  TempDir tmp;
  const fs::path shoot = tmp / "shoot";
  const std::string content(48 << 20, 'k');
  testing::write_file(shoot / "IMG_1.JPG", content);
  std::mt19937 random(11);
  int kills = 0;
  for (int round = 0; round < 12 && fs::exists(shoot / "IMG_1.JPG"); ++round) {
    const pid_t mover = ::fork();
    ASSERT_GE(mover, 0);
    if (mover == 0) {
      (void)move_ingested((shoot / "IMG_1.JPG").string(), "success");
      ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 60000));
    kills += ::kill(mover, SIGKILL) == 0 ? 1 : 0;
    ::waitpid(mover, nullptr, 0);
    const bool at_name = fs::exists(shoot / "IMG_1.JPG");
    const bool filed = fs::exists(shoot / "Kestrune-success" / "IMG_1.JPG");
    ASSERT_TRUE(at_name || filed) << "round " << round;
    if (filed) {
      EXPECT_EQ(testing::read_file(shoot / "Kestrune-success" / "IMG_1.JPG"), content);
    }
  }
  ASSERT_GT(kills, 0);
  testing::write_file(shoot / "IMG_2.JPG", "next photo");
  ASSERT_TRUE(move_ingested((shoot / "IMG_2.JPG").string(), "success"));
  for (const std::string& name : testing::entry_names(shoot / "Kestrune-success")) {
    EXPECT_FALSE(name.starts_with(".krune_")) << name << " left after " << kills << " kills";
  }
  for (const std::string& name : testing::entry_names(shoot)) {
    EXPECT_FALSE(name.starts_with(".krune_")) << name;
  }
}

// Killed between taking the filed original aside and removing it: the next scan puts it back
// under its own name (it might be a file saved over the photo) instead of leaving it hidden.
TEST(FilingRace, AnOriginalTakenAsideByAKilledMoveComesBackAtTheScan) {
  TempDir tmp;
  testing::write_file(tmp / "IMG_1.JPG", "photo");
  const pid_t mover = ::fork();
  ASSERT_GE(mover, 0);
  if (mover == 0) {
    const std::string aside = util::temp_name(util::TempForm::aside, "IMG_1.JPG");
    (void)::rename((tmp / "IMG_1.JPG").c_str(), (tmp / aside).c_str());
    ::raise(SIGKILL);
    ::_exit(1);
  }
  ::waitpid(mover, nullptr, 0);
  ASSERT_FALSE(fs::exists(tmp / "IMG_1.JPG"));
  const auto offered = ledger::scan_new(tmp.path().string(), {});
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].rel_path, "IMG_1.JPG");
  EXPECT_EQ(testing::read_file(tmp / "IMG_1.JPG"), "photo");
  EXPECT_EQ(testing::entry_names(tmp.path()), std::vector<std::string>{"IMG_1.JPG"});
}

}  // namespace
}  // namespace kestrune::outcome
