// Rename runs on a memory card, the way they go wrong: a real exFAT image on a loop device, the
// harness killed with SIGKILL in the middle of `apply_rename` of 700 photos, the card pulled,
// and put back through another loop device, which gives every file new device and inode
// numbers. Needs root, FUSE and loop devices; skipped with a message elsewhere.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

extern char** environ;

namespace kestrune::rename {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using Contents = std::map<std::string, std::string>;

constexpr std::string_view kStaging = ".krune_tmp_";

std::string run(const std::vector<std::string>& argv) {
  const auto result = testing::run_process(argv);
  return result.exit_code == 0 ? "" : argv[0] + ": " + result.err;
}

// A program started with its output thrown away and one more environment entry; the caller
// waits for it. (A FUSE daemon that the program leaves running keeps no pipe of ours open.)
pid_t start(std::vector<std::string> argv, const std::string& extra_env = "") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env;
  if (!extra_env.empty()) env.push_back(extra_env);
  const std::string key = extra_env.substr(0, extra_env.find('=') + 1);
  for (char** e = environ; *e != nullptr; ++e) {
    if (key.empty() || !std::string_view(*e).starts_with(key)) env.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::string run_quietly(const std::vector<std::string>& argv) {
  const pid_t pid = start(argv);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return argv[0] + " failed";
  }
  return "";
}

// An exFAT card image. Each `put_in` attaches it to a loop device of its own (all stay attached
// until the end, so no two insertions share one) and mounts it through FUSE.
class Card {
 public:
  Card(fs::path image, fs::path point) : image_(std::move(image)), point_(std::move(point)) {}
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;
  ~Card() {
    if (mounted_) ::umount2(point_.c_str(), MNT_DETACH);
    for (const std::string& loop : loops_) (void)run({"/usr/sbin/losetup", "-d", loop});
  }

  std::string format() {
    testing::write_file(image_, "");
    fs::resize_file(image_, std::uintmax_t{96} << 20);
    return run({"/usr/sbin/mkfs.exfat", image_.string()});
  }
  std::string put_in() {
    const auto attached = testing::run_process({"/usr/sbin/losetup", "-f", "--show", image_});
    if (attached.exit_code != 0) return "losetup: " + attached.err;
    loops_.push_back(attached.out.substr(0, attached.out.find('\n')));
    if (auto failed = run_quietly({"/usr/sbin/mount.exfat-fuse", loops_.back(), point_.string()});
        !failed.empty()) {
      return failed;
    }
    mounted_ = true;
    return "";
  }
  void pull() {
    ASSERT_EQ(testing::unmount({point_.string()}), "");
    mounted_ = false;
  }
  [[nodiscard]] const std::string& loop() const { return loops_.back(); }

 private:
  fs::path image_;
  fs::path point_;
  std::vector<std::string> loops_;
  bool mounted_ = false;
};

Contents contents(const fs::path& dir) {
  Contents out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    out[entry.path().filename().string()] = testing::read_file(entry.path());
  }
  return out;
}

// How many of `expected`'s photos are missing or other than expected in `dir`, and how many
// other names it holds: a short line instead of a dump of bytes.
std::string differences(const fs::path& dir, const Contents& expected) {
  const Contents now = contents(dir);
  int missing = 0;
  int changed = 0;
  int extra = 0;
  for (const auto& [name, bytes] : expected) {
    const auto it = now.find(name);
    if (it == now.end()) {
      ++missing;
    } else if (it->second != bytes) {
      ++changed;
    }
  }
  for (const auto& [name, bytes] : now) extra += expected.contains(name) ? 0 : 1;
  if (missing + changed + extra == 0) return "";
  return fmt::format("{} missing, {} with other bytes, {} other names", missing, changed, extra);
}

struct Counts {
  int staged = 0;   // under a temporary name
  int renamed = 0;  // under a new name
};
Counts count(const fs::path& dir) {
  Counts c;
  for (const std::string& name : testing::entry_names(dir)) {
    if (name.find(kStaging) != std::string::npos) {
      ++c.staged;
    } else if (name.find("_w_") != std::string::npos) {
      ++c.renamed;
    }
  }
  return c;
}

struct RenameCardTest : ::testing::Test {
  TempDir dir;
  fs::path config = dir / "config";
  fs::path point = dir / "c";
  fs::path photos = point / "DCIM";
  fs::path journals = config / "com.kestrune.desktop" / "rename";

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a card image needs root; not run as root here";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "no /dev/fuse here: the exFAT card cannot be mounted";
    }
    if (::access("/dev/loop-control", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "no loop devices here: the card image cannot be attached";
    }
    fs::create_directories(config);
    fs::create_directories(point);
  }

  std::string call(const std::string& name, const std::string& args) {
    const auto result = testing::run_process({testing::harness_path(), "invoke", name, args},
                                             {"XDG_CONFIG_HOME=" + config.string()});
    EXPECT_EQ(result.exit_code, 0) << name << ": " << result.err;
    return result.out;
  }
  std::string plan(std::uint32_t start) {
    return call("plan_rename", fmt::format(R"({{"dir":"{}","prefix":"w","start":{},"pad":4}})",
                                           photos.string(), start));
  }
  std::vector<std::string> journal_names() { return testing::entry_names(journals); }
};

// A camera's photos: pairs share size and time (a burst on a clock of two-second steps), so
// only their names tell them apart.
Contents shoot(const fs::path& folder, unsigned seed, std::int64_t time) {
  fs::create_directories(folder);
  std::mt19937 random(seed);
  Contents shot;
  for (int i = 0; i < 700; ++i) {
    const std::string name = fmt::format("IMG_{:04}.JPG", i);
    std::string bytes(1000 + (i / 2) % 97 + seed % 7, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    testing::write_file(folder / name, bytes);
    const struct timespec when[2] = {{time + i / 6 * 2, 0}, {time + i / 6 * 2, 0}};
    ::utimensat(AT_FDCWD, (folder / name).c_str(), when, 0);
    shot[name] = bytes;
  }
  return shot;
}

TEST_F(RenameCardTest, KilledRunsArePutBackAfterTheCardComesBackThroughAnotherReader) {
  Card card(dir / "card.img", point);
  ASSERT_EQ(card.format(), "");
  if (auto failed = card.put_in(); !failed.empty()) GTEST_SKIP() << "cannot mount: " << failed;
  const auto shoot_card = [&] { return shoot(photos, 26, 1'700'000'000); };
  const Contents shot = shoot_card();
  // Another card, with a folder and photos of the same names, that goes into the slot twice.
  Card other(dir / "other.img", point);
  ASSERT_EQ(other.format(), "");

  // Where each kill lands: a number of files under temporary names while staging, or under new
  // names while finalizing.
  struct Kill {
    bool finalizing;
    int files;
  };
  // Each well before the end of its phase, so that a slow poll still lands inside it.
  const Kill kills[] = {{false, 200}, {true, 300}, {false, 450}, {true, 450}, {false, 30}};
  for (std::size_t round = 0; round < std::size(kills); ++round) {
    const Kill& kill = kills[round];
    // A poll slowed down by a loaded machine can miss its moment and see the run end: then the
    // card is shot again and the round run again, since a run that ended tests no recovery.
    bool ended = true;
    for (int attempt = 0; ended && attempt < 3; ++attempt) {
      if (attempt > 0) {
        fs::remove_all(photos);
        (void)shoot_card();
      }
      const std::string planned = plan(static_cast<std::uint32_t>(round + 1) * 1000);
      ASSERT_TRUE(planned.starts_with("[{")) << planned;
      const pid_t runner =
          start({testing::harness_path(), "invoke", "apply_rename", R"({"plan":)" + planned + "}"},
                "XDG_CONFIG_HOME=" + config.string());
      ASSERT_GT(runner, 0);
      int status = 0;
      ended = false;
      const auto give_up = std::chrono::steady_clock::now() + 60s;
      while (!ended && std::chrono::steady_clock::now() < give_up) {
        const Counts now = count(photos);
        if ((kill.finalizing ? now.renamed : now.staged) >= kill.files) break;
        ended = ::waitpid(runner, &status, WNOHANG) == runner;
        std::this_thread::sleep_for(2ms);
      }
      if (!ended) {
        ::kill(runner, SIGKILL);
        ::waitpid(runner, &status, 0);
      }
    }
    const Counts at_kill = count(photos);
    ASSERT_GT(at_kill.staged, 0) << "round " << round << ": the run ended before the kill";
    EXPECT_EQ(journal_names().size(), 1u) << "round " << round;
    card.pull();

    // Out of the reader: the journal waits for the card (and the folder is not found).
    (void)testing::run_process(
        {testing::harness_path(), "invoke", "plan_rename",
         fmt::format(R"({{"dir":"{}","prefix":"w","start":1,"pad":4}})", photos.string())},
        {"XDG_CONFIG_HOME=" + config.string()});
    EXPECT_EQ(journal_names().size(), 1u) << "round " << round << ": card out";
    if (round < 2) {
      // Another card in the slot: none of its photos is touched, the journal still waits.
      ASSERT_EQ(other.put_in(), "");
      const Contents others = round == 0 ? shoot(photos, 99, 1'600'000'000) : contents(photos);
      (void)plan(1);
      EXPECT_EQ(differences(photos, others), "") << "the other card was changed";
      EXPECT_EQ(journal_names().size(), 1u) << "the other card ended the journal";
      other.pull();
    }

    const std::string before_loop = card.loop();
    ASSERT_EQ(card.put_in(), "");
    const Counts remounted = count(photos);
    (void)plan(1);
    const Counts after = count(photos);
    std::cout << fmt::format(
        "round {}: killed with {} under temporary names and {} under new names; card back "
        "through {} (was {}): {} under temporary names; after plan_rename: {}\n",
        round + 1, at_kill.staged, at_kill.renamed, card.loop(), before_loop, remounted.staged,
        after.staged);
    EXPECT_EQ(after.staged, 0) << "round " << round;
    EXPECT_EQ(differences(photos, shot), "") << "round " << round << ": not every photo is back";
    EXPECT_EQ(journal_names(), std::vector<std::string>{}) << "round " << round;
  }
}

}  // namespace
}  // namespace kestrune::rename
