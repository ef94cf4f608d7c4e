// The settle rules of a watch on real files with a clock of the test's own, and the watch
// thread's turns driven through its channel.
#include "folders/watch_loop.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "folders/ingest.h"
#include "support/test_support.h"
#include "util/utf8.h"

namespace kestrune::watcher {
namespace {

using namespace std::chrono_literals;
using platform::ChangeKind;
using platform::Notification;
using testing::TempDir;
using testing::write_file;

const SteadyTime t0 = SteadyTime{} + 1000h;

Notification named(std::vector<std::filesystem::path> paths) {
  return Notification{ChangeKind::written, std::move(paths)};
}

std::vector<std::string> rel_paths(const std::vector<FileReady>& ready) {
  std::vector<std::string> out;
  for (const auto& r : ready) out.push_back(r.rel_path);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StabilityTime, NeverBelowTheFloor) {
  const std::pair<std::uint64_t, std::chrono::milliseconds> cases[] = {
      {0, 500ms}, {100, 500ms}, {499, 500ms}, {500, 500ms}, {501, 501ms}, {2000, 2000ms}};
  for (const auto& [asked, used] : cases) EXPECT_EQ(stability_time(asked), used) << asked;
  EXPECT_GT(stability_time(UINT64_MAX), 24h * 365);
}

TEST(SettlingFiles, AnnouncedOnceWhenTheSizeHeldForTheStabilityTime) {
  TempDir dir;
  write_file(dir / "shoot/Day 1/IMG_1.JPG", "12345");
  SettlingFiles files("abc", dir / "shoot", 2000ms);
  files.notice(named({dir / "shoot/Day 1/IMG_1.JPG"}), t0);

  EXPECT_TRUE(files.quiet_turn(t0 + 1999ms).empty());
  auto ready = files.quiet_turn(t0 + 2000ms);  // equal counts as passed
  ASSERT_EQ(ready.size(), 1u);
  const auto path = (dir / "shoot/Day 1/IMG_1.JPG").string();
  EXPECT_EQ(util::OrderedJson(ready[0]).dump(),
            util::OrderedJson({{"link_id", "abc"},
                               {"path", path},
                               {"rel_path", "Day 1/IMG_1.JPG"},
                               {"size", 5},
                               {"mtime_ms", ingest::file_mtime_ms(path)}})
                .dump());
  EXPECT_NE(ready[0].mtime_ms, 0u);

  // Named again unchanged (its attributes touched, say): announced already.
  files.notice(named({dir / "shoot/Day 1/IMG_1.JPG"}), t0 + 3s);
  EXPECT_FALSE(files.is_settling(dir / "shoot/Day 1/IMG_1.JPG"));
  EXPECT_TRUE(files.quiet_turn(t0 + 10s).empty());
}

// A writer that pauses longer than the stability time gets its photo announced half made; once
// it has written the rest, the whole photo is announced, and then no more while it is unchanged.
// Another photo under the same name with the same size but another time is new as well.
TEST(SettlingFiles, FileChangedAfterItsAnnouncementIsAnnouncedAgain) {
  TempDir dir;
  const auto photo = dir / "IMG_0001.JPG";
  write_file(photo, "half");
  SettlingFiles files("l", dir.path(), 2000ms);
  files.notice(named({photo}), t0);
  auto first = files.quiet_turn(t0 + 2s);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].size, 4u);

  write_file(photo, "half and the rest");
  files.notice(named({photo}), t0 + 3s);
  EXPECT_TRUE(files.quiet_turn(t0 + 4s).empty());
  auto whole = files.quiet_turn(t0 + 5s);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].size, 17u);
  EXPECT_EQ(whole[0].mtime_ms, ingest::file_mtime_ms(photo.string()));
  files.notice(named({photo}), t0 + 6s);
  EXPECT_TRUE(files.quiet_turn(t0 + 10s).empty());

  const struct timespec other[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  write_file(photo, "another photo 123");
  ASSERT_EQ(::utimensat(AT_FDCWD, photo.c_str(), other, 0), 0);
  files.notice(named({photo}), t0 + 11s);
  auto swapped = files.quiet_turn(t0 + 13s);
  ASSERT_EQ(swapped.size(), 1u);
  EXPECT_EQ(swapped[0].mtime_ms, 1'600'000'000'000u);
}

// Files that settle at one turn come out in the byte order of their relative paths, whatever
// order the notifications named them in.
TEST(SettlingFiles, FilesThatSettleTogetherComeOutInPathOrder) {
  TempDir dir;
  std::vector<std::filesystem::path> paths;
  std::vector<std::string> expected;
  for (int i = 0; i < 200; ++i) {
    const std::string rel = fmt::format("P_{:04}.JPG", (i * 7919) % 200);
    write_file(dir / rel, "x");
    paths.push_back(dir / rel);
    expected.push_back(rel);
  }
  for (const char* rel : {"Day 1/IMG_9.JPG", "B.JPG", "a.jpg", "Day 1/IMG_10.JPG"}) {
    write_file(dir / rel, "x");
    paths.push_back(dir / rel);
    expected.emplace_back(rel);
  }
  std::sort(expected.begin(), expected.end());
  SettlingFiles files("l", dir.path(), 500ms);
  files.notice(named(paths), t0);
  std::vector<std::string> order;
  for (const auto& ready : files.quiet_turn(t0 + 1s)) order.push_back(ready.rel_path);
  EXPECT_EQ(order, expected);
}

TEST(SettlingFiles, EachNotificationAndEachSizeChangeRestartsTheClock) {
  TempDir dir;
  const auto photo = dir / "a.jpg";
  write_file(photo, "");
  SettlingFiles files("l", dir.path(), 500ms);
  files.notice(named({photo}), t0);
  files.notice(named({photo}), t0 + 400ms);
  EXPECT_TRUE(files.quiet_turn(t0 + 800ms).empty());

  write_file(photo, "grown");  // seen by the size check of a quiet turn, not by a notification
  EXPECT_TRUE(files.quiet_turn(t0 + 900ms).empty());
  EXPECT_TRUE(files.quiet_turn(t0 + 1399ms).empty());
  auto ready = files.quiet_turn(t0 + 1400ms);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].size, 5u);
}

TEST(SettlingFiles, EmptyPhotoIsAnnouncedWithSizeZero) {
  TempDir dir;
  write_file(dir / "empty.png", "");
  SettlingFiles files("l", dir.path(), 500ms);
  files.notice(named({dir / "empty.png"}), t0);
  auto ready = files.quiet_turn(t0 + 500ms);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].size, 0u);
}

TEST(SettlingFiles, OnlyPhotoFilesOutsideReservedFoldersSettle) {
  TempDir dir;
  const std::vector<std::pair<std::string, bool>> cases = {
      {"IMG_1.JPG", true},
      {"sub/DSC_1.NEF", true},
      {"._IMG_2.jpg", true},
      {"Selected Shots/ok.jpg", true},
      {"notes.txt", false},
      {"photo.jpg.txt", false},
      {"Kestrune-compressed/IMG_1.jpg", false},
      {"Client Favourites/IMG_1.jpg", false},
      {"Kestrune-success/IMG_1.jpg", false},
      {"Kestrune-duplicate/a/IMG_1.jpg", false},
      {"Kestrune-error/IMG_1.jpg", false},
      {"Selected/IMG_1.jpg", false},
  };
  std::vector<std::filesystem::path> paths;
  for (const auto& [rel, _] : cases) {
    write_file(dir / rel, "x");
    paths.push_back(dir / rel);
  }
  std::filesystem::create_directory(dir / "album.jpg");
  paths.push_back(dir / "album.jpg");
  paths.push_back(dir / "missing.jpg");
  // A pipe named like a photo: only regular files are photos.
  ASSERT_EQ(::mkfifo((dir / "IMG_0001.jpg").c_str(), 0600), 0);
  paths.push_back(dir / "IMG_0001.jpg");

  SettlingFiles files("l", dir.path(), 500ms);
  files.notice(named(paths), t0);
  std::vector<std::string> expected;
  for (const auto& [rel, ingested] : cases) {
    EXPECT_EQ(files.is_settling(dir / rel), ingested) << rel;
    if (ingested) expected.push_back(rel);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(rel_paths(files.quiet_turn(t0 + 1s)), expected);
}

// The watched folder came back (a card put in again): its tree is offered as it stands, less
// what this watch announced with the same size and time and what the ledger records as done.
TEST(SettlingFiles, RestoredTreeSettlesWhatIsNeitherAnnouncedAsItIsNorRecordedAsDone) {
  TempDir dir;
  const auto set_time = [&](const std::string& rel, long sec) {
    const struct timespec t[2] = {{sec, 500'000'000}, {sec, 500'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / rel).c_str(), t, 0), 0);
  };
  write_file(dir / "announced.jpg", "a");
  write_file(dir / "reused.jpg", "r");
  set_time("reused.jpg", 1'600'000'000);
  SettlingFiles files("l", dir.path(), 500ms, [] {
    return ledger::Ledger{{"uploaded.jpg", {1, 1'700'000'000'500, "uploaded"}},
                          {"dup/d.jpg", {1, 1'700'000'000'500, "duplicate"}},
                          {"failed.jpg", {1, 1'700'000'000'500, "error"}},
                          {"changed.jpg", {1, 1'700'000'000'500, "uploaded"}}};
  });
  files.notice(named({dir / "announced.jpg", dir / "reused.jpg"}), t0);
  ASSERT_EQ(files.quiet_turn(t0 + 1s).size(), 2u);

  // Away and back: a card formatted meanwhile holds another photo under a name announced before.
  write_file(dir / "reused.jpg", "new bytes");
  for (const char* rel : {"uploaded.jpg", "dup/d.jpg", "failed.jpg", "changed.jpg", "new.jpg"}) {
    write_file(dir / rel, "x");
    set_time(rel, 1'700'000'000);
  }
  set_time("changed.jpg", 1'700'000'001);
  ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);
  std::vector<std::filesystem::path> tree;
  for (const char* rel : {"announced.jpg", "reused.jpg", "uploaded.jpg", "dup/d.jpg", "failed.jpg",
                          "changed.jpg", "new.jpg", "pipe.jpg", "notes.txt"}) {
    tree.push_back(dir / rel);
  }
  files.notice(Notification{ChangeKind::restored, tree}, t0 + 2s);
  EXPECT_EQ(rel_paths(files.quiet_turn(t0 + 3s)),
            (std::vector<std::string>{"changed.jpg", "failed.jpg", "new.jpg", "reused.jpg"}));

  // An ordinary notification of an announced file still announces nothing.
  files.notice(named({dir / "new.jpg"}), t0 + 4s);
  EXPECT_FALSE(files.is_settling(dir / "new.jpg"));
}

TEST(SettlingFiles, FileDeletedWhileSettlingWaitsUntilItComesBack) {
  TempDir dir;
  const auto photo = dir / "a.jpg";
  write_file(photo, "abc");
  SettlingFiles files("l", dir.path(), 500ms);
  files.notice(named({photo}), t0);
  std::filesystem::remove(photo);
  EXPECT_TRUE(files.quiet_turn(t0 + 5s).empty());
  EXPECT_TRUE(files.is_settling(photo));

  write_file(photo, "abc");
  files.notice(named({photo}), t0 + 6s);
  EXPECT_TRUE(files.quiet_turn(t0 + 6s + 499ms).empty());
  EXPECT_EQ(files.quiet_turn(t0 + 6s + 500ms).size(), 1u);
}

TEST(SettlingFiles, PathsOutsideTheRootKeepTheirWholePathAndBadBytesBecomeReplacements) {
  TempDir dir;
  const std::string odd = (dir / "caf\xE9.jpg").string();
  write_file(odd, "x");
  write_file(dir / "elsewhere/b.jpg", "y");
  SettlingFiles files("l", dir / "link-to-shoot", 500ms);
  files.notice(named({odd, dir / "elsewhere/b.jpg"}), t0);
  auto ready = files.quiet_turn(t0 + 1s);
  ASSERT_EQ(ready.size(), 2u);
  for (const auto& r : ready) {
    EXPECT_EQ(r.rel_path, r.path);
    EXPECT_TRUE(util::is_valid_utf8(r.path));
  }
  EXPECT_EQ(rel_paths(ready)[1], (dir / "elsewhere/b.jpg").string());
  EXPECT_NE(rel_paths(ready)[0].find("caf\xEF\xBF\xBD.jpg"), std::string::npos);
}

// The watch thread against a channel fed by the test and a clock the test moves.
class WatchLoopTest : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds stability) {
    WatchParams params;
    params.link_id = "link";
    params.root = dir.path();
    params.stability = stability;
    params.stop = stop;
    params.channel = channel;
    params.announce = [this](const FileReady& ready) {
      app.emit(kFileReadyEvent, util::OrderedJson(ready));
    };
    params.now = [this] { return t0 + std::chrono::milliseconds(fake_ms.load()); };
    thread = std::thread([p = std::move(params)]() mutable { watch_loop(std::move(p)); });
  }
  void TearDown() override {
    stop->store(true);
    channel->close();
    if (thread.joinable()) thread.join();
  }
  std::size_t announced() { return app.events().size(); }

  TempDir dir;
  TempDir config;
  testing::RecordingApp app{config.path()};
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<NotificationChannel> channel = std::make_shared<NotificationChannel>();
  std::atomic<std::int64_t> fake_ms{0};
  std::thread thread;
};

TEST_F(WatchLoopTest, SettleTestRunsOnlyOnQuietTurns) {
  write_file(dir / "a.jpg", "x");
  write_file(dir / "busy.txt", "x");
  start(500ms);
  channel->send(named({dir / "a.jpg"}));
  // Notifications more often than every turn: no quiet turn, so nothing is announced even
  // though the clock says a whole minute has passed.
  for (int i = 0; i < 20; ++i) {
    fake_ms += 3000;
    channel->send(named({dir / "busy.txt"}));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(announced(), 0u);
  for (int i = 0; i < 100 && announced() == 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(announced(), 1u);
  EXPECT_EQ(app.events()[0].first, "watcher://file-ready");
  EXPECT_EQ(app.events()[0].second["rel_path"], "a.jpg");
}

TEST_F(WatchLoopTest, StopFlagEndsTheThreadAfterANotificationOrAnError) {
  start(500ms);
  std::this_thread::sleep_for(50ms);  // waiting inside its first turn
  stop->store(true);
  channel->send(platform::NotifierError{"lost"});
  thread.join();
  EXPECT_EQ(announced(), 0u);
}

TEST_F(WatchLoopTest, ClosedChannelEndsAfterAnnouncingWhatIsReady) {
  write_file(dir / "a.jpg", "x");
  start(500ms);
  channel->send(named({dir / "a.jpg"}));
  std::this_thread::sleep_for(100ms);
  fake_ms += 500;
  channel->close();
  thread.join();
  EXPECT_EQ(announced(), 1u);
  // Sends after the thread ended are dropped, not kept.
  channel->send(named({dir / "a.jpg"}));
}

}  // namespace
}  // namespace kestrune::watcher
