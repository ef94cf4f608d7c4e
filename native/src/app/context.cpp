/*
 * Turns the build's generated inputs into the fixed application context. The shell configuration
 * text is parsed strictly, then identity, the development URL, the window "main" and its
 * permission list are read from it, and the embedded files and window icon are checked and kept.
 * Each reader returns its first fault as one line prefixed "shell configuration: ". build_context
 * stops at the first failure in its order, so only one fault is ever reported.
 */
#include "app/context.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/json.h"

namespace kestrune::context {
namespace {

using util::OrderedJson;

// Converts to any expected with a text error, so every reader below can return it directly.
std::unexpected<std::string> bad(std::string_view what) {
  return std::unexpected(fmt::format("shell configuration: {}", what));
}

std::expected<std::string, std::string> text_at(const OrderedJson& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return bad(fmt::format("`{}` must be a text", key));
  return it->get<std::string>();
}

// Accepts only non-negative JSON integers from 1 to 100000: 1200 gives 1200, while 0, -5, 2.5 and
// 100001 all fail; the upper bound also keeps the cast to int in range.
std::expected<int, std::string> size_at(const OrderedJson& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() == 0 ||
      it->get<std::uint64_t>() > 100000) {
    return bad(fmt::format("`{}` must be a positive whole number", key));
  }
  return static_cast<int>(it->get<std::uint64_t>());
}

std::expected<WindowConfig, std::string> main_window(const OrderedJson& root) {
  auto app = root.find("app");
  if (app == root.end() || !app->is_object() || !app->contains("windows") ||
      !app->at("windows").is_array()) {
    return bad("`app.windows` must be a list");
  }
  for (const auto& w : app->at("windows")) {
    // Entries that are not objects or carry another label are skipped; the first "main" entry wins
    // and later ones are never read.
    if (!w.is_object() || w.value("label", "") != "main") continue;
    WindowConfig window;
    window.label = "main";
    // All six settings are read before any is checked, so with several faults the one reported
    // follows the check order below: title, url, width, height, minWidth, minHeight.
    auto title = text_at(w, "title");
    auto url = text_at(w, "url");
    auto width = size_at(w, "width");
    auto height = size_at(w, "height");
    auto min_width = size_at(w, "minWidth");
    auto min_height = size_at(w, "minHeight");
    if (!title) return std::unexpected(title.error());
    if (!url) return std::unexpected(url.error());
    if (!width) return std::unexpected(width.error());
    if (!height) return std::unexpected(height.error());
    if (!min_width) return std::unexpected(min_width.error());
    if (!min_height) return std::unexpected(min_height.error());
    window.title = *title;
    window.url = *url;
    window.width = *width;
    window.height = *height;
    window.min_width = *min_width;
    window.min_height = *min_height;
    return window;
  }
  return bad("no window \"main\"");
}

std::expected<PermissionList, std::string> main_permissions(const OrderedJson& root) {
  auto all = root.find("permissions");
  if (all == root.end() || !all->is_object() || !all->contains("main") ||
      !all->at("main").is_object()) {
    return bad("`permissions.main` must be an object");
  }
  const auto& main = all->at("main");
  PermissionList list;
  auto allow = main.find("allow");
  if (allow == main.end() || !allow->is_array())
    return bad("`permissions.main.allow` must be a list");
  for (const auto& entry : *allow) {
    if (!entry.is_string() || entry.get<std::string>().empty()) {
      return bad("`permissions.main.allow` must hold texts");
    }
    list.allowed.push_back(entry.get<std::string>());
  }
  auto schemes = main.find("openerSchemes");
  if (schemes == main.end() || !schemes->is_array()) {
    return bad("`permissions.main.openerSchemes` must be a list");
  }
  for (const auto& scheme : *schemes) {
    if (!scheme.is_string()) return bad("`permissions.main.openerSchemes` must hold texts");
    // A set, so repeated schemes collapse to one.
    list.opener_schemes.insert(scheme.get<std::string>());
  }
  return list;
}

}  // namespace

bool PermissionList::admits(std::string_view command) const {
  return std::ranges::any_of(allowed, [&](const std::string& entry) {
    // A trailing star turns the rest into a prefix: "plugin:dialog|*" admits "plugin:dialog|open",
    // and "*" alone admits every name; any other entry must match exactly.
    if (entry.ends_with('*')) {
      return command.starts_with(std::string_view(entry).substr(0, entry.size() - 1));
    }
    return command == entry;
  });
}

std::string acl_refusal(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

std::expected<Context, std::string> build_context(const ContextSource& source) {
  auto root = util::parse_strict(source.shell_config);
  // A parse failure and a root that is not an object give the same text.
  if (!root || !root->is_object()) return bad("not a valid JSON object");

  Context context;
  auto name = text_at(*root, "productName");
  if (!name) return std::unexpected(name.error());
  auto version = text_at(*root, "version");
  if (!version) return std::unexpected(version.error());
  auto identifier = text_at(*root, "identifier");
  if (!identifier) return std::unexpected(identifier.error());
  context.identity = {*name, *version, *identifier};

  auto build = root->find("build");
  if (build == root->end() || !build->is_object()) return bad("`build` must be an object");
  auto dev_url = text_at(*build, "devUrl");
  if (!dev_url) return std::unexpected(dev_url.error());
  context.dev_url = *dev_url;

  auto window = main_window(*root);
  if (!window) return std::unexpected(window.error());
  context.window = std::move(*window);

  auto permissions = main_permissions(*root);
  if (!permissions) return std::unexpected(permissions.error());
  context.permissions = std::move(*permissions);

  // The path is compared exactly, so "index.html" without the leading slash does not count.
  const bool has_index = std::ranges::any_of(
      source.files, [](const EmbeddedFile& file) { return file.path == "/index.html"; });
  if (!has_index) {
    return std::unexpected(std::string("embedded front end: no \"/index.html\" was built in"));
  }
  // Only spans are kept: the files and the icon stay in the caller's storage, which must outlive
  // the context.
  context.files = source.files;

  if (source.window_icon.size() != kWindowIconBytes) {
    return std::unexpected(fmt::format("window icon: {} bytes instead of {} (32 x 32 RGBA)",
                                       source.window_icon.size(), kWindowIconBytes));
  }
  context.window_icon = source.window_icon;
  return context;
}

}  // namespace kestrune::context
