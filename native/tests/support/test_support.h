// Shared helpers of the native test suites: temporary folders, a recording application handle,
// running the harness as a real process.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/commands.h"
#include "util/app_handle.h"
#include "util/json.h"

namespace kestrune::testing {

// A fresh folder under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::filesystem::path& rel) const {
    return path_ / rel;
  }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view bytes);
[[nodiscard]] std::string read_file(const std::filesystem::path& path);
// The names in `folder`, sorted; none when it cannot be listed.
[[nodiscard]] std::vector<std::string> entry_names(const std::filesystem::path& folder);

// An application handle over a fixed configuration folder that records every event.
class RecordingApp : public AppHandle {
 public:
  explicit RecordingApp(std::filesystem::path dir) : dir_(std::move(dir)) {}
  [[nodiscard]] std::expected<std::filesystem::path, std::string> app_config_dir() const override {
    return dir_;
  }
  void emit(std::string_view event, const util::OrderedJson& payload) override;
  [[nodiscard]] std::vector<std::pair<std::string, util::OrderedJson>> events() const;

 private:
  std::filesystem::path dir_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, util::OrderedJson>> events_;
};

// A complete command context over a temporary configuration folder.
struct CommandFixture {
  TempDir config;
  RecordingApp app{config.path()};
  watcher::WatcherState watchers;
  scope::ScopeState scope;
  asio::thread_pool pool{4};
  CommandContext ctx{app, watchers, scope, pool};

  // Runs one call synchronously through the table.
  CommandAnswer call(std::string_view name, const util::Json& args) {
    return run_command(ctx, name, args);
  }
};

struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs a program with arguments and extra environment entries ("KEY=value"), capturing its
// output streams.
[[nodiscard]] ProcessResult run_process(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& env = {});

// Runs umount(8) with `args` as a user does: again while it says "target is busy", for up to
// ten seconds. A watch lists a folder's tree again when a mount inside it changes, and a
// folder open for that listing holds its mount for a moment, as any program reading it would.
// Empty when unmounted, else what umount said last.
[[nodiscard]] std::string unmount(const std::vector<std::string>& args);

// Makes `depth` folders named "d", each inside the one before, below `root` (by descriptors,
// so the tree may be deeper than any path the system accepts), and writes "IMG.jpg" into the
// folders at the depths in `photos_at` (1 is the first folder). Remove it with remove_deep.
void make_nested_folders(const std::filesystem::path& root, int depth,
                         const std::vector<int>& photos_at);
// Removes a tree of any depth.
void remove_deep(const std::filesystem::path& path);

// Runs `body` in a forked child and hands back the text it returns; nothing when the child
// neither answers nor ends within a few seconds (it blocked) or died.
[[nodiscard]] std::optional<std::string> answer_in_child(const std::function<std::string()>& body);

// `levels` arrays and objects in turn around a 0: deep enough to overflow any recursion over it.
[[nodiscard]] std::string nested_json(std::size_t levels);

// The path of the built kestrune-harness.
[[nodiscard]] std::string harness_path();

}  // namespace kestrune::testing
