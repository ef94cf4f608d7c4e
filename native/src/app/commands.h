// The command table: routes each named call from the page to its body on the worker pool.
#pragma once

#include <asio/thread_pool.hpp>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "folders/scope.h"
#include "folders/watcher.h"
#include "util/app_handle.h"
#include "util/json.h"

namespace kestrune {

// The answer to one call: the result as compact JSON text, or the failure text.
using CommandAnswer = std::expected<std::string, std::string>;
using Responder = std::function<void(CommandAnswer)>;

// What command bodies may be handed besides their arguments. Outlives every call.
struct CommandContext {
  AppHandle& app;
  watcher::WatcherState& watchers;
  scope::ScopeState& scope;
  asio::thread_pool& pool;
};

// The worker pool size: max(8, 2 x cores), so that uploads blocking on the network never
// starve the short commands.
[[nodiscard]] std::size_t worker_pool_size();

// `dispatch_command`: matches `name` byte for byte against the table. An unknown name is
// answered at once (on the calling thread) with "Command {} not found"; otherwise a task is
// posted to the pool that decodes the arguments, runs the body and answers. `respond` is
// called exactly once, from a worker thread for known names. Returns at once.
void dispatch_command(CommandContext& ctx, const std::string& name, util::Json args,
                      Responder respond);

// Runs one call to the end on the calling thread (the harness's `invoke` and the tests).
[[nodiscard]] CommandAnswer run_command(CommandContext& ctx, std::string_view name,
                                        const util::Json& args);

// The command names in table order, one per row of the table.
[[nodiscard]] std::span<const std::string_view> command_names();

}  // namespace kestrune
