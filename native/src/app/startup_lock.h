// One program at a time per configuration directory: the window and the harness both hold this
// lock for their whole life, so no two processes ever share a link store, its ledgers or its
// watches (the store's and the ledgers' own locks serialise only the threads of one process).
#pragma once

#include <expected>
#include <string>

#include "util/app_handle.h"

namespace kestrune::startup {

// The lock file inside the configuration directory.
inline constexpr const char* kConfigLockName = "kestrune.lock";

// Takes an exclusive lock (flock) on "kestrune.lock" in the configuration directory and keeps
// it until the process ends, however it ends; child processes do not inherit it. Calling it
// again for the same directory is no fault. With no configuration directory to be had there is
// nothing to guard (no command can write either), and nothing is locked.
// Failures, one line each: "Kestrune is already running: another process holds {lock file}",
// "cannot lock {lock file}: {cause}".
[[nodiscard]] std::expected<void, std::string> hold_config_lock(const AppHandle& app);

}  // namespace kestrune::startup
