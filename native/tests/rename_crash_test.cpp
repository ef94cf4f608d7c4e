// Rename runs killed at any moment, also while an earlier killed run is being put back: no photo
// is lost and none stays under a temporary name once the folder is planned again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "filetools/rename.h"
#include "support/test_support.h"

namespace kestrune::rename {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::map<std::string, std::string> folder_contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    out[entry.path().filename().string()] = testing::read_file(entry.path());
  }
  return out;
}

TEST(RenameCrash, KilledRunsArePutBackUnderTheirOldNames) {
  TempDir config;
  TempDir shoot;
  testing::RecordingApp app(config.path());
  std::map<std::string, std::string> before;
  for (int i = 0; i < 700; ++i) {
    const std::string name = fmt::format("IMG_{:04}.JPG", i);
    testing::write_file(shoot / name, name);
    before[name] = name;
  }
  // Numbers shifted by one: most targets are other entries' sources.
  auto plan = plan_rename(app, shoot.path().string(), "", 1, 4);
  ASSERT_TRUE(plan) << plan.error();
  for (RenamePlan& entry : *plan) {
    const std::string name = entry.from.substr(entry.from.rfind('/') + 1);
    entry.to = (shoot / fmt::format("IMG_{:04}.JPG", std::stoi(name.substr(4, 4)) + 1)).string();
  }
  std::reverse(plan->begin(), plan->end());
  std::map<std::string, std::string> renamed;
  for (const auto& [name, content] : before) {
    renamed[fmt::format("IMG_{:04}.JPG", std::stoi(name.substr(4, 4)) + 1)] = content;
  }

  // How long one whole run takes here, forked like the killed ones; then back again.
  const auto started = std::chrono::steady_clock::now();
  const pid_t timed = ::fork();
  ASSERT_GE(timed, 0);
  if (timed == 0) ::_exit(apply_rename(app, *plan) ? 0 : 1);
  int timed_status = 0;
  ::waitpid(timed, &timed_status, 0);
  const auto run_us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
  ASSERT_TRUE(WIFEXITED(timed_status) && WEXITSTATUS(timed_status) == 0);
  EXPECT_EQ(folder_contents(config / "rename"), (std::map<std::string, std::string>{}))
      << "a finished run kept its journal";
  std::vector<RenamePlan> back;
  for (auto it = plan->rbegin(); it != plan->rend(); ++it) back.push_back({it->to, it->from});
  ASSERT_TRUE(apply_rename(app, back));
  ASSERT_EQ(folder_contents(shoot.path()), before);

  std::mt19937 random(3);
  int kills = 0;  // including those that found the run finished
  int mid_run = 0;
  for (int round = 0; round < 40; ++round) {
    const pid_t runner = ::fork();
    ASSERT_GE(runner, 0);
    if (runner == 0) {
      // Its first step puts back what the run killed before it left.
      (void)apply_rename(app, *plan);
      ::_exit(0);
    }
    std::this_thread::sleep_for(
        std::chrono::microseconds(random() % static_cast<unsigned>(run_us + 1)));
    kills += ::kill(runner, SIGKILL) == 0 ? 1 : 0;
    int status = 0;
    ::waitpid(runner, &status, 0);
    const auto now = folder_contents(shoot.path());
    if (now == renamed) {  // this run finished before the kill: start again
      ASSERT_TRUE(apply_rename(app, back));
      continue;
    }
    if (now != before) ++mid_run;
  }
  ASSERT_GT(mid_run, 0) << "no kill landed while files were renamed";
  auto again = plan_rename(app, shoot.path().string(), "", 1, 4);
  ASSERT_TRUE(again) << again.error();
  const auto after = folder_contents(shoot.path());
  EXPECT_EQ(after.size(), before.size());
  int misplaced = 0;
  for (const auto& [name, content] : after) {
    if (!before.contains(name) || before.at(name) != content) ++misplaced;
  }
  EXPECT_EQ(misplaced, 0) << "after " << kills << " kills, " << mid_run << " of them mid-run";
  EXPECT_EQ(folder_contents(config / "rename"), (std::map<std::string, std::string>{}));
}

}  // namespace
}  // namespace kestrune::rename
