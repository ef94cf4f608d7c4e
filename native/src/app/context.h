// The application context: identity, the window "main", the page's permission list and the
// embedded front end, all fixed when the program is built. Plain data with no GTK in it; the
// window shell turns it into a window.
#pragma once

#include <cstddef>
#include <expected>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::context {

// One file of the front end as the build stored it: a Brotli stream and its expanded size.
struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/assets/index-x.js", ...
  std::span<const unsigned char> stored;
  std::size_t expanded_size = 0;
};

// What the build generates: the shell configuration text (native/shell.json), the embedded
// files sorted by path, and the 32 x 32 window icon in 8-bit RGBA.
struct ContextSource {
  std::string_view shell_config;
  std::span<const EmbeddedFile> files;
  std::span<const unsigned char> window_icon;
};

struct Identity {
  std::string product_name;  // "Kestrune"
  std::string version;       // "1.0.0"
  std::string identifier;    // "com.kestrune.desktop"
};

struct WindowConfig {
  std::string label;  // "main"
  std::string title;
  std::string url;  // the page inside the embedded front end, "index.html"
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

// The facilities one window's page may call besides the command table, by exact name
// ("plugin:dialog|open"); an entry ending in "*" admits every name it prefixes.
struct PermissionList {
  std::vector<std::string> allowed;
  // The schemes the opener may hand to the system ("http", "https", "mailto", "tel").
  std::set<std::string> opener_schemes;

  [[nodiscard]] bool admits(std::string_view command) const;
};

struct Context {
  Identity identity;
  WindowConfig window;
  PermissionList permissions;
  std::string dev_url;  // the development server's page, "http://localhost:1420/"
  std::span<const EmbeddedFile> files;
  std::span<const unsigned char> window_icon;
};

inline constexpr std::size_t kWindowIconBytes = std::size_t{32} * 32 * 4;

// Builds the context from what the build generated. Fails with one line when the shell
// configuration is not valid JSON or lacks a setting, when the window "main" is missing, when
// the embedded front end has no "/index.html", or when the icon is not 4,096 bytes.
[[nodiscard]] std::expected<Context, std::string> build_context(const ContextSource& source);

// "Command {} not allowed by ACL".
[[nodiscard]] std::string acl_refusal(std::string_view command);

}  // namespace kestrune::context
