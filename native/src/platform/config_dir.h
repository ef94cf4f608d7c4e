// The per-user configuration directory of the application identifier on this platform.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kestrune::platform {

inline constexpr const char* kAppIdentifier = "com.kestrune.desktop";

// $XDG_CONFIG_HOME/com.kestrune.desktop when XDG_CONFIG_HOME is an absolute path, else
// $HOME/.config/com.kestrune.desktop. Fails when neither variable gives a usable folder.
[[nodiscard]] std::expected<std::filesystem::path, std::string> app_config_dir();

// The same rule for $XDG_DATA_HOME (~/.local/share) and $XDG_CACHE_HOME (~/.cache), used by the
// window for the web view's storage.
[[nodiscard]] std::expected<std::filesystem::path, std::string> app_data_dir();
[[nodiscard]] std::expected<std::filesystem::path, std::string> app_cache_dir();

}  // namespace kestrune::platform
