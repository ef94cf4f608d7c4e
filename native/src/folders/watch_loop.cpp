#include "folders/watch_loop.h"

#include <sys/stat.h>

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "folders/ingest.h"
#include "util/utf8.h"

namespace kestrune::watcher {
namespace {

// Size of a file, following symbolic links; nothing when it cannot be read.
std::optional<std::uint64_t> file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// The metadata of a regular file (following symbolic links); nothing for anything else (a
// folder, a pipe, a device) or when it cannot be read.
std::optional<struct stat> regular_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

}  // namespace

void to_json(util::OrderedJson& out, const FileReady& ready) {
  out = util::OrderedJson{{"link_id", ready.link_id},
                          {"path", ready.path},
                          {"rel_path", ready.rel_path},
                          {"size", ready.size},
                          {"mtime_ms", ready.mtime_ms}};
}

std::chrono::milliseconds stability_time(std::uint64_t stable_ms) {
  // Far beyond any sensible value, but it must not overflow the clock's arithmetic.
  constexpr std::uint64_t kLongest = std::uint64_t{1} << 40;
  const auto wanted = std::chrono::milliseconds(
      static_cast<std::int64_t>(stable_ms > kLongest ? kLongest : stable_ms));
  return wanted < kStabilityFloor ? kStabilityFloor : wanted;
}

void NotificationChannel::send(platform::NotifierMessage message) {
  {
    std::lock_guard lock(mutex_);
    if (receiver_gone_ || closed_) return;
    queue_.push_back(std::move(message));
  }
  ready_.notify_one();
}

void NotificationChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

void NotificationChannel::drop_receiver() {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  queue_.clear();
}

NotificationChannel::Outcome NotificationChannel::receive(std::chrono::milliseconds wait,
                                                          platform::NotifierMessage& out) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, wait, [this] { return !queue_.empty() || closed_; });
  if (!queue_.empty()) {
    out = std::move(queue_.front());
    queue_.pop_front();
    return Outcome::message;
  }
  return closed_ ? Outcome::closed : Outcome::timeout;
}

platform::NotifierHandler forward_to(std::shared_ptr<NotificationChannel> channel) {
  // Closes the channel when the last copy of the handler goes, with the notifier.
  struct SendingEnd {
    explicit SendingEnd(std::shared_ptr<NotificationChannel> c) : channel(std::move(c)) {}
    SendingEnd(const SendingEnd&) = delete;
    SendingEnd& operator=(const SendingEnd&) = delete;
    ~SendingEnd() { channel->close(); }
    std::shared_ptr<NotificationChannel> channel;
  };
  auto end = std::make_shared<SendingEnd>(std::move(channel));
  return [end](platform::NotifierMessage message) { end->channel->send(std::move(message)); };
}

SettlingFiles::SettlingFiles(std::string link_id, std::filesystem::path root,
                             std::chrono::milliseconds stability,
                             std::function<ledger::Ledger()> ledger)
    : link_id_(std::move(link_id)),
      root_(std::move(root)),
      stability_(stability),
      ledger_(std::move(ledger)) {}

void SettlingFiles::notice(const platform::Notification& notification, SteadyTime now) {
  // Only a tree nobody has seen is held against the ledger; read once for all its paths.
  const bool restored = notification.kind == platform::ChangeKind::restored;
  const ledger::Ledger recorded = restored && ledger_ ? ledger_() : ledger::Ledger{};
  for (const auto& path : notification.paths) {
    const std::string& key = path.native();
    if (!ingest::should_ingest(key)) continue;
    const auto st = regular_file(key);
    if (!st) continue;
    const auto size = static_cast<std::uint64_t>(st->st_size);
    const std::uint64_t mtime = ingest::mtime_ms(st->st_mtim);
    // What was announced and is unchanged stays announced; a file that grew after a writer's
    // pause, or another photo under the same name, is a new file to send.
    const auto announced = announced_files_.find(key);
    if (announced != announced_files_.end() && announced->second.size == size &&
        announced->second.mtime_ms == mtime) {
      continue;
    }
    if (restored && ledger::recorded_as_done(recorded, ingest::relative_path(root_.native(), key),
                                             size, mtime)) {
      continue;
    }
    settling_files_.insert_or_assign(key, Observation{size, now});
  }
}

std::vector<FileReady> SettlingFiles::quiet_turn(SteadyTime now) {
  std::vector<FileReady> ready;
  for (auto it = settling_files_.begin(); it != settling_files_.end();) {
    const auto st = regular_file(it->first);
    if (st && static_cast<std::uint64_t>(st->st_size) == it->second.size &&
        now - it->second.since >= stability_) {
      const std::uint64_t mtime = ingest::mtime_ms(st->st_mtim);
      ready.push_back(FileReady{link_id_, util::to_valid_utf8(it->first),
                                ingest::relative_path(root_.native(), it->first), it->second.size,
                                mtime});
      announced_files_.insert_or_assign(it->first, Identity{it->second.size, mtime});
      it = settling_files_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [path, observation] : settling_files_) {
    const auto size = file_size(path);
    if (size && *size != observation.size) observation = Observation{*size, now};
  }
  // Photos copied in name order reach the page in that order, as a scan would send them.
  std::stable_sort(ready.begin(), ready.end(),
                   [](const FileReady& a, const FileReady& b) { return a.rel_path < b.rel_path; });
  return ready;
}

bool SettlingFiles::is_settling(const std::filesystem::path& path) const {
  return settling_files_.contains(path.native());
}

bool SettlingFiles::is_announced(const std::filesystem::path& path) const {
  return announced_files_.contains(path.native());
}

void watch_loop(WatchParams params) noexcept {
  auto& stop = *params.stop;
  auto& channel = *params.channel;
  try {
    SettlingFiles files(params.link_id, params.root, params.stability, std::move(params.ledger));
    while (!stop.load()) {
      platform::NotifierMessage message;
      const auto outcome = channel.receive(kTurn, message);
      if (outcome == NotificationChannel::Outcome::message) {
        if (const auto* notification = std::get_if<platform::Notification>(&message)) {
          files.notice(*notification, params.now());
        }
        // A notifier error is dropped: the notifier repairs what it can by itself. The stop
        // flag, looked at below, ends the thread whichever message came.
        continue;
      }
      for (const auto& ready : files.quiet_turn(params.now())) {
        try {
          params.announce(ready);
        } catch (...) {
          // The file counts as announced all the same; the next scan offers it.
        }
      }
      if (outcome == NotificationChannel::Outcome::closed) break;
    }
  } catch (...) {
    // Out of memory in the thread's own maps: the watch ends and the next scan finds the rest.
  }
  channel.drop_receiver();
}

}  // namespace kestrune::watcher
