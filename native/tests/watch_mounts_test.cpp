// Memory cards and bind mounts inside a watched folder, end to end: real ext4 card images on
// loop devices, mounted, pulled and put back, and folders of the tree bound onto one another,
// while a watch runs, with real inotify and the real clock. Needs root for the mounts; skipped
// with a message elsewhere.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "folders/watcher.h"
#include "support/test_support.h"

namespace kestrune::watcher {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;
using util::Json;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// What a test mounted, unmounted (lazily, so a failed test leaves nothing busy) when it ends,
// before its folders go.
struct Mounts {
  std::vector<std::filesystem::path> points;
  ~Mounts() {
    for (auto it = points.rbegin(); it != points.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }
};

// Photos by path on a card; a text that begins with "->" makes a symbolic link to the rest.
using Shots = std::map<std::string, std::string>;

// A memory card: an ext4 image put in through a loop device. `failure` is empty when the
// image could be made and filled.
struct Card {
  std::filesystem::path image;
  std::string failure;

  static std::string run(const std::vector<std::string>& argv) {
    const auto result = testing::run_process(argv);
    return result.exit_code == 0 ? "" : argv[0] + ": " + result.err;
  }

  Card(std::filesystem::path at, const Shots& shots) : image(std::move(at)) {
    write_file(image, "");
    std::filesystem::resize_file(image, std::uintmax_t{16} << 20);
    failure = run({"/usr/sbin/mkfs.ext4", "-q", "-F", image.string()});
    if (failure.empty()) shoot(shots);
  }

  [[nodiscard]] std::string put_in(const std::filesystem::path& point, Mounts& mounts) const {
    auto failed = run({"/usr/bin/mount", "-o", "loop", image.string(), point.string()});
    if (failed.empty()) mounts.points.push_back(point);
    return failed;
  }

  // Takes photos onto the card while it is out of the reader (in the camera, as it were), each
  // with one fixed time, so that a ledger can record it as the card holds it.
  void shoot(const Shots& shots) {
    const auto camera = image.string() + ".camera";
    std::filesystem::create_directories(camera);
    failure = run({"/usr/bin/mount", "-o", "loop", image.string(), camera});
    if (!failure.empty()) return;
    for (const auto& [rel, bytes] : shots) {
      const auto at = std::filesystem::path(camera) / rel;
      if (bytes.starts_with("->")) {
        std::filesystem::create_directories(at.parent_path());
        std::filesystem::create_symlink(bytes.substr(2), at);
        continue;
      }
      write_file(at, bytes);
      const struct timespec when[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
      ::utimensat(AT_FDCWD, at.c_str(), when, 0);
    }
    failure = run({"/usr/bin/umount", camera});
  }
};

void pull(const std::filesystem::path& point) { ASSERT_EQ(testing::unmount({point.string()}), ""); }

struct WatchMountsTest : ::testing::Test {
  testing::CommandFixture f;
  TempDir dir;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting cards needs root; not run as root here";
  }
  void TearDown() override {
    (void)stop_all_watches(f.watchers);
    EXPECT_TRUE(wait_for_watch_threads(f.watchers, 10s));
  }

  void start(const std::string& link, const std::filesystem::path& root) {
    auto answer = f.call("start_watch", Json{{"linkId", link}, {"root", root}, {"stableMs", 500}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
  }
  std::size_t count(const std::string& link, const std::string& rel) {
    std::size_t n = 0;
    for (auto& [name, payload] : f.app.events()) {
      n += payload["link_id"] == link && payload["rel_path"] == rel ? 1 : 0;
    }
    return n;
  }
  std::size_t announced(const std::string& link) {
    std::size_t n = 0;
    for (auto& [name, payload] : f.app.events()) n += payload["link_id"] == link ? 1 : 0;
    return n;
  }
  bool all_announced(const std::string& link, const std::vector<std::string>& rels) {
    return eventually([&] {
      for (const auto& rel : rels)
        if (count(link, rel) == 0) return false;
      return true;
    });
  }
};

const Shots kShots = {{"DCIM/100CANON/IMG_0001.JPG", "one"},
                      {"DCIM/100CANON/IMG_0002.CR3", "two"},
                      {"link.jpg", "->DCIM/100CANON/IMG_0001.JPG"}};

// A card put in on a folder of the tree, whether the folder was there all along or was just
// made for it (as an automounter does), is announced photo by photo, a link on it included,
// as is a photo beside it; and it stays watched.
TEST_F(WatchMountsTest, CardPutInOnAFolderInsideTheTreeIsAnnounced) {
  const std::pair<const char*, bool> ways[] = {{"folder there all along", false},
                                               {"folder made for the card", true}};
  int cards_announced = 0;
  for (const auto& [how, made] : ways) {
    SCOPED_TRACE(how);
    const std::string link = made ? "made" : "there";
    const auto root = dir / link / "Shoot";
    const std::string on_card = made ? "media/EOS DIGITAL/" : "EOS DIGITAL/";
    const auto point = root / on_card;
    std::filesystem::create_directories(made ? root : point);
    const Card card(dir / (link + ".img"), kShots);
    ASSERT_TRUE(card.failure.empty()) << card.failure;
    Mounts mounts;
    start(link, root);
    write_file(root / "beside.jpg", "b");
    if (made) {
      std::filesystem::create_directories(point);
      std::this_thread::sleep_for(300ms);  // the automounter takes its moment
    }
    const auto put = card.put_in(point, mounts);
    if (!put.empty()) GTEST_SKIP() << "no loop mount here: " << put;
    const std::vector<std::string> expected = {"beside.jpg", on_card + "DCIM/100CANON/IMG_0001.JPG",
                                               on_card + "DCIM/100CANON/IMG_0002.CR3",
                                               on_card + "link.jpg"};
    const bool all = all_announced(link, expected);
    cards_announced += all ? 1 : 0;
    EXPECT_TRUE(all);
    write_file(point / "DCIM/100CANON/IMG_0003.JPG", "three");
    EXPECT_TRUE(all_announced(link, {on_card + "DCIM/100CANON/IMG_0003.JPG"}));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(announced(link), expected.size() + 1);
  }
  RecordProperty("cards_announced", cards_announced);
}

// A card that was in before the watch began, pulled, given another photo in the camera and put
// back: the new photo is announced, while the photo announced before the pull and the one the
// ledger records as uploaded are not offered again. The same holds for a card at the linked
// folder itself.
TEST_F(WatchMountsTest, CardPulledAndPutBackAnnouncesOnlyWhatIsNew) {
  const std::pair<const char*, bool> ways[] = {{"card on a folder inside the tree", true},
                                               {"card at the linked folder itself", false}};
  int cards_announced = 0;
  for (const auto& [how, inside] : ways) {
    SCOPED_TRACE(how);
    const std::string link = inside ? "inside" : "itself";
    const auto root = dir / link / "Shoot";
    const std::string on_card = inside ? "EOS DIGITAL/" : "";
    const auto point = inside ? root / "EOS DIGITAL" : root;
    std::filesystem::create_directories(point);
    Card card(dir / (link + ".img"), {{"DCIM/old.jpg", "uploaded before"}});
    ASSERT_TRUE(card.failure.empty()) << card.failure;
    Mounts mounts;
    const auto put = card.put_in(point, mounts);
    if (!put.empty()) GTEST_SKIP() << "no loop mount here: " << put;
    ASSERT_TRUE(
        f.call("ledger_mark",
               Json{{"linkId", link},
                    {"entries", Json::array({Json::array({on_card + "DCIM/old.jpg", 15,
                                                          1'700'000'000'000ULL, "uploaded"})})}})
            .has_value());
    start(link, root);
    write_file(point / "DCIM/shot.jpg", "shot while in");
    ASSERT_TRUE(all_announced(link, {on_card + "DCIM/shot.jpg"}));

    pull(point);
    std::this_thread::sleep_for(1200ms);  // long enough to be noticed as gone
    card.shoot({{"DCIM/new.jpg", "shot while out"}});
    ASSERT_TRUE(card.failure.empty()) << card.failure;
    ASSERT_TRUE(card.put_in(point, mounts).empty());
    const bool all = all_announced(link, {on_card + "DCIM/new.jpg"});
    cards_announced += all ? 1 : 0;
    EXPECT_TRUE(all);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(count(link, on_card + "DCIM/shot.jpg"), 1u);
    EXPECT_EQ(count(link, on_card + "DCIM/old.jpg"), 0u);
    EXPECT_EQ(announced(link), 2u);
    auto ids = f.call("active_watches", Json::object());
    EXPECT_NE(ids.value_or("").find(link), std::string::npos);
  }
  RecordProperty("cards_announced", cards_announced);
}

// A private tmpfs to make a test's mounts in: nothing it mounts inside propagates to another
// mount namespace, and one lazy detach at the end undoes every mount below it.
struct PrivatePlace {
  std::filesystem::path at;
  std::string failure;
  explicit PrivatePlace(std::filesystem::path where) : at(std::move(where)) {
    std::filesystem::create_directories(at);
    failure = Card::run({"/usr/bin/mount", "-t", "tmpfs", "-o", "size=4m", "shoot", at.string()});
    if (failure.empty()) failure = Card::run({"/usr/bin/mount", "--make-private", at.string()});
  }
  PrivatePlace(const PrivatePlace&) = delete;
  PrivatePlace& operator=(const PrivatePlace&) = delete;
  ~PrivatePlace() { ::umount2(at.c_str(), MNT_DETACH); }
};

// One way of showing a part of the watched tree again inside it, and the photos written while
// it is in place: the path written to, and the `rel_path` it must be announced under.
struct BindCase {
  const char* how;
  std::vector<std::string> mount;    // arguments of mount(8), relative to the linked folder
  std::vector<std::string> unmount;  // arguments of umount(8), likewise
  std::vector<std::pair<std::string, std::string>> written;
};

// inotify keeps one watch per folder, whichever path reaches it: a folder that a bind mount
// shows at a second path shares its watch. A photo is announced once, under its folder's own
// place, never under the view of it (a change through either path is the same change, and
// inotify does not say which path was used); once the bind mount is undone, every folder of
// the tree is still watched, the one it covered included. The tree holds a tmpfs card, so that
// a recursive bind carries a mount of its own.
TEST_F(WatchMountsTest, BindMountInsideTheTreeRenamesNoPhotoAndLeavesNoFolderUnwatched) {
  const BindCase cases[] = {
      {"a sub-folder bound onto another",
       {"--bind", "A", "B"},
       {"B"},
       {{"A/a2.jpg", "A/a2.jpg"}, {"r2.jpg", "r2.jpg"}, {"B/via.jpg", "A/via.jpg"}}},
      {"the linked folder bound onto its own sub-folder",
       {"--bind", ".", "sub"},
       {"sub"},
       {{"r2.jpg", "r2.jpg"},
        {"A/a2.jpg", "A/a2.jpg"},
        {"card/c2.jpg", "card/c2.jpg"},
        {"sub/A/via.jpg", "A/via.jpg"},
        // Only reached through the bind: the folder the card covers.
        {"sub/card/under.jpg", "sub/card/under.jpg"}}},
      {"the linked folder bound recursively inside itself",
       {"--rbind", ".", "sub"},
       {"-R", "sub"},
       {{"r2.jpg", "r2.jpg"},
        {"A/a2.jpg", "A/a2.jpg"},
        {"card/c2.jpg", "card/c2.jpg"},
        {"sub/card/via.jpg", "card/via.jpg"}}},
  };
  const std::vector<std::string> after = {"r3.jpg", "A/a3.jpg", "B/b3.jpg", "sub/s3.jpg",
                                          "card/c3.jpg"};
  int photos = 0;
  int right = 0;
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const BindCase& c = cases[n];
    SCOPED_TRACE(c.how);
    const std::string link = "bind" + std::to_string(n);
    const PrivatePlace place(dir / link);
    if (!place.failure.empty()) GTEST_SKIP() << "no tmpfs mount here: " << place.failure;
    const auto root = place.at / "Shoot";
    for (const char* folder : {"A", "B", "sub", "card"}) {
      std::filesystem::create_directories(root / folder);
    }
    Mounts mounts;
    ASSERT_EQ(Card::run({"/usr/bin/mount", "-t", "tmpfs", "-o", "size=1m", "card",
                         (root / "card").string()}),
              "");
    mounts.points.push_back(root / "card");
    // Already there: a listing of a view of them must not announce them.
    write_file(root / "r1.jpg", "r1");
    write_file(root / "A/a1.jpg", "a1");
    write_file(root / "card/c1.jpg", "c1");
    start(link, root);

    const auto in_tree = [&](std::vector<std::string> args) {
      for (auto& arg : args) {
        if (!arg.starts_with("-")) arg = (root / arg).lexically_normal().string();
      }
      return args;
    };
    auto bind = in_tree(c.mount);
    bind.insert(bind.begin(), "/usr/bin/mount");
    ASSERT_EQ(Card::run(bind), "");
    mounts.points.push_back(bind.back());
    std::vector<std::string> expected;
    for (const auto& [written, rel] : c.written) {
      write_file(root / written, written);
      expected.push_back(rel);
    }
    EXPECT_TRUE(all_announced(link, expected));

    ASSERT_EQ(testing::unmount(in_tree(c.unmount)), "");
    mounts.points.pop_back();
    for (const auto& rel : after) {
      write_file(root / rel, rel);
      expected.push_back(rel);
    }
    EXPECT_TRUE(all_announced(link, expected));
    std::this_thread::sleep_for(1s);  // anything announced twice or under another path shows
    for (const auto& rel : expected) {
      EXPECT_EQ(count(link, rel), 1u) << rel;
      right += count(link, rel) == 1 ? 1 : 0;
    }
    EXPECT_EQ(announced(link), expected.size());
    photos += static_cast<int>(expected.size());
  }
  RecordProperty("photos", photos);
  RecordProperty("announced_once_where_expected", right);
}

}  // namespace
}  // namespace kestrune::watcher
