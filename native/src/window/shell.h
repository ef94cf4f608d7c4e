// The window shell on GTK 3 and WebKitGTK 4.1: the window "main", the page served from the
// embedded front end under kestrune://app/, the command bridge, events to the page, and the
// dialog, opener and credential-store services.
//
// The bridge, fixed for the page's platform module (ui/src/platform/):
// - The page calls `window.webkit.messageHandlers.kestrune.postMessage({cmd: NAME, args: {..}})`
//   (a script message handler with reply named "kestrune"). The promise resolves with the
//   JSON value of the answer or rejects with the failure text.
// - Names without the "plugin:" prefix go to the command table. Names with it go to the shell's
//   services, and only when the window's permission list admits them; any other is refused with
//   "Command {} not allowed by ACL". The services:
//     "plugin:dialog|open"     {directory?, multiple?, title?, defaultPath?,
//                               filters?: [{name, extensions: [..]}]} -> path, list of paths,
//                               or null when cancelled
//     "plugin:dialog|message"  {message, title?, kind?: "info"|"warning"|"error"} -> null at once
//     "plugin:opener|open_url" {url} (http, https, mailto, tel only) -> null once handed over
//     "plugin:opener|reveal_item_in_dir" {path} -> null
//     "plugin:keyring|set" {token} -> null; "plugin:keyring|get" {} -> token or null;
//     "plugin:keyring|delete" {} -> null
// - Events: the shell calls `window.__kestrune_event(name, payload)` in the page, when the page
//   has defined it; events sent before that are dropped.
// - Closing: when the user closes the window, the shell first calls
//   `window.__kestrune_before_close()` in the page, when the page has defined it, and keeps
//   answering the page's calls; the window closes once the promise it gives has settled (or it
//   gave none, or failed), or after kCloseWaitMs at the most, so a hung page cannot keep it open.
// - The page lives at kestrune://app/index.html; every answer comes from the one host "app".
//
// Safety: the bridge answers only the application's own page. Main-frame navigation away from
// it is refused (http, https, mailto and tel addresses go to the system's handler instead, as a
// link click would), and new windows are refused, so no foreign page ever reaches a command.
//
// Threads: every GTK, WebKit and JSC call happens on the main thread. Commands and credential
// store calls run on the worker pool; their answers hop back through run_on_main (main_thread.h).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <asio/thread_pool.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/startup.h"
#include "util/json.h"

namespace kestrune::shell {

class Shell;

// Answers one call of the page; main thread only, exactly once.
using Reply = std::function<void(CommandAnswer)>;
// A "plugin:" service call, started on the main thread.
using ServiceCall = std::function<void(Shell&, const util::Json& args, Reply reply)>;
// Hands an address to the system's handler; `done` reports the outcome on the main thread.
using Launcher = std::function<void(const std::string& uri,
                                    std::function<void(std::expected<void, std::string>)>)>;

// What the window test changes; the program uses the defaults.
struct Options {
  Launcher launch_uri;                                // default: the desktop's handler via GIO
  std::map<std::string, ServiceCall> extra_services;  // more "plugin:" calls
  std::function<void(Shell&)> after_setup;            // runs once the page may be answered
  std::function<void(WebKitWebView*)> configure_view;
};

// The runtime that start-up hands the application to.
class GtkRuntime : public startup::Runtime {
 public:
  explicit GtkRuntime(Options options = {}) : options_(std::move(options)) {}
  // Ends the process when the window closes: running command tasks are not waited for (the
  // page's own close step, above, is).
  // One program at a time: a launch that finds the application running on the session bus
  // brings its window forward and returns 0; one that finds the configuration directory's lock
  // held by another process (no session bus in common) writes why on the standard error
  // stream and returns 1.
  [[nodiscard]] std::expected<int, std::string> run(startup::Application& app) override;

 private:
  Options options_;
};

class Shell {
 public:
  Shell(startup::Application& app, Options options);
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Ready-time steps, in order: the window (its page starts loading), then the set-up step,
  // then every request held until now is answered.
  void create_window(GtkApplication* application);
  void run_setup();

  [[nodiscard]] GtkWindow* window() const { return window_; }
  [[nodiscard]] WebKitWebView* view() const { return view_; }
  [[nodiscard]] const context::Context& context() const { return app_.context; }
  [[nodiscard]] asio::thread_pool& pool() { return pool_; }
  [[nodiscard]] const Options& options() const { return options_; }
  [[nodiscard]] AppHandle& handle() { return *handle_; }

  // Runs `work` on the worker pool and hands its answer to `reply` on the main thread.
  void on_pool(std::function<CommandAnswer()> work, Reply reply);
  // Hands a page call to the command table or to a service (main thread); `trace` names the
  // call in the road trace (road_trace.h), 0 for none.
  void route(const std::string& name, util::Json args, Reply reply, std::uint64_t trace = 0);
  // Evaluates a script of event calls in the page (main thread); `count` events for the trace.
  void deliver_event(const std::string& script, std::size_t count = 1);
  // The address of the page's origin ("kestrune://app/" or the development server).
  [[nodiscard]] bool is_own_page(std::string_view uri) const;
  void launch(const std::string& uri, std::function<void(std::expected<void, std::string>)> done);

  // The exit status when the loop ends; the window test sets it from the page's report.
  int exit_status = 0;

 private:
  friend struct ShellCallbacks;
  // The steps of create_window.
  WebKitWebContext* make_web_context();
  WebKitUserContentManager* make_content_manager();
  void make_view(WebKitWebContext* web, WebKitUserContentManager* content);
  void make_window(GtkApplication* application);
  void hold_or_run(std::function<void()> request);
  void serve(WebKitURISchemeRequest* request);
  void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
  gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  // The window's close request: TRUE holds it while the page's close step runs.
  gboolean hold_close();
  void close_now();

  startup::Application& app_;
  Options options_;
  std::unique_ptr<AppHandle> handle_;
  asio::thread_pool pool_;
  std::unique_ptr<CommandContext> commands_;
  std::map<std::string, ServiceCall> services_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool answering_ = false;
  bool closing_ = false;    // the page's close step runs
  bool may_close_ = false;  // it has ended (or timed out): the next close request goes through
  std::vector<std::function<void()>> held_;
  std::string origin_;
  std::string start_uri_;
};

// The handle that start-up's commands reach the window by: the configuration folder, and events
// to the page (any thread may send one; a burst goes over in one script per turn of the loop).
[[nodiscard]] std::unique_ptr<AppHandle> make_window_handle(Shell& shell);

// Hands `answer` to `reply` on the main thread; any thread may call it.
void answer_on_main(Reply reply, CommandAnswer answer);

// With KESTRUNE_START_TRACE set, one stderr line per start-up milestone ("kestrune start: WHAT
// MICROSECONDS", on the monotonic clock) for the start benchmark; otherwise nothing.
void start_trace(std::string_view what);

// The shell's own services: "plugin:dialog|…" and "plugin:opener|…" for the services start-up
// registered, and always the credential store's "plugin:keyring|…".
[[nodiscard]] std::map<std::string, ServiceCall> builtin_services(
    const std::vector<startup::ServiceRegistration>& registered);

struct PageScriptParts {
  bool alert = false;          // the dialog service's non-blocking alert
  bool link_takeover = false;  // the opener's handling of link clicks
  bool road_trace = false;     // timings for the road trace (road_trace.h)
};

// The script the shell adds at document start, before the page's own.
[[nodiscard]] std::string page_script(const PageScriptParts& parts);

}  // namespace kestrune::shell
