// Folder watching at scale, with the real notifier and clock:
//   1. start_watch on a tree of 10,000 folders (target: under 1 s);
//   2. the process's CPU time over 10 idle seconds with that watch running (target: < 50 ms);
//   3. 1,000 photos copied into the watched tree at once, and a card folder of 1,000 photos
//      moved in whole: every photo announced exactly once, the last one within the stability
//      time plus 2 s of the last write;
//   4. the CPU time that mounts elsewhere on the machine cost each running watch: 200 tmpfs
//      mounted and unmounted outside every watched tree, with no watch and then with 8 watches
//      running (needs root; the mounts go under $KESTRUNE_BENCH_MOUNTS when it is set).
// Prints one line per figure and exits non-zero when a target is missed.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "folders/watcher.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint64_t kStableMs = 2000;  // what the front end asks for

class CountingApp : public kestrune::AppHandle {
 public:
  [[nodiscard]] std::expected<fs::path, std::string> app_config_dir() const override {
    return fs::temp_directory_path();
  }
  void emit(std::string_view, const kestrune::util::OrderedJson& payload) override {
    std::lock_guard lock(mutex_);
    ++count_[payload["path"].get<std::string>()];
    last_ = Clock::now();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    count_.clear();
  }
  std::pair<std::size_t, Clock::time_point> seen() {
    std::lock_guard lock(mutex_);
    return {count_.size(), last_};
  }
  std::size_t duplicates() {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [path, times] : count_) n += times - 1;
    return n;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, int> count_;
  Clock::time_point last_;
};

double cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Writes a file the way a copy does: 128 KiB pieces through write(2).
void write_photo(const fs::path& path, std::size_t bytes) {
  static const std::string piece(128 * 1024, '\xff');
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  for (std::size_t done = 0; done < bytes;) {
    const std::size_t n = std::min(piece.size(), bytes - done);
    if (::write(fd, piece.data(), n) != static_cast<ssize_t>(n)) std::abort();
    done += n;
  }
  ::close(fd);
}

bool report(const char* what, double value, double limit, const char* unit) {
  const bool ok = value < limit;
  fmt::print("{:<52} {:>9.1f} {} (target < {:.0f} {}) {}\n", what, value, unit, limit, unit,
             ok ? "ok" : "MISSED");
  return ok;
}

// Waits for `expected` announcements; returns the time of the last one.
bool wait_for_all(CountingApp& app, std::size_t expected, Clock::time_point last_write,
                  const char* what) {
  const auto give_up = last_write + std::chrono::milliseconds(kStableMs) + 30s;
  while (app.seen().first < expected && Clock::now() < give_up) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(1500ms);  // duplicates would show up by now
  const auto [count, last] = app.seen();
  fmt::print("{:<52} {:>9} of {}, {} announced twice or more\n", what, count, expected,
             app.duplicates());
  const double latency = ms_between(last_write, last);
  const bool ok = count == expected && app.duplicates() == 0;
  return report("  last announcement after the last write", latency,
                static_cast<double>(kStableMs) + 2000, "ms") &&
         ok;
}

// A private tmpfs at `at` to mount the storm in: nothing propagates to other namespaces, and one
// lazy detach undoes every mount below it, whatever happened.
struct MountPlace {
  fs::path at;
  bool ok = false;
  explicit MountPlace(fs::path where) : at(std::move(where)) {
    fs::create_directories(at);
    ok = ::mount("kestrune-bench", at.c_str(), "tmpfs", 0, "size=1m") == 0 &&
         ::mount(nullptr, at.c_str(), nullptr, MS_PRIVATE, nullptr) == 0;
  }
  MountPlace(const MountPlace&) = delete;
  MountPlace& operator=(const MountPlace&) = delete;
  ~MountPlace() { ::umount2(at.c_str(), MNT_DETACH); }
};

constexpr int kStormMounts = 200;

// Process CPU time of mounting and unmounting `kStormMounts` tmpfs under `place`, and of what
// the running watches do about it until they have caught up.
double storm_cpu_ms(const fs::path& place) {
  const double before = cpu_ms();
  for (int i = 0; i < kStormMounts; ++i) {
    const fs::path point = place / fmt::format("m{:03}", i);
    fs::create_directory(point);
    if (::mount("kestrune-bench", point.c_str(), "tmpfs", 0, "size=64k") != 0) std::abort();
  }
  for (int i = kStormMounts - 1; i >= 0; --i) {
    if (::umount2((place / fmt::format("m{:03}", i)).c_str(), 0) != 0) std::abort();
  }
  std::this_thread::sleep_for(2s);
  return cpu_ms() - before;
}

bool mount_storm(const fs::path& base) {
  if (::geteuid() != 0) {
    fmt::print("mounts elsewhere: skipped, mounting needs root\n");
    return true;
  }
  const char* given = std::getenv("KESTRUNE_BENCH_MOUNTS");
  const MountPlace place(given != nullptr && *given != '\0' ? fs::path(given) / "storm"
                                                            : base / "storm");
  if (!place.ok) {
    fmt::print("mounts elsewhere: skipped, no tmpfs mount here\n");
    return true;
  }
  const double alone = storm_cpu_ms(place.at);
  constexpr int kWatches = 8;
  CountingApp app;
  kestrune::watcher::WatcherState state;
  for (int w = 0; w < kWatches; ++w) {
    const fs::path tree = base / fmt::format("small{}", w);
    for (int f = 0; f < 10; ++f) fs::create_directories(tree / fmt::format("f{}", f));
    if (!kestrune::watcher::start_watch(app, state, fmt::format("small{}", w), tree.string(),
                                        kStableMs)) {
      std::abort();
    }
  }
  std::this_thread::sleep_for(1s);
  const double watched = storm_cpu_ms(place.at);
  (void)kestrune::watcher::stop_all_watches(state);
  (void)kestrune::watcher::wait_for_watch_threads(state, 5s);
  fmt::print("{:<52} {:>9.1f} ms, {:.1f} ms with {} watches\n",
             fmt::format("{} mounts elsewhere, made and undone, no watch", kStormMounts), alone,
             watched, kWatches);
  return report("  process CPU they cost per watch", (watched - alone) / kWatches, 50, "ms");
}

}  // namespace

int main(int argc, char** argv) {
  const bool only_mounts = argc > 1 && std::string_view(argv[1]) == "mounts";
  const fs::path base =
      fs::temp_directory_path() / fmt::format("kestrune-watch-bench-{}", getpid());
  const fs::path tree = base / "tree";
  bool ok = true;
  if (only_mounts) {
    ok = mount_storm(base);
    std::error_code ec;
    fs::remove_all(base, ec);
    return ok ? 0 : 1;
  }

  // 100 × 100 folders (plus the 100 in the middle level): 10,100 folders in all.
  for (int i = 0; i < 100; ++i) {
    for (int j = 0; j < 100; ++j) fs::create_directories(tree / fmt::format("d{:03}/e{:03}", i, j));
  }
  fmt::print("tree: {} folders under {}\n", 100 * 100 + 100, tree.string());

  // What the process costs doing nothing, to read the watch's own figure against.
  {
    std::this_thread::sleep_for(1s);
    const double before = cpu_ms();
    std::this_thread::sleep_for(3s);
    fmt::print("{:<52} {:>9.1f} ms\n", "process CPU over 3 idle seconds, no watch yet",
               cpu_ms() - before);
  }

  CountingApp app;
  kestrune::watcher::WatcherState state;
  const auto begin = Clock::now();
  auto started = kestrune::watcher::start_watch(app, state, "bench", tree.string(), kStableMs);
  const double start_ms = ms_between(begin, Clock::now());
  if (!started) {
    fmt::print("start_watch failed: {}\n", started.error());
    return 1;
  }
  ok &= report("start_watch on 10,100 folders", start_ms, 1000, "ms");

  std::this_thread::sleep_for(1s);  // let start-up settle before measuring idle cost
  const double cpu_before = cpu_ms();
  std::this_thread::sleep_for(10s);
  ok &= report("process CPU over 10 idle seconds", cpu_ms() - cpu_before, 50, "ms");

  // 1,000 photos copied into folders across the tree, as fast as one writer goes.
  constexpr int kPhotos = 1000;
  constexpr std::size_t kBytes = 256 * 1024;
  Clock::time_point last_write;
  {
    const auto t = Clock::now();
    for (int k = 0; k < kPhotos; ++k) {
      write_photo(tree / fmt::format("d{:03}/e{:03}/IMG_{:04}.JPG", k % 100, (k * 7) % 100, k),
                  kBytes);
    }
    last_write = Clock::now();
    fmt::print("copied {} photos of {} KiB in {:.0f} ms\n", kPhotos, kBytes / 1024,
               ms_between(t, last_write));
  }
  ok &= wait_for_all(app, kPhotos, last_write, "photos copied in, announced");

  // A card folder of 1,000 photos made beside the tree and moved in whole.
  app.clear();
  {
    const fs::path card = base / "card";
    for (int k = 0; k < kPhotos; ++k) {
      const fs::path folder = card / fmt::format("DCIM/{}CANON", 100 + k / 250);
      if (k % 250 == 0) fs::create_directories(folder);
      write_photo(folder / fmt::format("IMG_{:04}.CR3", k), 64 * 1024);
    }
    fs::rename(card, tree / "d050/card");
    last_write = Clock::now();
  }
  ok &= wait_for_all(app, kPhotos, last_write, "card folder moved in, announced");

  (void)kestrune::watcher::stop_all_watches(state);
  (void)kestrune::watcher::wait_for_watch_threads(state, 5s);
  ok &= mount_storm(base);
  std::error_code ec;
  fs::remove_all(base, ec);
  fmt::print("{}\n", ok ? "all targets met" : "some target missed");
  return ok ? 0 : 1;
}
