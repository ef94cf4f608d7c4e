// Running watches end to end, through the command table, on real folders with real inotify
// and the real clock: what gets announced and when, replacing and stopping watches, the
// registry's failures, the watch limit, and the harness's event stream.
#include "folders/watcher.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "folders/ingest.h"
#include "support/test_support.h"

// Declares the process environment so the harness test below can copy every entry into the spawned
// server's environment and append only its own config variable.
extern char** environ;

namespace kestrune::watcher {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::TempDir;
using testing::write_file;
using util::Json;

// Polls `done` every 20 ms until it holds, returning false once `limit` has passed so callers can
// assert on it; the default 15 s allows about 750 polls.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    // The deadline is checked only after a failed check, so a condition that already holds returns
    // true at once, with no sleep, whatever the limit.
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A command context whose watches are all stopped, and their threads ended, before the
// application handle they emit to goes away.
struct WatchFixture : ::testing::Test {
  // `f` gives the command table, the watch registry and the application's recorded events; `dir`
  // is the temporary folder the tests watch and write into.
  testing::CommandFixture f;
  TempDir dir;

  // Every watch is asked to stop before the threads are waited for, and the wait's result is
  // checked so that a thread still running after 10 s fails the test.
  void TearDown() override {
    (void)stop_all_watches(f.watchers);
    EXPECT_TRUE(wait_for_watch_threads(f.watchers, 10s));
  }

  // Starts a watch through the command table, as the page does, with the keys linkId, root and
  // stableMs; a successful start answers the text "null". The ASSERT here returns only from this
  // helper, so the calling test goes on.
  void start(const std::string& link, const std::filesystem::path& root, std::uint64_t ms) {
    auto answer = f.call("start_watch", Json{{"linkId", link}, {"root", root}, {"stableMs", ms}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, "null");
  }

  // Keeps only the file-ready payloads, in the order `events()` gives them; the name-order test
  // and `last()` rely on that order.
  std::vector<util::OrderedJson> ready() {
    std::vector<util::OrderedJson> out;
    for (auto& [name, payload] : f.app.events())
      if (name == "watcher://file-ready") out.push_back(payload);
    return out;
  }
  // Sorted, so tests compare the set of announced paths with duplicates kept but announcement
  // order ignored.
  std::vector<std::string> ready_rel_paths() {
    std::vector<std::string> out;
    for (auto& r : ready()) out.push_back(r["rel_path"]);
    std::sort(out.begin(), out.end());
    return out;
  }
  // How many times one relative path was announced, e.g. 2 once a replaced watch has announced a
  // file a second time.
  std::size_t count(const std::string& rel) {
    const auto all = ready_rel_paths();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), rel));
  }
  // The running link ids, sorted so that a test with several links can compare against a fixed
  // list.
  std::vector<std::string> active() {
    auto answer = f.call("active_watches", Json::object());
    EXPECT_TRUE(answer.has_value());
    auto ids = Json::parse(*answer).get<std::vector<std::string>>();
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

// Writes a file in pieces, as a copy does; returns when it is closed.
void copy_in(const std::filesystem::path& path, int pieces, std::chrono::milliseconds gap) {
  // Each piece is 1000 bytes, flushed at once so the file visibly grows: 3 pieces with a 100 ms
  // gap make a 3000-byte file over about 200 ms. No sleep follows the last piece, and the file
  // closes when `out` leaves scope.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  for (int i = 0; i < pieces; ++i) {
    out << std::string(1000, 'p') << std::flush;
    if (i + 1 < pieces) std::this_thread::sleep_for(gap);
  }
}

// Stability time 2000 ms; the expected size 3000 is three pieces of 1000 bytes.
TEST_F(WatchFixture, PhotoCopiedInIsAnnouncedOnceAfterItSettles) {
  std::filesystem::create_directory(dir / "shoot");
  start("link1", dir / "shoot", 2000);
  copy_in(dir / "shoot/Day 1/IMG_0001.JPG", 3, 100ms);
  // Taken after `copy_in` has closed the file, so the 2000 ms bound below is measured from the
  // last write.
  const auto written = Clock::now();

  ASSERT_TRUE(eventually([&] { return !ready().empty(); }));
  EXPECT_GE(Clock::now() - written, 2000ms);
  // Waiting 1.5 s more gives a second announcement time to appear before the count is checked.
  std::this_thread::sleep_for(1500ms);  // and no second announcement follows
  const auto events = ready();
  ASSERT_EQ(events.size(), 1u);
  const std::string path = (dir / "shoot/Day 1/IMG_0001.JPG").string();
  util::OrderedJson expected = {{"link_id", "link1"},
                                {"path", path},
                                {"rel_path", "Day 1/IMG_0001.JPG"},
                                {"size", 3000},
                                {"mtime_ms", ingest::file_mtime_ms(path)}};
  // Comparing the dumped text checks the key order as well as the values, since OrderedJson keeps
  // keys in insertion order.
  EXPECT_EQ(events[0].dump(), expected.dump());
}

// Five pieces 600 ms apart take 2.4 s; each gap is shorter than the 1000 ms stability time, so no
// size holds long enough for an early announcement, and the single one must carry all 5000 bytes.
TEST_F(WatchFixture, GrowingPhotoIsAnnouncedOnlyAfterItsSizeHolds) {
  start("l", dir.path(), 1000);
  // Pauses longer than a turn, shorter than the stability time.
  copy_in(dir / "slow.tif", 5, 600ms);
  const auto written = Clock::now();
  ASSERT_TRUE(eventually([&] { return !ready().empty(); }));
  EXPECT_GE(Clock::now() - written, 1000ms);
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(ready().size(), 1u);
  EXPECT_EQ(ready()[0]["size"], 5000);
}

// Writers that pause for longer than the stability time in the middle of a photo (a slow card,
// a network copy): the photo may be announced half made, but the whole photo is announced once
// the writer has finished, and after that nothing more while it stays unchanged.
TEST_F(WatchFixture, PhotoOfAWriterThatPausesIsAnnouncedWholeInTheEnd) {
  // The source holds 60,000 bytes; each writer sends the first 20,000, sleeps 3.5 s, longer than
  // the 2000 ms stability time, then `tail -c +20001` sends the remaining 40,000.
  std::filesystem::create_directory(dir / "shoot");
  write_file(dir / "source.jpg", std::string(60'000, 's'));
  start("l", dir / "shoot", 2000);
  constexpr int kWriters = 4;
  // Each writer sends the first part, stops for 3.5 s, then sends the rest through the same
  // open file, as one copy does.
  const auto writers = testing::run_process(
      {"/bin/sh", "-c",
       "for i in $(seq 1 $2); do"
       " { head -c 20000 \"$0\"; sleep 3.5; tail -c +20001 \"$0\"; } > \"$1/IMG_000$i.JPG\" &"
       " done; wait",
       (dir / "source.jpg").string(), (dir / "shoot").string(), std::to_string(kWriters)});
  // The shell ends only after its closing `wait` has seen every background writer finish, so all
  // four files are whole once this returns.
  ASSERT_EQ(writers.exit_code, 0) << writers.err;
  // Counts files whose whole announcement arrived, recorded as a test property alongside the
  // expectations.
  int whole = 0;
  for (int i = 1; i <= kWriters; ++i) {
    const std::string rel = fmt::format("IMG_000{}.JPG", i);
    const std::string path = (dir / "shoot" / rel).string();
    // The latest announcement for `rel`, or a null value when there is none; later matches
    // overwrite earlier ones because `ready()` keeps emission order.
    auto last = [&]() -> util::OrderedJson {
      util::OrderedJson found;
      for (auto& r : ready())
        if (r["rel_path"] == rel) found = r;
      return found;
    };
    const bool got = eventually([&] {
      const auto r = last();
      // A half-made announcement of 20,000 bytes does not count; only the full 60,000 does.
      return !r.is_null() && r["size"] == 60'000;
    });
    whole += got ? 1 : 0;
    EXPECT_TRUE(got) << rel << " last announced as " << last().dump();
    // The last announcement must carry the finished file's modification time, not the one seen
    // during the pause.
    EXPECT_EQ(last()["mtime_ms"], ingest::file_mtime_ms(path)) << rel;
  }
  RecordProperty("photos_whole", whole);
  std::this_thread::sleep_for(1500ms);
  // At most two announcements per file: one possibly made during the pause, and the whole one.
  for (int i = 1; i <= kWriters; ++i) EXPECT_LE(count(fmt::format("IMG_000{}.JPG", i)), 2u);
}

// Photos copied in name order by a real copy are announced in that order.
TEST_F(WatchFixture, PhotosCopiedTogetherAreAnnouncedInNameOrder) {
  // Sizes run 2001 to 2500 so each copy differs, and the four-digit padding makes byte order equal
  // number order, e.g. "P_0009.JPG" before "P_0010.JPG".
  constexpr int kPhotos = 500;
  // cp receives the sources in name order and the target folder last, and copies them in that
  // order.
  std::vector<std::string> argv = {"/usr/bin/cp"};
  std::vector<std::string> expected;
  for (int i = 1; i <= kPhotos; ++i) {
    const std::string name = fmt::format("P_{:04}.JPG", i);
    write_file(dir / "card" / name, std::string(2000 + i, 'p'));
    argv.push_back((dir / "card" / name).string());
    expected.push_back(name);
  }
  std::filesystem::create_directory(dir / "shoot");
  argv.push_back((dir / "shoot").string());
  start("l", dir / "shoot", 500);
  const auto copied = testing::run_process(argv);
  ASSERT_EQ(copied.exit_code, 0) << copied.err;
  ASSERT_TRUE(eventually([&] { return ready().size() >= expected.size(); }));
  std::vector<std::string> order;
  for (auto& r : ready()) order.push_back(r["rel_path"]);
  // Counts adjacent announcements that go backwards; recorded as a property, while the equality
  // below also fails on a missing or repeated photo.
  int descents = 0;
  for (std::size_t i = 1; i < order.size(); ++i) descents += order[i] < order[i - 1] ? 1 : 0;
  RecordProperty("descents", descents);
  EXPECT_EQ(descents, 0);
  EXPECT_EQ(order, expected);
}

// "album.jpg" is a folder with a photo extension, and "sub/Selected" puts a reserved name below
// the top. The sentinel is written last: once it is announced, the 1.5 s wait that follows lets
// any wrong announcement show too.
TEST_F(WatchFixture, ReservedFoldersOtherExtensionsAndFoldersAreNeverAnnounced) {
  start("l", dir.path(), 500);
  for (const char* rel :
       {"Kestrune-compressed/IMG_1.jpg", "Client Favourites/IMG_1.jpg",
        "Kestrune-success/IMG_1.jpg", "Kestrune-duplicate/IMG_1.jpg", "Kestrune-error/IMG_1.jpg",
        "sub/Selected/IMG_1.jpg", "notes.txt", "IMG_1.JPG.xmp", "noextension"}) {
    write_file(dir / rel, "x");
  }
  std::filesystem::create_directory(dir / "album.jpg");
  write_file(dir / "sentinel.jpg", "x");
  ASSERT_TRUE(eventually([&] { return !ready().empty(); }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(ready_rel_paths(), std::vector<std::string>{"sentinel.jpg"});
}

// Files with i divisible by 3 go to A/B (14 of them, i = 0, 3, ..., 39), the other 26 to A, sized
// 100 to 139 bytes. The whole tree arrives by one rename, so its contents have to be found inside
// the moved folder.
TEST_F(WatchFixture, FolderOfPhotosMovedInAtOnceIsAnnouncedWhole) {
  TempDir outside;
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    const std::string rel = (i % 3 ? "A/" : "A/B/") + std::to_string(i) + ".NEF";
    write_file(outside / "card" / rel, std::string(100 + i, 'r'));
    expected.push_back("card/" + rel);
  }
  std::sort(expected.begin(), expected.end());
  std::filesystem::create_directory(dir / "w");
  start("l", dir / "w", 500);
  std::filesystem::rename(outside / "card", dir / "w/card");
  ASSERT_TRUE(eventually([&] { return ready().size() >= expected.size(); }));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(ready_rel_paths(), expected);
}

// The second start for link "l" replaces the first, so only b is watched and a/old.jpg is never
// announced.
TEST_F(WatchFixture, StartingAgainReplacesTheWatchAndForgetsWhatItAnnounced) {
  std::filesystem::create_directory(dir / "a");
  std::filesystem::create_directory(dir / "b");
  start("l", dir / "a", 500);
  start("l", dir / "b", 500);
  EXPECT_EQ(active(), std::vector<std::string>{"l"});
  write_file(dir / "a/old.jpg", "x");
  write_file(dir / "b/new.jpg", "x");
  ASSERT_TRUE(eventually([&] { return count("new.jpg") == 1; }));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(ready_rel_paths(), std::vector<std::string>{"new.jpg"});

  // The same file named again unchanged: ignored by this watch, announced by the next one.
  ASSERT_EQ(::chmod((dir / "b/new.jpg").c_str(), 0600), 0);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(count("new.jpg"), 1u);
  // A fresh start for the same link forgets what was announced, so the next mode change announces
  // the unchanged file again and the count becomes 2.
  start("l", dir / "b", 500);
  ASSERT_EQ(::chmod((dir / "b/new.jpg").c_str(), 0644), 0);
  EXPECT_TRUE(eventually([&] { return count("new.jpg") == 2; }));
}

// Eight threads call start_watch directly, at once, for the same link; every call must succeed,
// and one watch must remain.
TEST_F(WatchFixture, OverlappingStartsForOneLinkLeaveOneWatch) {
  std::vector<std::thread> starters;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    starters.emplace_back([&] {
      if (!start_watch(f.app, f.watchers, "same", dir.path().string(), 500)) ++failures;
    });
  }
  for (auto& t : starters) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(active(), std::vector<std::string>{"same"});
  write_file(dir / "one.jpg", "x");
  ASSERT_TRUE(eventually([&] { return !ready().empty(); }));
  std::this_thread::sleep_for(1500ms);
  // A single announcement shows that no second watch for "same" is still emitting.
  EXPECT_EQ(ready().size(), 1u);
}

TEST_F(WatchFixture, StoppedWatchEndsWithinAboutATurnAndAnnouncesNothingMore) {
  std::filesystem::create_directory(dir / "a");
  std::filesystem::create_directory(dir / "b");
  start("a", dir / "a", 500);
  start("b", dir / "b", 500);
  // Link c watches the parent of a and b, so late.jpg below is inside a stopped watch's folder
  // twice over.
  start("c", dir.path(), 500);
  EXPECT_EQ(active(), (std::vector<std::string>{"a", "b", "c"}));

  EXPECT_EQ(f.call("stop_watch", Json{{"linkId", "a"}}).value(), "null");
  // Stopping a link that has no watch is not an error and answers "null" too.
  EXPECT_EQ(f.call("stop_watch", Json{{"linkId", "unknown"}}).value(), "null");
  EXPECT_EQ(active(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(f.call("stop_all_watches", Json::object()).value(), "null");
  EXPECT_TRUE(active().empty());
  const auto stopped = Clock::now();
  EXPECT_TRUE(wait_for_watch_threads(f.watchers, 5s));
  // The time the threads took to end is recorded as a property; the 5 s bound above is the
  // expectation.
  RecordProperty("threads_ended_ms", static_cast<int>((Clock::now() - stopped) / 1ms));

  write_file(dir / "a/late.jpg", "x");
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(ready().empty());
}

// A card pulled and put back, or a folder renamed away and another put in its place: the watch
// goes on at the path. What came while it was away is announced, what the ledger records as
// uploaded is not, and photos copied in afterwards are announced as ever.
TEST_F(WatchFixture, FolderThatGoesAndComesBackIsWatchedAgainWithoutResendingWhatIsDone) {
  // `removed` chooses between deleting the folder and renaming it aside.
  const std::pair<const char*, bool> ways[] = {{"removed", true}, {"renamed away", false}};
  for (const auto& [how, removed] : ways) {
    SCOPED_TRACE(how);
    const auto folder = dir / how;
    std::filesystem::create_directory(folder);
    auto link = f.call("add_link", Json{{"path", folder.string()},
                                        {"eventId", "ev"},
                                        {"eventTitle", "Gala"},
                                        {"quality", "standard"}});
    ASSERT_TRUE(link.has_value()) << link.error();
    const std::string id = Json::parse(*link)["id"];
    // Both access and modification times are set to 1,700,000,000 s; the ledger entry below
    // records 15 bytes, the length of "uploaded before", and 1,700,000,000,000 ms, the same time
    // in milliseconds, so the file matches it.
    const struct timespec when[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
    auto put_old = [&](const std::filesystem::path& at) {
      write_file(at / "old.jpg", "uploaded before");
      ASSERT_EQ(::utimensat(AT_FDCWD, (at / "old.jpg").c_str(), when, 0), 0);
    };
    put_old(folder);
    ASSERT_TRUE(f.call("ledger_mark",
                       Json{{"linkId", id},
                            {"entries", Json::array({Json::array(
                                            {"old.jpg", 15, 1'700'000'000'000ULL, "uploaded"})})}})
                    .has_value());
    start(id, folder, 500);

    if (removed) {
      std::filesystem::remove_all(folder);
    } else {
      std::filesystem::rename(folder, dir / (std::string(how) + ".old"));
    }
    // Gives the watch time to see its folder gone before another appears at the path.
    std::this_thread::sleep_for(1200ms);
    // The new folder is built beside the watched path and renamed onto it in one step, so it
    // appears complete. The rename moves `staged` away, so the second round builds a fresh one.
    const auto staged = dir / "staged";
    put_old(staged);
    write_file(staged / "DCIM/while_away.jpg", "new");
    std::filesystem::rename(staged, folder);
    auto count_of = [&](const std::string& rel) {
      std::size_t n = 0;
      // `ready()` keeps the first round's events, so only this link's announcements are counted.
      for (auto& r : ready()) n += r["link_id"] == id && r["rel_path"] == rel ? 1 : 0;
      return n;
    };
    EXPECT_TRUE(eventually([&] { return count_of("DCIM/while_away.jpg") == 1; }));
    write_file(folder / "after.jpg", "after");
    EXPECT_TRUE(eventually([&] { return count_of("after.jpg") == 1; }));
    // Checked after after.jpg has been announced, so old.jpg had time to appear if it were going
    // to.
    EXPECT_EQ(count_of("old.jpg"), 0u);
    const auto ids = active();
    EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end());
  }
}

// A stop that comes while a start of the same link is being set up wins: once both have
// answered, no watch runs. The start is held just before it enters its watch.
TEST_F(WatchFixture, StopThatOverlapsAStartLeavesNoWatchRunning) {
  // Even rounds use stop_watch, odd rounds stop_all_watches.
  for (int round = 0; round < 10; ++round) {
    const bool all = round % 2 == 1;
    SCOPED_TRACE(fmt::format("round {} {}", round, all ? "stop_all_watches" : "stop_watch"));
    // Holding this mutex keeps the start from entering its watch. The stops below run on this
    // thread with the lock still held, so they must complete without waiting for it.
    std::unique_lock hold(f.watchers.threads->mutex);
    std::thread starter(
        [&] { (void)start_watch(f.app, f.watchers, "l", dir.path().string(), 500); });
    // Gives the starter time to reach the held lock before the stop is issued.
    std::this_thread::sleep_for(150ms);
    if (all) {
      ASSERT_TRUE(stop_all_watches(f.watchers).has_value());
    } else {
      ASSERT_TRUE(stop_watch(f.watchers, "l").has_value());
    }
    hold.unlock();
    starter.join();
    // After both calls have answered, the registry must list no watch, whichever order they ran
    // in.
    EXPECT_TRUE(active().empty());
    EXPECT_TRUE(wait_for_watch_threads(f.watchers, 5s));
  }
  // Racing freely, every pair still ends with the registry and the threads agreeing.
  for (int round = 0; round < 20; ++round) {
    std::thread starter(
        [&] { (void)start_watch(f.app, f.watchers, "l", dir.path().string(), 500); });
    std::thread stopper([&] { (void)stop_watch(f.watchers, "l"); });
    starter.join();
    stopper.join();
    ASSERT_TRUE(stop_all_watches(f.watchers).has_value());
    EXPECT_TRUE(wait_for_watch_threads(f.watchers, 5s));
  }
}

// A tree deeper than any path the system accepts is watched without a crash; folders too
// deep to name are passed over.
TEST_F(WatchFixture, DeepTreeIsWatched) {
  testing::make_nested_folders(dir / "deep", 5000, {});
  start("l", dir / "deep", 500);
  const auto shallow = dir / "deep/d/d/d/IMG_1.jpg";
  write_file(shallow, "x");
  EXPECT_TRUE(eventually([&] { return count("d/d/d/IMG_1.jpg") == 1; }));
  // The watch is stopped and its threads ended before the tree is removed.
  ASSERT_TRUE(stop_all_watches(f.watchers).has_value());
  EXPECT_TRUE(wait_for_watch_threads(f.watchers, 10s));
  testing::remove_deep(dir / "deep");
}

TEST_F(WatchFixture, StabilityTimeIsNeverBelowHalfASecond) {
  // 100 ms is asked for; the announcement must still wait at least 500 ms.
  start("l", dir.path(), 100);
  write_file(dir / "quick.jpg", "x");
  const auto written = Clock::now();
  ASSERT_TRUE(eventually([&] { return !ready().empty(); }));
  EXPECT_GE(Clock::now() - written, 500ms);
}

TEST_F(WatchFixture, RootThatIsNotAFolderIsRefusedAndTheRunningWatchStays) {
  start("l", dir.path(), 500);
  // Written before the refused starts, so its later announcement shows the first watch kept
  // running through them.
  write_file(dir / "file.jpg", "x");
  for (const auto& root : {dir / "missing", dir / "file.jpg"}) {
    // A missing path and a regular file are both refused with the same text naming the path.
    auto answer = f.call("start_watch", Json{{"linkId", "l"}, {"root", root}, {"stableMs", 2000}});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "watch folder not found: " + root.string());
  }
  EXPECT_EQ(active(), std::vector<std::string>{"l"});
  ASSERT_TRUE(eventually([&] { return count("file.jpg") == 1; }));
}

// Both readers of a folder take a file's identity from the same place, so the ledger row the
// engine records for an announced photo matches what the next scan finds for it.
TEST_F(WatchFixture, AnnouncedPhotoHasTheIdentityTheScanReports) {
  // A non-ASCII folder name; the root below is taken from the link as stored, so the watch and the
  // scan work from the same path text.
  std::filesystem::create_directories(dir / "Shoot é");
  auto link = f.call("add_link", Json{{"path", (dir / "Shoot é").string()},
                                      {"eventId", "ev-1"},
                                      {"eventTitle", "Gala"},
                                      {"quality", "standard"}});
  ASSERT_TRUE(link.has_value()) << link.error();
  const auto stored = Json::parse(*link);
  const std::string id = stored["id"];
  const std::string root = stored["path"];
  start(id, root, 500);

  // Modification times with sub-millisecond parts, so that any rounding shows; each photo is
  // finished beside the folder and moved in, so the watch never sees it half made.
  const std::pair<std::string, long> photos[] = {{"Day 1/IMG_0001.JPG", 123'456'789},
                                                 {"top.jpeg", 999'999'999}};
  std::filesystem::create_directories(std::filesystem::path(root) / "Day 1");
  for (const auto& [rel, nanos] : photos) {
    const std::filesystem::path staged = dir / "staged";
    // Here `staged` is the file itself: two pieces, 2000 bytes. It is renamed away each time, so
    // the next photo starts fresh.
    copy_in(staged, 2, 50ms);
    const struct timespec times[2] = {{1'700'000'000, nanos}, {1'700'000'000, nanos}};
    // Flag 0 follows a symbolic link; both access and modification times get the sub-second part.
    ASSERT_EQ(::utimensat(AT_FDCWD, staged.c_str(), times, 0), 0);
    std::filesystem::rename(staged, std::filesystem::path(root) / rel);
  }
  // Not a photo, so neither the watch nor the scan may report it, leaving exactly two.
  write_file(std::filesystem::path(root) / "notes.txt", "not a photo");
  ASSERT_TRUE(eventually([&] { return ready().size() >= 2; }));
  std::this_thread::sleep_for(1000ms);  // nothing else is announced

  auto scanned = f.call("scan_folder", Json{{"linkId", id}});
  ASSERT_TRUE(scanned.has_value()) << scanned.error();
  const auto pending = Json::parse(*scanned);
  ASSERT_EQ(pending.size(), 2u) << *scanned;
  auto events = ready();
  ASSERT_EQ(events.size(), 2u);
  // Events are sorted by rel_path to line up with the scan's list; "Day 1/..." sorts before
  // "top.jpeg" because 'D' comes before 't'.
  std::sort(events.begin(), events.end(),
            [](const auto& a, const auto& b) { return a["rel_path"] < b["rel_path"]; });
  for (std::size_t i = 0; i < pending.size(); ++i) {
    SCOPED_TRACE(pending[i].dump());
    EXPECT_EQ(events[i]["link_id"], id);
    EXPECT_EQ(events[i]["rel_path"], pending[i]["rel_path"]);
    EXPECT_EQ(events[i]["size"], pending[i]["size"]);
    EXPECT_EQ(events[i]["mtime_ms"], pending[i]["mtime_ms"]);
    EXPECT_EQ(events[i]["path"], pending[i]["path"]);
    EXPECT_EQ(pending[i]["size"], 2000);
  }
  EXPECT_EQ(pending[0]["rel_path"], "Day 1/IMG_0001.JPG");
  // 1,700,000,000 s plus 123,456,789 ns gives 1,700,000,000,123 ms: the sub-millisecond part is
  // dropped, not rounded.
  EXPECT_EQ(pending[0]["mtime_ms"], 1'700'000'000'123ULL);
}

TEST_F(WatchFixture, PoisonedRegistryAnswersEveryCommandWithATextAndChangesNothing) {
  start("l", dir.path(), 500);
  // The flag is set directly on the registry; every command must then answer with the text, and
  // none may change the watches.
  f.watchers.registry->poisoned = true;
  for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
           {"start_watch", Json{{"linkId", "m"}, {"root", dir.path()}, {"stableMs", 500}}},
           {"stop_watch", Json{{"linkId", "l"}}},
           {"stop_all_watches", Json::object()},
           {"active_watches", Json::object()}}) {
    auto answer = f.call(name, args);
    ASSERT_FALSE(answer.has_value()) << name;
    EXPECT_EQ(answer.error(), "watch registry poisoned") << name;
  }
  // The running watch was not stopped and no other was started.
  write_file(dir / "still.jpg", "x");
  ASSERT_TRUE(eventually([&] { return count("still.jpg") == 1; }));
  // Cleared so that active_watches can answer and show the original watch still listed.
  f.watchers.registry->poisoned = false;
  EXPECT_EQ(active(), std::vector<std::string>{"l"});
}

// The system's inotify limits, lowered in a user namespace of the test's own for one harness
// run of start_watch.
testing::ProcessResult start_watch_with_limit(const std::string& setting, int value,
                                              const std::filesystem::path& root) {
  // The start_watch arguments, passed as one shell argument.
  const std::string args =
      Json{{"linkId", "l"}, {"root", root.string()}, {"stableMs", 2000}}.dump();
  // Inside the namespace the script lowers the named limit, then replaces the shell with the
  // harness running one start_watch; in the script `$0` is the harness path and `$1` the
  // arguments.
  const std::string script = fmt::format(
      "echo {} > /proc/sys/user/{} && exec \"$0\" invoke start_watch \"$1\"", value, setting);
  // unshare -Ur enters a new user namespace mapped as root, where the limit can be written;
  // XDG_CONFIG_HOME points the harness's config into the test folder.
  return testing::run_process(
      {"/usr/bin/unshare", "-Ur", "sh", "-c", script, testing::harness_path(), args},
      {"XDG_CONFIG_HOME=" + (root / "config").string()});
}

TEST(WatchLimits, ReachingASystemLimitFailsTheWatchWithItsCause) {
  if (!std::filesystem::exists("/usr/bin/unshare")) GTEST_SKIP() << "no unshare here";
  // Probes that unshare runs and that a limit can be written here; either failing skips the test.
  const auto probe = testing::run_process(
      {"/usr/bin/unshare", "-Ur", "sh", "-c", "echo 4 > /proc/sys/user/max_inotify_watches"});
  if (probe.exit_code != 0) GTEST_SKIP() << "no user namespace here: " << probe.err;

  TempDir dir;
  // Root plus six folders, each with an x below it, makes 13 folders, more than the limit of 4
  // allows.
  for (int i = 0; i < 6; ++i) std::filesystem::create_directories(dir / std::to_string(i) / "x");
  const auto root = dir.path().string();
  // Too few watches for the tree: the folder that could not be watched is named.
  const auto watches = start_watch_with_limit("max_inotify_watches", 4, dir.path());
  EXPECT_EQ(watches.exit_code, 1);
  // The message starts with the watch root, then names a folder below it, the one that could not
  // be watched.
  EXPECT_TRUE(watches.err.starts_with("watch " + root + ": " + root + "/")) << watches.err;
  EXPECT_NE(watches.err.find(": the system's limit of inotify watches is reached"),
            std::string::npos)
      << watches.err;

  // With a limit of 0 no inotify instance can be created, so the watcher fails at setup with this
  // exact text and a newline.
  const auto instances = start_watch_with_limit("max_inotify_instances", 0, dir.path());
  EXPECT_EQ(instances.exit_code, 1);
  EXPECT_EQ(instances.err,
            "watcher init: the limit of inotify instances or of open files is reached "
            "(fs.inotify.max_user_instances)\n");
}

// The harness serves the event stream the page reads; every settled photo appears there once.
TEST(HarnessEvents, RunningWatchStreamsOneFileReadyPerSettledPhoto) {
  TempDir dir;
  TempDir config;
  std::filesystem::create_directory(dir / "shoot");

  // Binds port 0 on loopback so the system picks a free port, reads it back and closes the socket;
  // the harness is then told to serve on that port.
  int port = 0;
  {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
    ::close(s);
  }
  const std::string harness = testing::harness_path();
  const std::string port_text = std::to_string(port);
  const std::string config_env = "XDG_CONFIG_HOME=" + config.path().string();
  // posix_spawn takes non-const strings; these point into strings that outlive the spawn.
  std::vector<char*> argv = {const_cast<char*>(harness.c_str()), const_cast<char*>("serve"),
                             const_cast<char*>("--port"), const_cast<char*>(port_text.c_str()),
                             nullptr};
  // The test's whole environment is passed on, with XDG_CONFIG_HOME added so the harness keeps its
  // config in its own folder.
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
  env_store.push_back(config_env);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, harness.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  // Terminates and reaps the harness on every way out of the test, including a failed ASSERT.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{pid};

  httplib::Client client("127.0.0.1", port);
  // A failed connection gives a false result, so this polls until the server answers.
  ASSERT_TRUE(eventually([&] { return static_cast<bool>(client.Post("/invoke/active_watches")); }));

  std::mutex mutex;
  std::string stream;
  std::atomic<bool> done{false};
  // Reads the event stream on its own thread, appending each chunk under the mutex; returning
  // false from the callback ends the read once `done` is set.
  std::thread reader([&] {
    httplib::Client events("127.0.0.1", port);
    events.set_read_timeout(30s);
    (void)events.Get("/events", [&](const char* data, std::size_t size) {
      std::lock_guard lock(mutex);
      stream.append(data, size);
      return !done.load();
    });
  });
  // Declared after the reaper, so it is destroyed first: the reader is joined while the server is
  // still running.
  struct Joiner {
    std::atomic<bool>& done;
    std::thread& t;
    ~Joiner() {
      done = true;
      t.join();
    }
  } joiner{done, reader};
  // Lets the stream open before the watch starts, so no event is missed.
  std::this_thread::sleep_for(300ms);  // the stream is open before anything happens

  const auto started = client.Post(
      "/invoke/start_watch",
      Json{{"linkId", "link"}, {"root", (dir / "shoot").string()}, {"stableMs", 500}}.dump(),
      "application/json");
  ASSERT_TRUE(started);
  // The HTTP answer wraps the command's result under "ok".
  EXPECT_EQ(started->body, R"({"ok":null})");
  // a/IMG_1.jpg gets two pieces, 2000 bytes; IMG_2.cr2 gets one, 1000 bytes.
  copy_in(dir / "shoot/a/IMG_1.jpg", 2, 50ms);
  copy_in(dir / "shoot/IMG_2.cr2", 1, 0ms);

  // Each frame runs from "data: " to a blank line; adding 6 skips the prefix, and a frame not yet
  // ended is left for a later call.
  auto frames = [&] {
    std::vector<Json> out;
    std::lock_guard lock(mutex);
    for (std::size_t at = 0; (at = stream.find("data: ", at)) != std::string::npos;) {
      const auto end = stream.find("\n\n", at);
      if (end == std::string::npos) break;
      out.push_back(Json::parse(stream.substr(at + 6, end - at - 6)));
      at = end;
    }
    return out;
  };
  ASSERT_TRUE(eventually([&] { return frames().size() >= 2; }, 20s));
  std::this_thread::sleep_for(1500ms);
  const auto got = frames();
  ASSERT_EQ(got.size(), 2u);
  std::map<std::string, Json> by_rel;
  for (const auto& frame : got) {
    // Every frame names the event and carries the same payload a watch emits.
    EXPECT_EQ(frame["event"], "watcher://file-ready");
    by_rel[frame["payload"]["rel_path"]] = frame["payload"];
  }
  for (const auto& [rel, size] : {std::pair<std::string, int>{"a/IMG_1.jpg", 2000},
                                  std::pair<std::string, int>{"IMG_2.cr2", 1000}}) {
    ASSERT_TRUE(by_rel.contains(rel)) << rel;
    EXPECT_EQ(by_rel[rel]["link_id"], "link");
    EXPECT_EQ(by_rel[rel]["size"], size);
    EXPECT_EQ(by_rel[rel]["mtime_ms"], ingest::file_mtime_ms((dir / "shoot" / rel).string()));
  }
}

}  // namespace
}  // namespace kestrune::watcher
