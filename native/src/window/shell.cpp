#include "window/shell.h"

#include <fmt/format.h>

#include <asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "app/assets.h"
#include "app/plain_handle.h"
#include "app/startup_lock.h"
#include "folders/scope.h"
#include "folders/watcher.h"
#include "platform/config_dir.h"
#include "window/main_thread.h"
#include "window/road_trace.h"

namespace kestrune::shell {
namespace {

constexpr const char* kScheme = "kestrune";
constexpr const char* kAppOrigin = "kestrune://app/";
// The longest the window waits for the page's close step.
constexpr guint kCloseWaitMs = 3000;

std::string folder_or_empty(std::expected<std::filesystem::path, std::string> dir) {
  return dir ? dir->string() : std::string();
}

void default_launch(const std::string& uri,
                    std::function<void(std::expected<void, std::string>)> done) {
  struct Job {
    std::function<void(std::expected<void, std::string>)> done;
    std::string uri;
  };
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto job = take_back<Job>(data);
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error) != FALSE) {
          job->done({});
        } else {
          job->done(std::unexpected(fmt::format("open {}: {}", job->uri, error->message)));
          g_error_free(error);
        }
      },
      hand_over(Job{std::move(done), uri}));
}

// The rendering settings that draw the first page soonest, as bench/start measures them beside
// the bare stack. Without a GPU render node WebKit's GPU paths run on Mesa's software rasteriser:
// handing frames over as DMA-BUFs costs most there; turning off the DMA-BUF renderer alone draws
// the first page as soon as turning compositing off as a whole, or sooner. With a render node
// WebKit's defaults stand. A user who sets either variable has chosen, and nothing is changed.
void choose_rendering() {
  if (g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER") != nullptr ||
      g_getenv("WEBKIT_DISABLE_COMPOSITING_MODE") != nullptr) {
    return;
  }
  bool render_node = false;
  if (GDir* dri = g_dir_open("/dev/dri", 0, nullptr); dri != nullptr) {
    while (const gchar* name = g_dir_read_name(dri)) {
      if (g_str_has_prefix(name, "renderD") != FALSE) render_node = true;
    }
    g_dir_close(dri);
  }
  if (!render_node) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
}

}  // namespace

void start_trace(std::string_view what) {
  static const bool enabled = std::getenv("KESTRUNE_START_TRACE") != nullptr;
  if (!enabled) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long us = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  fmt::print(stderr, "kestrune start: {} {}\n", what, us);
  std::fflush(stderr);
}

struct ShellCallbacks {
  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<Shell*>(data)->serve(request);
  }
  static gboolean message(WebKitUserContentManager*, JSCValue* value,
                          WebKitScriptMessageReply* reply, gpointer data) {
    static_cast<Shell*>(data)->on_message(value, reply);
    return TRUE;
  }
  static gboolean policy(WebKitWebView*, WebKitPolicyDecision* decision,
                         WebKitPolicyDecisionType type, gpointer data) {
    return static_cast<Shell*>(data)->decide_policy(decision, type);
  }
  // The first activation opens the window; a later launch of the program activates this
  // instance instead of starting its own, and gets the existing window brought forward.
  static void activate(GtkApplication* application, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (shell->window() != nullptr) {
      gtk_window_present(shell->window());
      return;
    }
    start_trace("activate");
    shell->create_window(application);
    start_trace("window-created");
    shell->run_setup();
    start_trace("setup-done");
  }
  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    return static_cast<Shell*>(data)->hold_close();
  }
  static void close_step_done(GObject* view, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                            result, &error);
    if (value != nullptr) g_object_unref(value);
    if (error != nullptr) g_error_free(error);
    static_cast<Shell*>(data)->close_now();
  }
  static gboolean close_step_late(gpointer data) {
    static_cast<Shell*>(data)->close_now();
    return G_SOURCE_REMOVE;
  }
  // Events and answers still on their way when the window closes find no view to go to.
  static void view_destroyed(GtkWidget*, gpointer data) {
    static_cast<Shell*>(data)->view_ = nullptr;
  }
  static gboolean mapped(GtkWidget* widget, GdkEvent*, gpointer) {
    start_trace("window-mapped");
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(mapped), nullptr);
    return FALSE;
  }
  static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_COMMITTED) start_trace("page-committed");
    if (event == WEBKIT_LOAD_FINISHED) {
      start_trace("page-loaded");
      g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(load_changed), nullptr);
    }
  }
};

Shell::Shell(startup::Application& app, Options options)
    : app_(app),
      options_(std::move(options)),
      handle_(make_window_handle(*this)),
      pool_(worker_pool_size()),
      services_(builtin_services(app.services)) {
  for (auto& [name, call] : options_.extra_services) services_[name] = call;
  app_.handle = handle_.get();
  commands_ = std::make_unique<CommandContext>(
      CommandContext{*handle_, app_.state.get<watcher::WatcherState>(),
                     app_.state.get<scope::ScopeState>(), pool_});
#ifdef KESTRUNE_DEV_SERVER
  origin_ = app_.context.dev_url;
  start_uri_ = app_.context.dev_url;
#else
  origin_ = kAppOrigin;
  start_uri_ = std::string(kAppOrigin) + app_.context.window.url;
#endif
}

bool Shell::is_own_page(std::string_view uri) const { return uri.starts_with(origin_); }

// The page starts loading (and the web process starting) before the window is built and shown,
// so that both go on at once: the page is drawn sooner.
void Shell::create_window(GtkApplication* application) {
  WebKitWebContext* web = make_web_context();
  WebKitUserContentManager* content = make_content_manager();
  make_view(web, content);
  g_object_unref(web);
  g_object_unref(content);
  webkit_web_view_load_uri(view_, start_uri_.c_str());
  make_window(application);
}

WebKitWebContext* Shell::make_web_context() {
  // Explicit storage folders keep the page's local storage whatever the executable is called.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", folder_or_empty(platform::app_data_dir()).c_str(),
      "base-cache-directory", folder_or_empty(platform::app_cache_dir()).c_str(), nullptr);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The scheme exists on the context before the view does.
  webkit_web_context_register_uri_scheme(web, kScheme, ShellCallbacks::serve, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  return web;
}

// The command bridge and the script the page finds in place at document start.
WebKitUserContentManager* Shell::make_content_manager() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "kestrune",
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::kestrune",
                   G_CALLBACK(ShellCallbacks::message), this);
  PageScriptParts parts;
  parts.road_trace = road_trace::on();
  for (const auto& registration : app_.services) {
    if (registration.service == startup::Service::dialog) parts.alert = true;
    if (registration.service == startup::Service::opener && registration.link_click_takeover) {
      parts.link_takeover = true;
    }
  }
  const std::string source = page_script(parts);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  return content;
}

void Shell::make_view(WebKitWebContext* web, WebKitUserContentManager* content) {
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                       "user-content-manager", content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, TRUE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(ShellCallbacks::policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(ShellCallbacks::create), this);
  g_signal_connect(view_, "destroy", G_CALLBACK(ShellCallbacks::view_destroyed), this);
  if (options_.configure_view) options_.configure_view(view_);
  road_trace::watch_view(view_);
  if (std::getenv("KESTRUNE_START_TRACE") != nullptr) {
    g_signal_connect(view_, "load-changed", G_CALLBACK(ShellCallbacks::load_changed), nullptr);
  }
}

// The window "main" around the view: title, size, minimum size and icon.
void Shell::make_window(GtkApplication* application) {
  const auto& config = app_.context.window;
  window_ = GTK_WINDOW(gtk_application_window_new(application));
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_default_size(window_, config.width, config.height);
  GdkGeometry geometry{};
  geometry.min_width = config.min_width;
  geometry.min_height = config.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  GBytes* icon_bytes =
      g_bytes_new_static(app_.context.window_icon.data(), app_.context.window_icon.size());
  GdkPixbuf* icon =
      gdk_pixbuf_new_from_bytes(icon_bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
  g_bytes_unref(icon_bytes);
  gtk_window_set_icon(window_, icon);
  g_object_unref(icon);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(ShellCallbacks::delete_event), this);
  // A close step that ends after the window went some other way finds no window to close.
  g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
  if (std::getenv("KESTRUNE_START_TRACE") != nullptr) {
    g_signal_connect(window_, "map-event", G_CALLBACK(ShellCallbacks::mapped), nullptr);
  }
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

void Shell::run_setup() {
  if (app_.setup) app_.setup(app_);
  answering_ = true;
  auto held = std::move(held_);
  held_.clear();
  for (auto& request : held) request();
  if (options_.after_setup) options_.after_setup(*this);
}

void Shell::hold_or_run(std::function<void()> request) {
  if (answering_) {
    request();
  } else {
    held_.push_back(std::move(request));
  }
}

void Shell::serve(WebKitURISchemeRequest* request) {
  g_object_ref(request);
  hold_or_run([this, request] {
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    GError* error = nullptr;
    if (!uri.starts_with(kAppOrigin) && uri != "kestrune://app") {
      error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such host: %s", uri.c_str());
    } else if (auto served =
                   assets::serve(app_.context.files, webkit_uri_scheme_request_get_path(request))) {
      auto* bytes_owner = hand_over(std::move(served->bytes));
      GBytes* bytes = g_bytes_new_with_free_func(bytes_owner->data(), bytes_owner->size(),
                                                 release<std::string>, bytes_owner);
      GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
      WebKitURISchemeResponse* response =
          webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
      webkit_uri_scheme_response_set_status(response, 200, "OK");
      webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
      // The header too, so that the page's own requests see the type.
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_replace(headers, "Content-Type", served->content_type.c_str());
      webkit_uri_scheme_response_set_http_headers(response, headers);
      webkit_uri_scheme_request_finish_with_response(request, response);
      g_object_unref(response);
      g_object_unref(stream);
      g_bytes_unref(bytes);
    } else {
      error = g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "%s", served.error().c_str());
    }
    if (error != nullptr) {
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
    }
    g_object_unref(request);
  });
}

gboolean Shell::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (is_own_page(uri) || uri == "about:blank")) {
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  // A link the user followed to one of the opener's schemes goes to the system's handler.
  const bool followed =
      webkit_navigation_action_is_user_gesture(action) != FALSE ||
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  gchar* scheme = g_uri_parse_scheme(uri.c_str());
  std::string lowered = scheme != nullptr ? scheme : "";
  g_free(scheme);
  for (auto& c : lowered) c = static_cast<char>(g_ascii_tolower(c));
  if (followed && app_.context.permissions.opener_schemes.contains(lowered)) {
    launch(uri, [](std::expected<void, std::string>) {});
  }
  return TRUE;
}

// The page finishes what must outlive it (its ledger rows) before the window goes.
gboolean Shell::hold_close() {
  if (may_close_ || view_ == nullptr || !answering_) return FALSE;
  if (closing_) return TRUE;
  closing_ = true;
  constexpr const char* kStep =
      "return typeof window.__kestrune_before_close === \"function\" ? "
      "window.__kestrune_before_close() : null;";
  webkit_web_view_call_async_javascript_function(view_, kStep, -1, nullptr, nullptr, nullptr,
                                                 nullptr, ShellCallbacks::close_step_done, this);
  g_timeout_add(kCloseWaitMs, ShellCallbacks::close_step_late, this);
  return TRUE;
}

void Shell::close_now() {
  if (may_close_) return;
  may_close_ = true;
  if (window_ != nullptr) gtk_window_close(window_);
}

void Shell::deliver_event(const std::string& script, std::size_t count) {
  if (view_ == nullptr || !answering_) return;
  road_trace::event_delivered(count);
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

void Shell::launch(const std::string& uri,
                   std::function<void(std::expected<void, std::string>)> done) {
  if (options_.launch_uri) {
    options_.launch_uri(uri, std::move(done));
  } else {
    default_launch(uri, std::move(done));
  }
}

void answer_on_main(Reply reply, CommandAnswer answer) {
  run_on_main([reply = std::move(reply), answer = std::move(answer)]() mutable {
    reply(std::move(answer));
  });
}

void Shell::on_pool(std::function<CommandAnswer()> work, Reply reply) {
  asio::post(pool_, [work = std::move(work), reply = std::move(reply)]() mutable {
    answer_on_main(std::move(reply), work());
  });
}

std::expected<int, std::string> GtkRuntime::run(startup::Application& app) {
  start_trace("runtime");
  // Before any thread exists: the environment is changed here, read by WebKit later.
  choose_rendering();
  g_set_prgname("kestrune");
  g_set_application_name(app.context.identity.product_name.c_str());
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    const char* display = std::getenv("DISPLAY");
    return std::unexpected(
        fmt::format("cannot open display {}", display != nullptr ? display : "(DISPLAY unset)"));
  }
  start_trace("display-open");
  // A unique application on the session bus: a second launch hands its activation to the
  // running instance and ends.
  GtkApplication* application =
      gtk_application_new(app.context.identity.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  GError* error = nullptr;
  if (g_application_register(G_APPLICATION(application), nullptr, &error) == FALSE) {
    std::string cause = error->message;
    g_error_free(error);
    return std::unexpected(
        fmt::format("cannot register {}: {}", app.context.identity.identifier, cause));
  }
  if (g_application_get_is_remote(G_APPLICATION(application)) != FALSE) {
    return g_application_run(G_APPLICATION(application), 0, nullptr);
  }
  // Where no session bus answers, every launch is primary: the configuration directory's lock
  // keeps a second process off the same links and ledgers.
  if (auto locked = startup::hold_config_lock(PlainAppHandle()); !locked) {
    std::fprintf(stderr, "%s\n", locked.error().c_str());
    return 1;
  }
  // The shell lives until the process ends: command tasks may still hold it when the loop stops.
  auto* shell = new Shell(app, options_);
  g_signal_connect(application, "activate", G_CALLBACK(ShellCallbacks::activate), shell);
  const int status = g_application_run(G_APPLICATION(application), 0, nullptr);
  const int exit_status = status != 0 ? status : shell->exit_status;
  // Running commands and watches end with the process; nothing waits for them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(exit_status);
}

}  // namespace kestrune::shell
