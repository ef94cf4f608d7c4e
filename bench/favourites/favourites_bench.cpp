// extract_client_favourites of 500 names that match nothing against a shoot tree of 20,000
// files, timed next to `find ROOT -type f > /dev/null` on the same tree (warm caches, both).
//
//   favourites_bench [ROOT]          ROOT: an existing tree to use; default: a generated one
//   favourites_bench --make-tree DIR  only generates the tree in DIR (for timing find elsewhere)
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "filetools/favorites.h"

// Handed to posix_spawnp so find runs with this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Timed runs per measurement, each set preceded by one untimed warm-up call.
constexpr int kRuns = 30;

// 10 days x 4 cards x 250 frames, each a JPEG and its raw twin: 20,000 files in 50 folders,
// plus the outcome folder a watched shoot collects.
void make_shoot(const fs::path& root) {
  // frame keeps counting across folders, so stems run from IMG_00000 to IMG_09999 and no two
  // folders share a name; each file holds only its stem.
  int frame = 0;
  for (int day = 1; day <= 10; ++day) {
    for (int card = 1; card <= 4; ++card) {
      const fs::path folder = root / fmt::format("day{}", day) / fmt::format("card{}", card);
      fs::create_directories(folder);
      for (int i = 0; i < 250; ++i, ++frame) {
        const std::string stem = fmt::format("IMG_{:05d}", frame);
        std::ofstream(folder / (stem + ".JPG")) << stem;
        std::ofstream(folder / (stem + ".CR3")) << stem;
      }
    }
  }
}

// Upper middle for even counts: with kRuns of 30 it returns sorted index 15.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<double> time_runs(const std::function<void()>& run) {
  run();  // warm the caches
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    run();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return ms;
}

// find's standard output goes to /dev/null through a spawn file action; the arguments are copied
// into strings because argv needs writable char pointers. A failed spawn is skipped silently and
// only times the attempt.
void run_find(const std::string& root) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string find = "find", type = "-type", f = "f";
  std::string path = root;
  char* argv[] = {find.data(), path.data(), type.data(), f.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "find", &actions, nullptr, argv, environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}

void report(const char* what, const std::vector<double>& ms) {
  fmt::print("{:<44} median {:7.2f} ms   min {:7.2f} ms\n", what, median(ms),
             *std::min_element(ms.begin(), ms.end()));
}

}  // namespace

int main(int argc, char** argv) {
  fs::path root;
  fs::path generated;
  // Generates the tree and exits; the tree is left in place.
  if (argc == 3 && std::string(argv[1]) == "--make-tree") {
    make_shoot(argv[2]);
    return 0;
  }
  if (argc > 1) {
    root = argv[1];
  } else {
    std::string pattern = (fs::temp_directory_path() / "kestrune-bench-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so pattern then names the created directory.
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    generated = pattern;
    root = generated / "shoot";
    make_shoot(root);
  }

  std::vector<std::string> names;
  // 500 names, none of which can equal an IMG_ stem, so every lookup goes through the whole index
  // without a hit.
  for (int i = 0; i < 500; ++i) names.push_back(fmt::format("NOMATCH_{:04d}.jpg", i));

  std::size_t listed = 0;
  {
    // One untimed walk, only to report how many files it lists; the generated tree should give
    // 20,000.
    std::vector<std::string> files;
    kestrune::favorites::walk(root.string(), files);
    listed = files.size();
  }
  fmt::print("tree: {} ({} files listed by the walk), {} names matching nothing, {} runs each\n",
             root.string(), listed, names.size(), kRuns);

  bool failed = false;
  auto extract = [&](bool by_stem) {
    auto result = kestrune::favorites::extract_client_favourites(names, root.string(), {}, by_stem);
    // Every name must come back missing and nothing copied; otherwise the run is marked failed and
    // the program exits 1 after reporting.
    if (!result || !result->copied.empty() || result->missing.size() != names.size()) {
      failed = true;
    }
  };
  // Run in order: find, then stem matching, then name matching, each warmed by time_runs first.
  const auto find_ms = time_runs([&] { run_find(root.string()); });
  const auto stem_ms = time_runs([&] { extract(true); });
  const auto name_ms = time_runs([&] { extract(false); });
  report("find ROOT -type f > /dev/null", find_ms);
  report("extract_client_favourites (matchByStem on)", stem_ms);
  report("extract_client_favourites (matchByStem off)", name_ms);
  fmt::print("ratio to find (medians): {:.2f} (stem), {:.2f} (name)\n",
             median(stem_ms) / median(find_ms), median(name_ms) / median(find_ms));

  // Only a tree this program generated is removed; a ROOT given on the command line stays.
  if (!generated.empty()) fs::remove_all(generated);
  if (failed) {
    fmt::print(stderr, "an extraction failed or matched something\n");
    return 1;
  }
  return 0;
}
