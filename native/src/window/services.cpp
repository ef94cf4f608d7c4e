// The shell's services for the page: native dialogs, the opener and the credential store.
#include <fmt/format.h>
#include <sys/stat.h>

#include <memory>
#include <optional>

#include "platform/keyring.h"
#include "util/decode.h"
#include "window/main_thread.h"
#include "window/shell.h"

namespace kestrune::shell {
namespace {

using util::Json;

// Reads one argument of a service call with the command table's decoder. Here a null stands for
// a missing key, a required one too.
template <typename T>
std::expected<std::optional<T>, std::string> argument(const Json& args, std::string_view key,
                                                      std::string_view command, bool required) {
  // Optional keys go straight to the decoder for std::optional<T>; required ones get the null
  // check below first.
  if (!required) return decoding::argument<std::optional<T>>(args, key, command);
  // An explicit null on a required key gets the same missing-key failure as an absent key,
  // whatever the plain decoder would say about a null.
  if (args.is_object() && args.contains(key) && args.at(key).is_null()) {
    return std::unexpected(decoding::missing_key(key, command));
  }
  auto value = decoding::argument<T>(args, key, command);
  if (!value) return std::unexpected(std::move(value.error()));
  // A required value is always wrapped, so callers may dereference the optional without checking
  // it.
  return std::optional<T>(std::move(*value));
}

// The type is spliced in as a template argument and a declaration, where it cannot be
// parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define KESTRUNE_ARG(var, type, key, command, required)                          \
  auto var##_read = argument<type>(args, key, command, required);                \
  if (!var##_read) return reply(std::unexpected(std::move(var##_read.error()))); \
  std::optional<type> var = std::move(*var##_read)
// NOLINTEND(bugprone-macro-parentheses)

// "*.[jJ][pP][gG]": extensions match whatever their case.
std::string any_case_pattern(const std::string& extension) {
  // Extension jPg gives *.[jJ][pP][gG], and a.b gives *.[aA].[bB].
  std::string pattern = "*.";
  for (const char c : extension) {
    if (g_ascii_isalpha(c)) {
      pattern += '[';
      pattern += g_ascii_tolower(c);
      pattern += g_ascii_toupper(c);
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

// Answers a file chooser: the path, the list of paths, or null when cancelled.
void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes back the pair handed over by dialog_open, so it and its Reply are freed on return;
  // second tells whether several paths were asked for.
  auto s = take_back<std::pair<Reply, bool>>(data);
  Json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    Json paths = Json::array();
    for (GSList* n = names; n != nullptr; n = n->next) {
      paths.push_back(static_cast<const char*>(n->data));
    }
    g_slist_free_full(names, g_free);
    // With multiple, the answer is an array even for one path; otherwise it is the first path, or
    // null if none came back.
    if (s->second) {
      answer = std::move(paths);
    } else if (!paths.empty()) {
      answer = paths.front();
    }
  }
  // Cancel and any other response than accept answer null.
  s->first(util::dump_compact(util::OrderedJson(answer)));
  // Drops the reference from gtk_file_chooser_native_new once the chooser has answered.
  g_object_unref(dialog);
}

void dialog_open(Shell& shell, const Json& args, Reply reply) {
  constexpr const char* kName = "plugin:dialog|open";
  KESTRUNE_ARG(directory, bool, "directory", kName, false);
  KESTRUNE_ARG(multiple, bool, "multiple", kName, false);
  KESTRUNE_ARG(title, std::string, "title", kName, false);
  KESTRUNE_ARG(default_path, std::string, "defaultPath", kName, false);
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;
  // Filters are checked before any window is made, so a malformed entry fails the call with
  // nothing shown.
  if (args.is_object() && args.contains("filters") && !args.at("filters").is_null()) {
    const Json& list = args.at("filters");
    auto bad = [&](const std::string& inner) {
      return reply(std::unexpected(decoding::invalid_args("filters", kName, inner)));
    };
    // bad answers the call and its result is returned, so each failure ends dialog_open here.
    if (!list.is_array()) return bad(decoding::invalid_type(list, "a sequence"));
    for (const Json& filter : list) {
      if (!filter.is_object()) return bad(decoding::invalid_type(filter, "struct DialogFilter"));
      auto name = decoding::field<std::string>(filter, "name");
      if (!name) return bad(name.error());
      auto extensions = decoding::field<std::vector<std::string>>(filter, "extensions");
      if (!extensions) return bad(extensions.error());
      filters.emplace_back(std::move(*name), std::move(*extensions));
    }
  }

  const bool folder = directory.value_or(false);
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title ? title->c_str() : (folder ? "Choose a folder" : "Choose files"), shell.window(),
      folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Open",
      "_Cancel");
  GtkFileChooser* as_chooser = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(as_chooser, multiple.value_or(false) ? TRUE : FALSE);
  // Local files only, so each returned name is a path on disk.
  gtk_file_chooser_set_local_only(as_chooser, TRUE);
  for (const auto& [name, extensions] : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name.c_str());
    for (const auto& extension : extensions) {
      // A bare * matches every name, where any_case_pattern would give *.[*].
      gtk_file_filter_add_pattern(filter,
                                  extension == "*" ? "*" : any_case_pattern(extension).c_str());
    }
    gtk_file_chooser_add_filter(as_chooser, filter);
  }
  // A folder becomes the starting folder and an existing file is preselected; a path that does not
  // exist is ignored.
  if (default_path && !default_path->empty()) {
    if (g_file_test(default_path->c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(as_chooser, default_path->c_str());
    } else if (g_file_test(default_path->c_str(), G_FILE_TEST_EXISTS)) {
      gtk_file_chooser_set_filename(as_chooser, default_path->c_str());
    }
  }
  // The reply moves into heap state that on_chooser_response takes back; this function no longer
  // touches reply after here.
  auto* state = hand_over(std::pair<Reply, bool>(std::move(reply), multiple.value_or(false)));
  g_signal_connect(chooser, "response", G_CALLBACK(on_chooser_response), state);
  // Modal to the shell's window; showing returns at once, and the answer arrives through the
  // response signal.
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void dialog_message(Shell& shell, const Json& args, const Reply& reply) {
  constexpr const char* kName = "plugin:dialog|message";
  // Only message is required; a missing title falls back to the product name, and a missing or
  // unknown kind to an information dialog.
  KESTRUNE_ARG(message, std::string, "message", kName, true);
  KESTRUNE_ARG(title, std::string, "title", kName, false);
  KESTRUNE_ARG(kind, std::string, "kind", kName, false);
  GtkMessageType type = GTK_MESSAGE_INFO;
  // Comparing the optional with a string is false when kind is absent, so the type stays
  // information.
  if (kind == "warning") type = GTK_MESSAGE_WARNING;
  if (kind == "error") type = GTK_MESSAGE_ERROR;
  GtkWidget* dialog = gtk_message_dialog_new(shell.window(), GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                             GTK_BUTTONS_OK, "%s", message->c_str());
  gtk_window_set_title(GTK_WINDOW(dialog),
                       title ? title->c_str() : shell.context().identity.product_name.c_str());
  // The dialog destroys itself on any response, including being closed.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
  // The page goes on at once; the dialog stays until the user dismisses it.
  reply(std::string("null"));
}

void opener_open_url(Shell& shell, const Json& args, Reply reply) {
  constexpr const char* kName = "plugin:opener|open_url";
  KESTRUNE_ARG(url, std::string, "url", kName, true);
  // Text without a valid scheme gives null here, which becomes an empty string and is checked
  // against the allowed schemes like any other.
  gchar* scheme = g_uri_parse_scheme(url->c_str());
  std::string lowered = scheme != nullptr ? scheme : "";
  g_free(scheme);
  // Schemes compare in lower case, so an upper-case HTTPS scheme passes when https is allowed.
  for (auto& c : lowered) c = static_cast<char>(g_ascii_tolower(c));
  if (!shell.context().permissions.opener_schemes.contains(lowered)) {
    return reply(std::unexpected(fmt::format("Not allowed to open url {}", *url)));
  }
  // launch answers through the callback: null on success, its failure text otherwise.
  shell.launch(*url, [reply = std::move(reply)](std::expected<void, std::string> done) {
    reply(done ? CommandAnswer(std::string("null")) : std::unexpected(done.error()));
  });
}

// Everything a reveal needs after the asynchronous D-Bus call, carried as GLib user data and taken
// back by its callback.
struct RevealJob {
  Shell* shell;
  std::string path;
  Reply reply;
};

// Opens the folder that holds the item.
void reveal_parent(std::unique_ptr<RevealJob> job) {
  // For /tmp/a/b.txt the parent is /tmp/a, which is then opened as a file URI.
  gchar* parent = g_path_get_dirname(job->path.c_str());
  // When the parent cannot become a URI, an empty address goes to launch, and launch's result
  // answers the call.
  gchar* parent_uri = g_filename_to_uri(parent, nullptr, nullptr);
  job->shell->launch(
      parent_uri != nullptr ? parent_uri : "",
      [reply = std::move(job->reply)](std::expected<void, std::string> done) {
        reply(done ? CommandAnswer(std::string("null")) : std::unexpected(done.error()));
      });
  g_free(parent);
  g_free(parent_uri);
}

void opener_reveal(Shell& shell, const Json& args, Reply reply) {
  constexpr const char* kName = "plugin:opener|reveal_item_in_dir";
  KESTRUNE_ARG(path, std::string, "path", kName, true);
  struct stat info {};
  // A relative path, or one stat cannot reach, is refused before any file manager is asked.
  if (!g_path_is_absolute(path->c_str()) || ::stat(path->c_str(), &info) != 0) {
    return reply(std::unexpected(fmt::format("reveal {}: no such file or folder", *path)));
  }
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path->c_str(), nullptr, &error);
  if (uri == nullptr) {
    auto text = fmt::format("reveal {}: {}", *path, error->message);
    g_error_free(error);
    return reply(std::unexpected(text));
  }
  // The file manager shows the item selected; without one, its folder opens instead.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // Without a session bus the parent folder opens straight away.
  if (bus == nullptr) {
    reveal_parent(std::make_unique<RevealJob>(RevealJob{&shell, *path, std::move(reply)}));
    g_free(uri);
    return;
  }
  // ShowItems gets the single URI and an empty second string; a failure, including no answer
  // within 5000 ms, falls back to the parent folder.
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new_parsed("([%s], '')", uri), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Owns the job again: a failed call hands it on to reveal_parent, and a success answers
        // null.
        auto j = take_back<RevealJob>(data);
        GError* failure = nullptr;
        GVariant* value =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &failure);
        if (value == nullptr) {
          g_error_free(failure);
          reveal_parent(std::move(j));
          return;
        }
        g_variant_unref(value);
        j->reply(std::string("null"));
      },
      hand_over(RevealJob{&shell, *path, std::move(reply)}));
  // Releases the reference g_bus_get_sync gave; the URI was already copied into the variant.
  g_object_unref(bus);
  g_free(uri);
}

// The token is read on the main thread; only storing it runs on the pool, whose answer reaches the
// page through reply.
void keyring_set(Shell& shell, const Json& args, Reply reply) {
  auto token_read = argument<std::string>(args, "token", "plugin:keyring|set", true);
  if (!token_read) return reply(std::unexpected(std::move(token_read.error())));
  // A required argument comes back filled, so the empty default of value_or is never used here.
  std::string token = token_read->value_or(std::string());
  shell.on_pool(
      [token = std::move(token)]() -> CommandAnswer {
        auto stored = platform::keyring::store_token(token);
        if (!stored) return std::unexpected(std::move(stored.error()));
        return std::string("null");
      },
      std::move(reply));
}

// Reading runs on the pool, off the main thread, and its answer goes through reply.
void keyring_get(Shell& shell, const Json&, Reply reply) {
  shell.on_pool(
      []() -> CommandAnswer {
        auto token = platform::keyring::read_token();
        if (!token) return std::unexpected(std::move(token.error()));
        // No stored token answers null, and a stored token is answered as a JSON string.
        if (!*token) return std::string("null");
        return util::dump_compact(util::OrderedJson(**token));
      },
      std::move(reply));
}

// Deleting runs on the pool and answers null on success or the store's failure text.
void keyring_delete(Shell& shell, const Json&, Reply reply) {
  shell.on_pool(
      []() -> CommandAnswer {
        auto deleted = platform::keyring::delete_token();
        if (!deleted) return std::unexpected(std::move(deleted.error()));
        return std::string("null");
      },
      std::move(reply));
}

}  // namespace

// Keyring services are always present. Dialog and opener commands exist only when their service is
// registered; registering one twice only writes the same entries again.
std::map<std::string, ServiceCall> builtin_services(
    const std::vector<startup::ServiceRegistration>& registered) {
  std::map<std::string, ServiceCall> services{
      {"plugin:keyring|set", keyring_set},
      {"plugin:keyring|get", keyring_get},
      {"plugin:keyring|delete", keyring_delete},
  };
  for (const auto& registration : registered) {
    if (registration.service == startup::Service::dialog) {
      services["plugin:dialog|open"] = dialog_open;
      services["plugin:dialog|message"] = dialog_message;
    } else if (registration.service == startup::Service::opener) {
      services["plugin:opener|open_url"] = opener_open_url;
      services["plugin:opener|reveal_item_in_dir"] = opener_reveal;
    }
  }
  return services;
}

}  // namespace kestrune::shell
