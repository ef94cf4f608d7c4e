/*
 * Finds the app's config, data and cache folders by the XDG base directory rules: an absolute XDG
 * variable wins, otherwise a fixed folder below HOME, with kAppIdentifier appended in both cases.
 */
#include "platform/config_dir.h"

#include <cstdlib>
#include <string_view>

namespace kestrune::platform {
namespace {

std::expected<std::filesystem::path, std::string> xdg_dir(const char* variable,
                                                          std::string_view home_fallback) {
  // A relative or empty value is ignored, as the XDG rules require.
  if (const char* xdg = std::getenv(variable); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / kAppIdentifier;
  }
  const char* home = std::getenv("HOME");
  // A missing or relative HOME leaves no fallback, so the call fails.
  if (home == nullptr || home[0] != '/') {
    return std::unexpected(std::string("no home directory: HOME is not set to an absolute path"));
  }
  return std::filesystem::path(home) / home_fallback / kAppIdentifier;
}

}  // namespace

std::expected<std::filesystem::path, std::string> app_config_dir() {
  return xdg_dir("XDG_CONFIG_HOME", ".config");
}

std::expected<std::filesystem::path, std::string> app_data_dir() {
  return xdg_dir("XDG_DATA_HOME", ".local/share");
}

std::expected<std::filesystem::path, std::string> app_cache_dir() {
  return xdg_dir("XDG_CACHE_HOME", ".cache");
}

}  // namespace kestrune::platform
