// The watch thread of one running watch: it receives the notifier's messages over a channel,
// follows candidate files until their size has held for the stability time, and announces each
// settled photo with "watcher://file-ready", once for as long as it stays unchanged. The settling
// state belongs to the thread alone; only the channel and the stop flag are shared.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "folders/ledger.h"
#include "platform/notifier.h"
#include "util/json.h"

namespace kestrune::watcher {

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::string_view kFileReadyEvent = "watcher://file-ready";
inline constexpr std::chrono::milliseconds kTurn{400};
inline constexpr std::chrono::milliseconds kStabilityFloor{500};

// The payload of "watcher://file-ready".
struct FileReady {
  std::string link_id;
  std::string path;  // as the notifier reported it, invalid UTF-8 replaced by U+FFFD
  std::string rel_path;
  std::uint64_t size = 0;
  std::uint64_t mtime_ms = 0;
};
void to_json(util::OrderedJson& out, const FileReady& ready);

// The stability time a watch uses for a requested number of milliseconds: never below 500 ms.
[[nodiscard]] std::chrono::milliseconds stability_time(std::uint64_t stable_ms);

// The unbounded channel from the notifier's handler to the watch thread. Thread-safe.
class NotificationChannel {
 public:
  // Queues a message; dropped without a word once the receiver has gone.
  void send(platform::NotifierMessage message);
  // No more messages will come: the notifier has been released.
  void close();
  // The watch thread has ended: later sends are dropped.
  void drop_receiver();

  enum class Outcome { message, timeout, closed };
  // Waits at most `wait` for a message. Queued messages are handed out before `closed`.
  [[nodiscard]] Outcome receive(std::chrono::milliseconds wait, platform::NotifierMessage& out);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<platform::NotifierMessage> queue_;
  bool closed_ = false;
  bool receiver_gone_ = false;
};

// A notifier handler that forwards everything to `channel` and closes it when the handler is
// destroyed, that is when the notifier that holds it is released.
[[nodiscard]] platform::NotifierHandler forward_to(std::shared_ptr<NotificationChannel> channel);

// The settling state of one watch, driven with explicit times so that its rules can be checked
// without waiting. Reads the file system (metadata, the ingest filter); not thread-safe.
class SettlingFiles {
 public:
  // `ledger` gives the link's ledger as it stands; it is read only for a tree nobody has seen
  // (a `restored` notification). None: an empty ledger.
  SettlingFiles(std::string link_id, std::filesystem::path root,
                std::chrono::milliseconds stability,
                std::function<ledger::Ledger()> ledger = nullptr);

  // Every named path that is a regular file (following symbolic links) and passes the ingest
  // filter starts settling afresh at `now` with its current size, unless it is, by size and
  // modification time, what was announced under its path: an unchanged file is announced once,
  // a file that changed after its announcement (a writer that paused, another photo under the
  // same name) again. A `restored` notification names a tree nobody has seen (the watched
  // folder back at its path, a card mounted inside the tree), which may hold other files under
  // the paths announced before; there a file also does not settle when the ledger records it
  // as done (uploaded, duplicate), so what arrived meanwhile is announced and nothing is sent
  // twice.
  void notice(const platform::Notification& notification, SteadyTime now);

  // The settle test of a quiet turn: every settling file that is still a regular file, whose
  // size still equals the recorded size and whose recorded time lies at least the stability
  // time before `now` is moved to the announced set and returned, with the size and time of
  // one reading of its metadata, in the byte order of `rel_path` (as a scan lists them); every
  // other readable file whose size changed gets its new size with the time `now`.
  [[nodiscard]] std::vector<FileReady> quiet_turn(SteadyTime now);

  [[nodiscard]] bool is_settling(const std::filesystem::path& path) const;
  [[nodiscard]] bool is_announced(const std::filesystem::path& path) const;

 private:
  struct Observation {
    std::uint64_t size = 0;
    SteadyTime since;
  };
  // What an announcement said of the file.
  struct Identity {
    std::uint64_t size = 0;
    std::uint64_t mtime_ms = 0;
  };

  std::string link_id_;
  std::filesystem::path root_;
  std::chrono::milliseconds stability_;
  std::function<ledger::Ledger()> ledger_;
  std::unordered_map<std::string, Observation> settling_files_;
  std::unordered_map<std::string, Identity> announced_files_;
};

struct WatchParams {
  std::string link_id;
  std::filesystem::path root;
  std::chrono::milliseconds stability{kStabilityFloor};
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<NotificationChannel> channel;
  // Sends one settled file to the page (as "watcher://file-ready"); called on the watch thread.
  std::function<void(const FileReady&)> announce;
  // The link's ledger when the folder comes back; none: an empty ledger.
  std::function<ledger::Ledger()> ledger;
  // The monotonic clock of the settle test; tests put their own in.
  std::function<SteadyTime()> now = [] { return std::chrono::steady_clock::now(); };
};

// Runs one watch until its stop flag is found set or its channel closes. Never throws; the
// thread's state, the receiving end and the copy of the stop flag are released on return.
void watch_loop(WatchParams params) noexcept;

}  // namespace kestrune::watcher
