// Memory cards mounted inside a watched folder, end to end: real ext4 card images on loop
// devices, mounted, pulled and put back while a watch runs, with real inotify and the real
// clock. Needs root for the mounts; skipped with a message elsewhere.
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

void pull(const std::filesystem::path& point) { ASSERT_EQ(::umount2(point.c_str(), 0), 0); }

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

}  // namespace
}  // namespace kestrune::watcher
