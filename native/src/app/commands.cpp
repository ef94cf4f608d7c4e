#include "app/commands.h"

#include <fmt/format.h>

#include <array>
#include <asio/post.hpp>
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

struct Entry {
  std::string_view name;
  std::span<const std::string_view> keys;
  // Where the arguments carry paths (see holds_nul_path).
  std::span<const std::string_view> paths;
  Runner run;
};

template <auto Fn, std::size_t N>
constexpr Entry command(std::string_view name, const std::array<std::string_view, N>& keys,
                        std::span<const std::string_view> paths = {}) {
  using B = Body<decltype(Fn)>;
  static_assert(B::kArguments == N, "argument keys must match the body's parameters");
  return Entry{name, keys, paths, &B::template run<Fn>};
}

template <typename... K>
constexpr auto keys(K... k) {
  return std::array<std::string_view, sizeof...(K)>{k...};
}

// Argument key lists live in static storage so that entries can point at them.
constexpr auto kNone = std::array<std::string_view, 0>{};
constexpr auto kAddLink = keys("path", "eventId", "eventTitle", "quality");
constexpr auto kUpdateLink = keys("id", "active", "quality", "eventId", "eventTitle",
                                  "fileOriginals", "addUploaded", "touchSync");
constexpr auto kId = keys("id");
constexpr auto kLinkId = keys("linkId");
constexpr auto kRegrant = keys("linkId", "path");
constexpr auto kLedgerMark = keys("linkId", "entries");
constexpr auto kStartWatch = keys("linkId", "root", "stableMs");
constexpr auto kMoveIngested = keys("path", "outcome");
constexpr auto kCompressTier = keys("srcPath", "destPath", "tier");
constexpr auto kFavouritesDest = keys("parentDir", "client");
constexpr auto kExtractClient = keys("names", "parentDir", "client", "matchByStem");
constexpr auto kExtractSelected = keys("names", "sourceDir", "destDir", "matchByStem");
constexpr auto kPath = keys("path");
constexpr auto kPlanRename = keys("dir", "prefix", "start", "pad");
constexpr auto kApplyRename = keys("plan");
constexpr auto kOtpRequest = keys("base", "identifier");
constexpr auto kOtpVerify = keys("base", "identifier", "code");
constexpr auto kListEvents = keys("base", "token");
constexpr auto kCreateEvent =
    keys("base", "token", "title", "date", "venue", "eventType", "customType", "accessMode");
constexpr auto kCreateSession = keys("base", "token", "eventId", "totalFiles", "totalBytes");
constexpr auto kUploadFiles = keys("base", "token", "eventId", "sessionId", "files");
constexpr auto kFetchFavorites = keys("base", "token", "eventId");

// The arguments that name files or folders.
constexpr auto kPathOnly = keys("path");
constexpr auto kRootPath = keys("root");
constexpr auto kCompressPaths = keys("srcPath", "destPath");
constexpr auto kParentDir = keys("parentDir");
constexpr auto kExtractPaths = keys("sourceDir", "destDir");
constexpr auto kDir = keys("dir");
constexpr auto kPlanPaths = keys("plan.from", "plan.to");
constexpr auto kUploadPaths = keys("files.path");

// Every command the page can name; a new one changes this count and nothing else.
constexpr std::size_t kCommandCount = 28;

const std::array<Entry, kCommandCount>& table() {
  static const std::array<Entry, kCommandCount> entries = {
      command<&links::list_links>("list_links", kNone),
      command<&links::add_link>("add_link", kAddLink, kPathOnly),
      command<&links::update_link>("update_link", kUpdateLink),
      command<&links::remove_link>("remove_link", kId),
      command<&scope::scope_stale>("scope_stale", kNone),
      command<&scope::scope_regrant>("scope_regrant", kRegrant, kPathOnly),
      command<&ledger::scan_folder>("scan_folder", kLinkId),
      command<&ledger::ledger_mark>("ledger_mark", kLedgerMark),
      command<&ledger::ledger_reset>("ledger_reset", kLinkId),
      command<&watcher::start_watch>("start_watch", kStartWatch, kRootPath),
      command<&watcher::stop_watch>("stop_watch", kLinkId),
      command<&watcher::stop_all_watches>("stop_all_watches", kNone),
      command<&watcher::active_watches>("active_watches", kNone),
      command<&outcome::move_ingested>("move_ingested", kMoveIngested, kPathOnly),
      command<&derive::compress_tier>("compress_tier", kCompressTier, kCompressPaths),
      command<&favorites::favourites_dest>("favourites_dest", kFavouritesDest, kParentDir),
      command<&favorites::extract_client_favourites>("extract_client_favourites", kExtractClient,
                                                     kParentDir),
      command<&favorites::extract_selected>("extract_selected", kExtractSelected, kExtractPaths),
      command<&favorites::parse_favorites_csv>("parse_favorites_csv", kPath, kPathOnly),
      command<&rename::plan_rename>("plan_rename", kPlanRename, kDir),
      command<&rename::apply_rename>("apply_rename", kApplyRename, kPlanPaths),
      command<&uploader::otp_request>("otp_request", kOtpRequest),
      command<&uploader::otp_verify>("otp_verify", kOtpVerify),
      command<&uploader::list_events>("list_events", kListEvents),
      command<&uploader::create_event>("create_event", kCreateEvent),
      command<&uploader::create_session>("create_session", kCreateSession),
      command<&uploader::upload_files>("upload_files", kUploadFiles, kUploadPaths),
      command<&uploader::fetch_client_favorites>("fetch_client_favorites", kFetchFavorites),
  };
  return entries;
}

const Entry* find(std::string_view name) {
  for (const auto& entry : table()) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

std::string not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

// Runs a matched entry; a stray exception becomes the call's failure text.
CommandAnswer run_entry(CommandContext& ctx, const Entry& entry, const util::Json& args) {
  try {
    return entry.run(ctx, entry.name, entry.keys, entry.paths, args);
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
    std::array<std::string_view, kCommandCount> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = table()[i].name;
    return out;
  }();
  return names;
}

}  // namespace kestrune
