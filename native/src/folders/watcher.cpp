#include "folders/watcher.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "folders/ledger.h"
#include "folders/links.h"
#include "folders/watch_loop.h"
#include "util/dirs.h"

namespace kestrune::watcher {
namespace {

constexpr std::string_view kPoisoned = "watch registry poisoned";

using Map = std::map<std::string, Running>;

// Runs `change` on the map under the registry lock. A lock that cannot be taken, a registry
// poisoned earlier, or a change that fails half-way (which poisons it) gives the poisoned text.
template <typename Change>
auto under_registry_lock(WatcherState& state, Change&& change)
    -> std::expected<std::invoke_result_t<Change, Map&>, std::string> {
  auto& registry = *state.registry;
  try {
    std::lock_guard lock(registry.mutex);
    if (registry.poisoned) return std::unexpected(std::string(kPoisoned));
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<Change, Map&>>) {
        change(registry.running);
        return {};
      } else {
        return change(registry.running);
      }
    } catch (...) {
      registry.poisoned = true;
      return std::unexpected(std::string(kPoisoned));
    }
  } catch (const std::system_error&) {
    return std::unexpected(std::string(kPoisoned));
  }
}

// Marks the starts under way (of one link, or all) as overtaken. Under the registry lock.
void cancel_starts(WatcherState::Registry& registry, const std::string* link_id) {
  for (auto& [ticket, start] : registry.starting) {
    if (link_id == nullptr || start.link_id == *link_id) start.cancelled = true;
  }
}

// Stops the link's running watch, makes earlier starts of the link still under way give way to
// this one, and takes the ticket that a stop cancels from now on: all in one hold of the lock.
std::expected<std::uint64_t, std::string> take_ticket(WatcherState& state,
                                                      const std::string& link_id) {
  std::optional<Running> former;
  auto ticket = under_registry_lock(state, [&](Map& running) {
    auto& registry = *state.registry;
    cancel_starts(registry, &link_id);
    if (auto node = running.extract(link_id); !node.empty())
      former.emplace(std::move(node.mapped()));
    const std::uint64_t mine = registry.next_ticket++;
    registry.starting.emplace(mine, WatcherState::Registry::Starting{link_id, false});
    return mine;
  });
  former.reset();  // outside the lock: flag set, then notifier released
  return ticket;
}

// A start under way: any way out before its entry is made gives the ticket back.
class StartTicket {
 public:
  StartTicket(WatcherState& state, std::uint64_t ticket) : state_(state), ticket_(ticket) {}
  StartTicket(const StartTicket&) = delete;
  StartTicket& operator=(const StartTicket&) = delete;
  ~StartTicket() {
    if (!spent_) {
      (void)under_registry_lock(state_, [&](Map&) { state_.registry->starting.erase(ticket_); });
    }
  }

  // Enters `entry` under the link id, spending the ticket, unless a stop came meanwhile; then
  // `entry` stops the new watch on leaving. Another start of the link that got here first gives
  // way, as if stopped. Whatever is stopped is stopped outside the lock.
  std::expected<void, std::string> enter(const std::string& link_id, Running entry) {
    std::optional<Running> replaced;
    spent_ = true;
    return under_registry_lock(state_, [&](Map& running) {
      auto& registry = *state_.registry;
      const auto mine = registry.starting.find(ticket_);
      const bool cancelled = mine == registry.starting.end() || mine->second.cancelled;
      if (mine != registry.starting.end()) registry.starting.erase(mine);
      if (cancelled) return;
      auto [slot, inserted] = running.try_emplace(link_id);
      if (!inserted) replaced.emplace(std::move(slot->second));
      slot->second = std::move(entry);
    });
  }

 private:
  WatcherState& state_;
  std::uint64_t ticket_;
  bool spent_ = false;
};

// A notifier watching `root` that forwards to `channel`.
std::expected<std::unique_ptr<platform::Notifier>, std::string> watch_folder(
    const std::string& root, const std::shared_ptr<NotificationChannel>& channel) {
  auto notifier = platform::make_notifier(forward_to(channel));
  if (!notifier) return std::unexpected(fmt::format("watcher init: {}", notifier.error()));
  if (auto watching = (*notifier)->watch(root); !watching) {
    return std::unexpected(fmt::format("watch {}: {}", root, watching.error()));
  }
  return notifier;
}

WatchParams watch_params(AppHandle& app, const std::string& link_id, const std::string& root,
                         std::uint64_t stable_ms, std::shared_ptr<std::atomic<bool>> stop,
                         std::shared_ptr<NotificationChannel> channel) {
  WatchParams params;
  params.link_id = link_id;
  params.root = root;
  params.stability = stability_time(stable_ms);
  params.stop = std::move(stop);
  params.channel = std::move(channel);
  params.announce = [app = &app](const FileReady& ready) {
    app->emit(kFileReadyEvent, util::OrderedJson(ready));
  };
  params.ledger = [app = &app, link_id] {
    const auto dir = links::config_dir(*app);
    return dir ? ledger::load_from(*dir, link_id) : ledger::Ledger{};
  };
  return params;
}

// Starts the watch thread, counted in `threads` until it ends (it holds them alive till then);
// nobody waits for it.
std::expected<void, std::string> start_thread(const std::shared_ptr<WatcherState::Threads>& threads,
                                              WatchParams params) {
  {
    std::lock_guard lock(threads->mutex);
    ++threads->live;
  }
  try {
    std::thread([params = std::move(params), threads]() mutable {
      watch_loop(std::move(params));
      std::lock_guard lock(threads->mutex);
      --threads->live;
      threads->ended.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(threads->mutex);
      --threads->live;
    }
    return std::unexpected(fmt::format("watch thread: {}", e.code().message()));
  }
  return {};
}

}  // namespace

Running& Running::operator=(Running&& other) noexcept {
  if (this != &other) {
    Running old(std::move(*this));
    notifier = std::move(other.notifier);
    stop = std::move(other.stop);
  }
  return *this;
}

Running::~Running() {
  if (stop) stop->store(true);
  notifier.reset();
}

std::expected<void, std::string> stop_one(WatcherState& state, const std::string& link_id) {
  auto taken = under_registry_lock(state, [&](Map& running) -> std::optional<Running> {
    cancel_starts(*state.registry, &link_id);
    auto node = running.extract(link_id);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
  });
  if (!taken) return std::unexpected(std::move(taken.error()));
  // `taken` goes out of scope here, outside the lock: flag set, then notifier released.
  return {};
}

std::expected<void, std::string> start_watch(AppHandle& app, WatcherState& state,
                                             const std::string& link_id, const std::string& root,
                                             std::uint64_t stable_ms) {
  if (!util::is_directory(root))
    return std::unexpected(fmt::format("watch folder not found: {}", root));
  auto ticket = take_ticket(state, link_id);
  if (!ticket) return std::unexpected(std::move(ticket.error()));
  StartTicket start(state, *ticket);
  auto channel = std::make_shared<NotificationChannel>();
  auto notifier = watch_folder(root, channel);
  if (!notifier) return std::unexpected(std::move(notifier.error()));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto started = start_thread(
      state.threads, watch_params(app, link_id, root, stable_ms, stop, std::move(channel)));
  if (!started) return started;
  return start.enter(link_id, Running(std::move(*notifier), std::move(stop)));
}

std::expected<void, std::string> stop_watch(WatcherState& state, const std::string& link_id) {
  return stop_one(state, link_id);
}

std::expected<void, std::string> stop_all_watches(WatcherState& state) {
  auto taken = under_registry_lock(state, [&](Map& running) {
    cancel_starts(*state.registry, nullptr);
    return std::exchange(running, {});
  });
  if (!taken) return std::unexpected(std::move(taken.error()));
  return {};
}

std::expected<std::vector<std::string>, std::string> active_watches(WatcherState& state) {
  return under_registry_lock(state, [](Map& running) {
    std::vector<std::string> ids;
    ids.reserve(running.size());
    for (const auto& [id, watch] : running) ids.push_back(id);
    return ids;
  });
}

bool wait_for_watch_threads(const WatcherState& state, std::chrono::milliseconds limit) {
  auto& threads = *state.threads;
  std::unique_lock lock(threads.mutex);
  return threads.ended.wait_for(lock, limit, [&] { return threads.live == 0; });
}

}  // namespace kestrune::watcher
