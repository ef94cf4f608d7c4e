#include "app/commands.h"

#include <fmt/format.h>

#include <array>
#include <asio/post.hpp>
#include <initializer_list>
#include <optional>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include "filetools/favorites.h"
#include "filetools/rename.h"
#include "folders/ledger.h"
#include "folders/links.h"
#include "folders/outcome.h"
#include "imaging/derive.h"
#include "uploader/uploader.h"
#include "util/decode.h"

namespace kestrune {
namespace {

// Parameters of a body that come from the context rather than from the arguments.
template <typename P>
constexpr bool kInjected =
    std::is_same_v<P, AppHandle&> || std::is_same_v<P, watcher::WatcherState&> ||
    std::is_same_v<P, scope::ScopeState&>;

template <typename P>
auto& inject(CommandContext& ctx) {
  if constexpr (std::is_same_v<P, AppHandle&>)
    return ctx.app;
  else if constexpr (std::is_same_v<P, watcher::WatcherState&>)
    return ctx.watchers;
  else
    return ctx.scope;
}

// Whether a decoded argument carries a NUL byte in a path. `spec` lists where its paths are:
// "key" for a text argument (or each text of a list), "key.field" for a field of each record
// of a list. A NUL would cut the path short for the system while the rest of the program goes
// on with the whole text, so such a path is refused before any body touches the file system.
bool holds_nul_path(const util::Json& value, std::string_view key,
                    std::span<const std::string_view> spec) {
  auto nul_in = [](const util::Json& text) {
    return text.is_string() && text.get_ref<const std::string&>().find('\0') != std::string::npos;
  };
  for (const std::string_view where : spec) {
    const auto dot = where.find('.');
    if (where.substr(0, dot) != key) continue;
    if (dot == std::string_view::npos) {
      if (nul_in(value)) return true;
      if (value.is_array()) {
        for (const auto& item : value)
          if (nul_in(item)) return true;
      }
      continue;
    }
    if (!value.is_array()) continue;
    const std::string field(where.substr(dot + 1));
    for (const auto& item : value) {
      if (item.is_object() && item.contains(field) && nul_in(item.at(field))) return true;
    }
  }
  return false;
}

// Holds one parameter of a body while the arguments are decoded.
template <typename P>
struct Slot {
  using Value = std::remove_cvref_t<P>;
  std::optional<Value> value;
  Value& get() { return *value; }
};
template <typename P>
requires kInjected<P>
struct Slot<P> {
  std::remove_reference_t<P>* ref = nullptr;
  P get() { return *ref; }
};

template <typename R>
CommandAnswer encode(std::expected<R, std::string>&& result) {
  if (!result) return std::unexpected(std::move(result.error()));
  if constexpr (std::is_void_v<R>) {
    return std::string("null");
  } else {
    util::OrderedJson j = std::move(*result);
    return util::dump_compact(j);
  }
}

template <typename F>
struct Body;
template <typename R, typename... P>
struct Body<std::expected<R, std::string> (*)(P...)> {
  static constexpr std::size_t kArguments = (0 + ... + (kInjected<P> ? 0 : 1));

  template <auto Fn>
  static CommandAnswer run(CommandContext& ctx, std::string_view name,
                           std::span<const std::string_view> keys,
                           std::span<const std::string_view> paths, const util::Json& args) {
    std::optional<std::string> failure;
    std::size_t next = 0;
    auto fill = [&]<typename Q>(std::type_identity<Q>) {
      Slot<Q> slot;
      if constexpr (kInjected<Q>) {
        slot.ref = &inject<Q>(ctx);
      } else {
        const std::string_view key = keys[next++];
        if (!failure) {
          auto value = decoding::argument<std::remove_cvref_t<Q>>(args, key, name);
          if (!value) {
            failure = std::move(value.error());
          } else if (args.is_object() && args.contains(key) &&
                     holds_nul_path(args.at(key), key, paths)) {
            failure = decoding::invalid_args(key, name, "a path cannot contain a NUL character");
          } else {
            slot.value = std::move(*value);
          }
        }
      }
      return slot;
    };
    // Braced initialisation runs the fills left to right: arguments decode in table order.
    std::tuple<Slot<P>...> slots{fill(std::type_identity<P>{})...};
    if (failure) return std::unexpected(std::move(*failure));
    return std::apply([](auto&... s) { return encode(Fn(s.get()...)); }, slots);
  }
};

using Runner = CommandAnswer (*)(CommandContext&, std::string_view,
                                 std::span<const std::string_view>,
                                 std::span<const std::string_view>, const util::Json&);

// A row's argument keys, held in the row itself (no command takes more than eight).
struct Keys {
  std::array<std::string_view, 8> items{};
  std::size_t count = 0;
  constexpr Keys() = default;
  constexpr Keys(std::initializer_list<std::string_view> list) {
    for (const std::string_view key : list) {
      if (count == items.size()) throw "a command takes at most eight argument keys";
      items[count++] = key;
    }
  }
  [[nodiscard]] constexpr std::span<const std::string_view> view() const {
    return {items.data(), count};
  }
};

struct Entry {
  std::string_view name;
  // The argument keys in the order of the body's parameters.
  Keys keys;
  // Where the arguments carry paths (see holds_nul_path).
  Keys paths;
  Runner run;
};

// One row of the table; a key list that does not match the body's parameters fails the build.
template <auto Fn>
consteval Entry command(std::string_view name, Keys keys, Keys paths = {}) {
  using B = Body<decltype(Fn)>;
  if (keys.count != B::kArguments) throw "argument keys must match the body's parameters";
  return Entry{name, keys, paths, &B::template run<Fn>};
}

// Every command the page can name, one row each: name, body, argument keys, path keys. Its size
// is the number of commands.
constexpr auto kTable = std::to_array<Entry>({
    command<&links::list_links>("list_links", {}),
    command<&links::add_link>("add_link", {"path", "eventId", "eventTitle", "quality"}, {"path"}),
    command<&links::update_link>("update_link", {"id", "active", "quality", "eventId", "eventTitle",
                                                 "fileOriginals", "addUploaded", "touchSync"}),
    command<&links::remove_link>("remove_link", {"id"}),
    command<&scope::scope_stale>("scope_stale", {}),
    command<&scope::scope_regrant>("scope_regrant", {"linkId", "path"}, {"path"}),
    command<&ledger::scan_folder>("scan_folder", {"linkId"}),
    command<&ledger::ledger_mark>("ledger_mark", {"linkId", "entries"}),
    command<&ledger::ledger_reset>("ledger_reset", {"linkId"}),
    command<&watcher::start_watch>("start_watch", {"linkId", "root", "stableMs"}, {"root"}),
    command<&watcher::stop_watch>("stop_watch", {"linkId"}),
    command<&watcher::stop_all_watches>("stop_all_watches", {}),
    command<&watcher::active_watches>("active_watches", {}),
    command<&outcome::move_ingested>("move_ingested", {"path", "outcome"}, {"path"}),
    command<&derive::compress_tier>("compress_tier", {"srcPath", "destPath", "tier"},
                                    {"srcPath", "destPath"}),
    command<&favorites::favourites_dest>("favourites_dest", {"parentDir", "client"}, {"parentDir"}),
    command<&favorites::extract_client_favourites>("extract_client_favourites",
                                                   {"names", "parentDir", "client", "matchByStem"},
                                                   {"parentDir"}),
    command<&favorites::extract_selected>("extract_selected",
                                          {"names", "sourceDir", "destDir", "matchByStem"},
                                          {"sourceDir", "destDir"}),
    command<&favorites::parse_favorites_csv>("parse_favorites_csv", {"path"}, {"path"}),
    command<&rename::plan_rename>("plan_rename", {"dir", "prefix", "start", "pad"}, {"dir"}),
    command<&rename::apply_rename>("apply_rename", {"plan"}, {"plan.from", "plan.to"}),
    command<&uploader::otp_request>("otp_request", {"base", "identifier"}),
    command<&uploader::otp_verify>("otp_verify", {"base", "identifier", "code"}),
    command<&uploader::list_events>("list_events", {"base", "token"}),
    command<&uploader::create_event>("create_event", {"base", "token", "title", "date", "venue",
                                                      "eventType", "customType", "accessMode"}),
    command<&uploader::create_session>("create_session",
                                       {"base", "token", "eventId", "totalFiles", "totalBytes"}),
    command<&uploader::upload_files>(
        "upload_files", {"base", "token", "eventId", "sessionId", "files"}, {"files.path"}),
    command<&uploader::fetch_client_favorites>("fetch_client_favorites",
                                               {"base", "token", "eventId"}),
});

const Entry* find(std::string_view name) {
  for (const auto& entry : kTable) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

std::string not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

// Runs a matched entry; a stray exception becomes the call's failure text.
CommandAnswer run_entry(CommandContext& ctx, const Entry& entry, const util::Json& args) {
  try {
    return entry.run(ctx, entry.name, entry.keys.view(), entry.paths.view(), args);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("{}: {}", entry.name, e.what()));
  } catch (...) {
    return std::unexpected(fmt::format("{}: unexpected failure", entry.name));
  }
}

}  // namespace

std::size_t worker_pool_size() {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max<std::size_t>(8, 2 * cores);
}

void dispatch_command(CommandContext& ctx, const std::string& name, util::Json args,
                      Responder respond) {
  const Entry* entry = find(name);
  if (entry == nullptr) {
    respond(std::unexpected(not_found(name)));
    return;
  }
  asio::post(ctx.pool, [&ctx, entry, args = std::move(args), respond = std::move(respond)] {
    respond(run_entry(ctx, *entry, args));
  });
}

CommandAnswer run_command(CommandContext& ctx, std::string_view name, const util::Json& args) {
  const Entry* entry = find(name);
  if (entry == nullptr) return std::unexpected(not_found(name));
  return run_entry(ctx, *entry, args);
}

std::span<const std::string_view> command_names() {
  static const auto names = [] {
    std::array<std::string_view, kTable.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = kTable[i].name;
    return out;
  }();
  return names;
}

}  // namespace kestrune
