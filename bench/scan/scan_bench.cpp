// Times scan_folder against find over one tree, alternating runs so both see the same warm
// cache and machine load, and times ledger_mark of one engine batch into a big ledger.
//   scan_bench WORK_DIR [FOLDERS] [PHOTOS_PER_FOLDER]
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/plain_handle.h"
#include "folders/ingest.h"
#include "folders/ledger.h"
#include "folders/links.h"

// Passed to posix_spawnp so find inherits this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using kestrune::ledger::Ledger;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// With 9 rounds this is the exact middle (index 4); with the 15 marks, index 7.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// -printf makes find read each file's size and modification time, the same metadata the scan
// reads; the time covers spawn and wait, and a failed spawn ends the whole program.
double run_find(const std::string& root) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {"find", root, "-type", "f", "-printf", "%s %T@ %p\n"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "find", &actions, nullptr, argv.data(), environ) != 0) {
    std::perror("find");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double took = ms_since(start);
  posix_spawn_file_actions_destroy(&actions);
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: scan_bench WORK_DIR [FOLDERS] [PHOTOS_PER_FOLDER]\n");
    return 2;
  }
  const std::filesystem::path work = argv[1];
  // Defaults give 1000 folders of 100 photos, 100,000 files; atoi turns a non-number into 0.
  const int folders = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int per_folder = argc > 3 ? std::atoi(argv[3]) : 100;
  const std::string root = (work / "Shoot").string();
  const auto config = work / "config";

  // The tree: small files (the scan reads metadata only). The ledger records every photo; one
  // in a hundred with another size, so the scan offers 1% of the tree again.
  Ledger ledger;
  ledger.reserve(static_cast<std::size_t>(folders) * per_folder);
  char name[64];
  const auto build_start = Clock::now();
  for (int d = 0; d < folders; ++d) {
    // The 64-byte buffer is reused, first for the folder name, then for each file name.
    std::snprintf(name, sizeof name, "Card %04d", d);
    const std::string folder = root + "/" + name;
    std::filesystem::create_directories(folder);
    for (int p = 0; p < per_folder; ++p) {
      // Numbers continue across folders: folder 2, photo 5 with 100 per folder gives
      // IMG_000205.JPG.
      std::snprintf(name, sizeof name, "IMG_%06d.JPG", d * per_folder + p);
      const std::string path = folder + "/" + name;
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // Writes 16 bytes from the name buffer into each file; a failed open or write ends the
      // program with status 1.
      if (fd < 0 || ::write(fd, name, 16) != 16) return 1;
      ::close(fd);
      struct ::stat st {};
      ::stat(path.c_str(), &st);
      // The first photo of each folder is recorded one byte larger than on disk, so the scan
      // should offer one per folder, e.g. 1000 of 100,000.
      const bool changed = p == 0;
      // Ledger keys are paths relative to the root, with the root and its slash cut off.
      ledger[path.substr(root.size() + 1)] = {static_cast<std::uint64_t>(st.st_size) + changed,
                                              kestrune::ingest::mtime_ms(st.st_mtim), "uploaded"};
    }
  }
  kestrune::links::FolderLink link;
  link.id = kestrune::links::link_id(root);
  link.path = root;
  link.event_id = "bench";
  // The link and its ledger are saved under config, where the PlainAppHandle below reads them for
  // scan_folder.
  if (!kestrune::links::save_to(config, {link}) ||
      !kestrune::ledger::save_to(config, link.id, ledger)) {
    std::fprintf(stderr, "cannot write the store or the ledger under %s\n", config.c_str());
    return 1;
  }
  std::printf("tree: %d folders x %d photos, ledger %zu entries (%.0f KB), made in %.1f s\n",
              folders, per_folder, ledger.size(),
              std::filesystem::file_size(kestrune::ledger::ledger_path(config, link.id)) / 1024.0,
              ms_since(build_start) / 1000);

  kestrune::PlainAppHandle app(config);
  std::size_t offered = 0;
  // Any scan error ends the program; offered keeps the count from the latest scan.
  auto run_scan = [&] {
    const auto start = Clock::now();
    auto result = kestrune::ledger::scan_folder(app, link.id);
    const double took = ms_since(start);
    if (!result) {
      std::fprintf(stderr, "scan_folder: %s\n", result.error().c_str());
      std::exit(1);
    }
    offered = result->size();
    return took;
  };

  // Warm the cache, then alternate so that both see the same conditions.
  run_find(root);
  // Find runs before the scan in each pair, and both get one untimed run first.
  run_scan();
  constexpr int kRounds = 9;
  std::vector<double> scans, finds;
  for (int r = 0; r < kRounds; ++r) {
    finds.push_back(run_find(root));
    scans.push_back(run_scan());
  }
  const double scan_ms = median(scans), find_ms = median(finds);
  std::printf("scan_folder: median %.1f ms (min %.1f), offered %zu\n", scan_ms,
              *std::min_element(scans.begin(), scans.end()), offered);
  std::printf("find -printf: median %.1f ms (min %.1f)\n", find_ms,
              *std::min_element(finds.begin(), finds.end()));
  // The budget is only printed; the exit status does not depend on the ratio.
  std::printf("ratio scan_folder / find: %.2f (budget 2.00)\n", scan_ms / find_ms);

  // One engine batch of 20 rows into the big ledger: load, merge, save with its flushes.
  std::vector<double> marks;
  // 15 batches of 20 rows named 0 to 299 under "Card new", so no name repeats across batches.
  for (int r = 0; r < 15; ++r) {
    std::vector<kestrune::ledger::LedgerRow> rows;
    for (int k = 0; k < 20; ++k) {
      rows.push_back({"Card new/IMG_" + std::to_string(r * 20 + k) + ".JPG", 4000000, 1765800000000,
                      "uploaded"});
    }
    const auto start = Clock::now();
    // Timed before the result is checked; a failed mark ends the program with status 1.
    auto count = kestrune::ledger::ledger_mark(app, link.id, rows);
    marks.push_back(ms_since(start));
    if (!count) {
      std::fprintf(stderr, "ledger_mark: %s\n", count.error().c_str());
      return 1;
    }
  }
  // ledger.size() is the in-memory count from the build, without the rows marked since.
  std::printf("ledger_mark of 20 rows into %zu entries: median %.1f ms, max %.1f ms (budget 150)\n",
              ledger.size(), median(marks), *std::max_element(marks.begin(), marks.end()));
  // The part that is the core's own work, without the disk flushes of the save.
  std::vector<double> cpu;
  // Load and encode only, no save, so this time excludes the disk flushes; an encoding under 2
  // bytes ends the program with status 1.
  for (int r = 0; r < 9; ++r) {
    const auto start = Clock::now();
    auto loaded = kestrune::ledger::load_from(config, link.id);
    const std::string bytes = kestrune::ledger::encode_ledger(loaded);
    cpu.push_back(ms_since(start));
    if (bytes.size() < 2) return 1;
  }
  std::printf("  of which reading, parsing and encoding the ledger: median %.1f ms\n", median(cpu));
  return 0;
}
