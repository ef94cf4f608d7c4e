// The inotify notifier on real folders: recursion into folders that appear later (with what
// they already hold), folders that leave the tree, lost notifications repaired by listing,
// file systems mounted inside the tree, and release.
#include "platform/notifier.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/mount_table.h"
#include "support/test_support.h"

namespace kestrune::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

// Gathers what a notifier delivers; tests wait on it with generous limits.
class Collector {
 public:
  NotifierHandler handler() {
    return [this](NotifierMessage message) {
      std::unique_lock lock(mutex_);
      if (auto* n = std::get_if<Notification>(&message)) {
        for (auto& p : n->paths) {
          paths_.insert(p.string());
          if (n->kind == ChangeKind::listed) listed_.insert(p.string());
          if (n->kind == ChangeKind::restored) restored_.insert(p.string());
        }
      } else {
        errors_.push_back(std::get<NotifierError>(message).message);
      }
      changed_.notify_all();
      held_.wait(lock, [this] { return !hold_; });
    };
  }

  // Until released, the handler blocks, so the notifier reads nothing and the kernel queues.
  void hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      hold_ = false;
    }
    held_.notify_all();
  }

  bool wait_for_path(const std::filesystem::path& p, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return paths_.contains(p.string()); });
  }
  bool wait_for_calls(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return !paths_.empty() || !errors_.empty(); });
  }
  bool wait_for_listed(const std::vector<std::filesystem::path>& all,
                       std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& p : all)
        if (!listed_.contains(p.string())) return false;
      return true;
    });
  }
  bool wait_for_restored(const std::filesystem::path& p, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return restored_.contains(p.string()); });
  }
  bool seen(const std::filesystem::path& p) {
    std::lock_guard lock(mutex_);
    return paths_.contains(p.string());
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    paths_.clear();
    listed_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable held_;
  bool hold_ = false;
  std::set<std::string> paths_;
  std::set<std::string> listed_;
  std::set<std::string> restored_;
  std::vector<std::string> errors_;
};

// What a test mounted, unmounted lazily when it ends, however it ends.
struct Unmount {
  std::filesystem::path at;
  ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
};

std::unique_ptr<Notifier> watching(Collector& collector, const std::filesystem::path& root) {
  auto notifier = make_notifier(collector.handler());
  EXPECT_TRUE(notifier.has_value());
  auto started = (*notifier)->watch(root);
  EXPECT_TRUE(started.has_value()) << started.error();
  return std::move(*notifier);
}

TEST(Notifier, ReportsChangesAnywhereInTheTreeButNotWhatWasAlreadyThere) {
  TempDir dir;
  write_file(dir / "old.jpg", "x");
  write_file(dir / "a/b/old.jpg", "x");
  Collector collector;
  auto notifier = watching(collector, dir.path());

  write_file(dir / "new.jpg", "1");
  write_file(dir / "a/b/deep.jpg", "22");
  std::filesystem::rename(dir / "new.jpg", dir / "a/renamed.jpg");
  EXPECT_TRUE(collector.wait_for_path(dir / "new.jpg"));
  EXPECT_TRUE(collector.wait_for_path(dir / "a/b/deep.jpg"));
  EXPECT_TRUE(collector.wait_for_path(dir / "a/renamed.jpg"));

  // An attribute change alone names the file too.
  ASSERT_EQ(::utime((dir / "a/b/old.jpg").c_str(), nullptr), 0);
  EXPECT_TRUE(collector.wait_for_path(dir / "a/b/old.jpg"));
  EXPECT_FALSE(collector.seen(dir / "old.jpg"));
  EXPECT_TRUE(collector.errors().empty());
}

TEST(Notifier, FoldersThatAppearAreWatchedAndTheirContentsReported) {
  TempDir dir;
  TempDir outside;
  std::filesystem::create_directory(dir / "watched");
  // A card folder made elsewhere and moved in whole, and a tree made in place in one go.
  std::vector<std::filesystem::path> card;
  for (int i = 0; i < 50; ++i) {
    const auto rel = std::filesystem::path("DCIM") / (i % 2 ? "100CANON" : "101CANON") /
                     ("IMG_" + std::to_string(i) + ".CR3");
    write_file(outside / rel, "raw");
    card.push_back(dir / "watched/card" / rel.lexically_relative("DCIM"));
  }
  Collector collector;
  auto notifier = watching(collector, dir / "watched");

  std::filesystem::rename(outside / "DCIM", dir / "watched/card");
  EXPECT_TRUE(collector.wait_for_listed(card));

  std::filesystem::create_directories(dir / "watched/x/y/z");
  write_file(dir / "watched/x/y/z/quick.jpg", "q");
  EXPECT_TRUE(collector.wait_for_path(dir / "watched/x/y/z/quick.jpg"));

  // Both new trees stay watched.
  write_file(dir / "watched/card/100CANON/later.jpg", "l");
  write_file(dir / "watched/x/y/z/later.jpg", "l");
  EXPECT_TRUE(collector.wait_for_path(dir / "watched/card/100CANON/later.jpg"));
  EXPECT_TRUE(collector.wait_for_path(dir / "watched/x/y/z/later.jpg"));
}

TEST(Notifier, FolderMovedWithinTheTreeIsFollowedAndOneMovedOutIsDropped) {
  TempDir dir;
  TempDir outside;
  write_file(dir / "w/one/a.jpg", "a");
  Collector collector;
  auto notifier = watching(collector, dir / "w");

  std::filesystem::rename(dir / "w/one", dir / "w/two");
  EXPECT_TRUE(collector.wait_for_listed({dir / "w/two/a.jpg"}));
  write_file(dir / "w/two/b.jpg", "b");
  EXPECT_TRUE(collector.wait_for_path(dir / "w/two/b.jpg"));

  std::filesystem::rename(dir / "w/two", outside / "gone");
  write_file(outside / "gone/c.jpg", "c");
  write_file(dir / "w/marker.jpg", "m");
  ASSERT_TRUE(collector.wait_for_path(dir / "w/marker.jpg"));
  EXPECT_FALSE(collector.seen(dir / "w/two/c.jpg"));
  EXPECT_FALSE(collector.seen(outside / "gone/c.jpg"));
}

TEST(Notifier, QueueOverflowIsReportedThenRepairedByListing) {
  TempDir dir;
  TempDir outside;
  write_file(dir / "w/a.jpg", "a");
  write_file(dir / "w/b.jpg", "b");
  write_file(dir / "w/old/untouched.jpg", "u");
  write_file(outside / "card/DCIM/IMG_1.CR3", "c");
  // Older than the notifier's slack, so that only a real change makes them count.
  std::this_thread::sleep_for(2500ms);
  Collector collector;
  auto notifier = watching(collector, dir / "w");

  // Stall the notifier inside its handler, then change more than the kernel will queue.
  collector.hold();
  write_file(dir / "w/first.jpg", "1");
  ASSERT_TRUE(collector.wait_for_calls());
  long limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  for (long i = 0; i <= limit + 100; ++i) {
    ASSERT_EQ(::utime((dir / (i % 2 ? "w/a.jpg" : "w/b.jpg")).c_str(), nullptr), 0);
  }
  // Landed while notifications were being lost: a folder (so also its watch), a card folder
  // of old files moved in whole, photos written and renamed into a folder watched all along.
  write_file(dir / "w/lost/one.jpg", "1");
  write_file(dir / "w/lost/deeper/two.jpg", "2");
  std::filesystem::rename(outside / "card", dir / "w/card");
  write_file(outside / "three.jpg", "3");
  std::filesystem::rename(outside / "three.jpg", dir / "w/old/three.jpg");
  collector.clear();
  collector.release();

  EXPECT_TRUE(collector.wait_for_listed({dir / "w/lost/one.jpg", dir / "w/lost/deeper/two.jpg",
                                         dir / "w/card/DCIM/IMG_1.CR3", dir / "w/old/three.jpg"}));
  const auto errors = collector.errors();
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors.front().find("overflow"), std::string::npos) << errors.front();

  // The repair watched the folders whose arrival was lost.
  write_file(dir / "w/lost/deeper/after.jpg", "4");
  write_file(dir / "w/card/DCIM/after.jpg", "5");
  EXPECT_TRUE(collector.wait_for_path(dir / "w/lost/deeper/after.jpg"));
  EXPECT_TRUE(collector.wait_for_path(dir / "w/card/DCIM/after.jpg"));
  // What did not change while notifications were lost is not reported again.
  EXPECT_FALSE(collector.seen(dir / "w/old/untouched.jpg"));
}

// A card pulled and put back, a folder renamed away and another made in its place, a folder
// above renamed (no event reaches the watched folder itself): once a folder stands at the path
// again, its tree is watched and reported whole.
TEST(Notifier, WatchedFolderThatGoesIsWatchedAgainWhenAFolderIsBackAtItsPath) {
  const std::pair<const char*, void (*)(const std::filesystem::path&)> ways[] = {
      {"removed",
       [](const std::filesystem::path& top) { std::filesystem::remove_all(top / "card/DCIM"); }},
      {"renamed away",
       [](const std::filesystem::path& top) {
         std::filesystem::rename(top / "card/DCIM", top / "DCIM.old");
       }},
      {"folder above renamed away",
       [](const std::filesystem::path& top) {
         std::filesystem::rename(top / "card", top / "card.old");
         std::filesystem::create_directory(top / "card");
       }},
  };
  for (const auto& [how, go] : ways) {
    SCOPED_TRACE(how);
    TempDir top;
    const auto root = top / "card/DCIM";
    write_file(root / "sub/before.jpg", "b");
    Collector collector;
    auto notifier = watching(collector, root);
    go(top.path());
    // Long enough for the notifier to look for the folder while it is away.
    std::this_thread::sleep_for(1200ms);
    write_file(top / "staged/100/while_away.jpg", "w");
    std::filesystem::rename(top / "staged", root);
    EXPECT_TRUE(collector.wait_for_restored(root / "100/while_away.jpg"));
    write_file(root / "100/after.jpg", "a");
    EXPECT_TRUE(collector.wait_for_path(root / "100/after.jpg"));
    EXPECT_FALSE(collector.seen(root / "sub/before.jpg"));
  }
}

// A file system mounted on a folder of the tree (a tmpfs standing in for a card) holds a tree
// nobody has seen: it is watched, and reported whole as restored when it comes and when it goes
// (what the folder held beneath it shows again).
TEST(Notifier, FileSystemMountedInsideTheTreeIsWatchedAndReportedAsRestored) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root; not run as root here";
  TempDir dir;
  TempDir outside;
  write_file(dir / "w/card/beneath.jpg", "b");
  Collector collector;
  auto notifier = watching(collector, dir / "w");
  // Filled elsewhere and moved in, so that it arrives with what it holds.
  std::filesystem::create_directory(outside / "staged");
  ASSERT_EQ(::mount("card", (outside / "staged").c_str(), "tmpfs", 0, "size=1m"), 0);
  const Unmount unmount{dir / "w/card"};
  write_file(outside / "staged/DCIM/IMG_1.JPG", "1");
  ASSERT_EQ(
      ::mount((outside / "staged").c_str(), (dir / "w/card").c_str(), nullptr, MS_MOVE, nullptr),
      0);
  EXPECT_TRUE(collector.wait_for_restored(dir / "w/card/DCIM/IMG_1.JPG"));
  write_file(dir / "w/card/DCIM/IMG_2.JPG", "2");
  EXPECT_TRUE(collector.wait_for_path(dir / "w/card/DCIM/IMG_2.JPG"));

  ASSERT_EQ(testing::unmount({(dir / "w/card").string()}), "");
  EXPECT_TRUE(collector.wait_for_restored(dir / "w/card/beneath.jpg"));
  write_file(dir / "w/card/after.jpg", "a");
  EXPECT_TRUE(collector.wait_for_path(dir / "w/card/after.jpg"));
}

// Which lines of a mount table count as mounts inside a tree, and what tells two readings apart.
TEST(MountTable, MountsStrictlyInsideTheTreeWithWhatIsStackedThere) {
  const std::string table =
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "40 22 0:40 / /media/shoot rw - tmpfs none rw\n"
      "41 40 7:0 / /media/shoot/EOS\\040DIGITAL rw - ext4 /dev/loop0 rw\n"
      "42 22 0:41 / /media/shoot2 rw - tmpfs none rw\n"
      "43 40 0:42 / /media/shoot/x rw - tmpfs none rw\n"
      "44 43 0:43 / /media/shoot/x rw - tmpfs none rw\n"
      "broken\n"
      "45 40 0:44 / /media/shoot/a\\134b rw - tmpfs none rw";
  EXPECT_EQ(mounts_below(table, "/media/shoot"),
            (MountsBelow{{"/media/shoot/EOS DIGITAL", "41 7:0"},
                         {"/media/shoot/a\\b", "45 0:44"},
                         {"/media/shoot/x", "43 0:42,44 0:43"}}));
  EXPECT_EQ(mounts_below(table, "/").size(), 5u);
  EXPECT_TRUE(mounts_below(table, "/media/shoot/x").empty());
}

// However many notifiers follow the mount table, it is read once per change for all of them,
// and each sees the change.
TEST(MountTable, OneReadingPerChangeServesEveryNotifier) {
  std::vector<MountTable> tables(4);
  for (auto& table : tables) (void)table.below("/");
  const std::uint64_t settled = mount_table_reads();
  for (auto& table : tables) (void)table.below("/");
  EXPECT_EQ(mount_table_reads(), settled) << "read again with no change";

  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root; not run as root here";
  TempDir dir;
  std::filesystem::create_directory(dir / "m");
  ASSERT_EQ(::mount("kestrune-test", (dir / "m").c_str(), "tmpfs", 0, "size=64k"), 0);
  const Unmount unmount{dir / "m"};
  const std::uint64_t before = mount_table_reads();
  for (auto& table : tables) EXPECT_EQ(table.below(dir.path().string()).size(), 1u);
  // One reading, or two where some other program changed the table meanwhile.
  EXPECT_GE(mount_table_reads() - before, 1u);
  EXPECT_LE(mount_table_reads() - before, 2u);
}

TEST(Notifier, ReleaseEndsNotificationsAndDestroysTheHandler) {
  TempDir dir;
  auto alive = std::make_shared<int>(0);
  std::atomic<int> calls{0};
  auto notifier = make_notifier([alive, &calls](NotifierMessage) { ++calls; });
  ASSERT_TRUE(notifier.has_value());
  ASSERT_TRUE((*notifier)->watch(dir.path()).has_value());
  std::weak_ptr<int> held = alive;
  alive.reset();
  write_file(dir / "a.jpg", "a");
  for (int i = 0; i < 200 && calls == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_GT(calls.load(), 0);

  notifier->reset();
  EXPECT_TRUE(held.expired());
  const int before = calls;
  write_file(dir / "b.jpg", "b");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls.load(), before);
}

TEST(Notifier, WatchFailsForAMissingRootOrASecondRoot) {
  TempDir dir;
  auto notifier = make_notifier([](NotifierMessage) {});
  ASSERT_TRUE(notifier.has_value());
  auto missing = (*notifier)->watch(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");

  ASSERT_TRUE((*notifier)->watch(dir.path()).has_value());
  EXPECT_FALSE((*notifier)->watch(dir.path()).has_value());
}

}  // namespace
}  // namespace kestrune::platform
