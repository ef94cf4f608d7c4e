// Start-up: the order in which the process registers its services and state, builds the
// application context on a thread of its own and hands the main thread to the window's event
// loop. No GTK here: the window shell supplies a `Runtime`, tests a fake one.
//
// Threads: `run` and `run_with` run on the main thread. The context is built on a start-up
// thread with an 8 MiB stack, which has ended before the event loop starts.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

#include "app/commands.h"
#include "app/context.h"
#include "util/app_handle.h"

namespace kestrune::startup {

// The platform services the page uses besides the command table.
enum class Service { opener, dialog };

struct ServiceRegistration {
  Service service;
  bool link_click_takeover = false;  // the opener takes over qualifying link clicks
};

// Process-wide state, one instance per type, alive until the process ends.
class StateRegistry {
 public:
  // Registering a type a second time is a programming error: the process stops.
  template <typename T>
  void manage(std::shared_ptr<T> value) {
    add(std::type_index(typeid(T)), std::move(value), typeid(T).name());
  }

  // The registered instance; the process stops when the type was never registered.
  template <typename T>
  [[nodiscard]] T& get() const {
    return *std::any_cast<std::shared_ptr<T>>(find(std::type_index(typeid(T)), typeid(T).name()));
  }

  [[nodiscard]] std::size_t size() const { return states_.size(); }

 private:
  void add(std::type_index type, std::any value, const char* name);
  [[nodiscard]] const std::any& find(std::type_index type, const char* name) const;
  std::map<std::type_index, std::any> states_;
};

class Application;
using SetupHook = std::function<void(Application&)>;
using CommandHandler = std::function<void(CommandContext&, std::string, util::Json, Responder)>;

// What `run` hands to the event loop: the built context, the services, the state, the set-up
// step and the command handler.
class Application {
 public:
  context::Context context;
  std::vector<ServiceRegistration> services;
  StateRegistry state;
  SetupHook setup;
  CommandHandler handler;

  // The window's application handle; set by the runtime before the set-up step runs.
  AppHandle* handle = nullptr;
};

// The window shell's side of start-up.
class Runtime {
 public:
  virtual ~Runtime() = default;
  // Builds the application and runs its event loop until the window closes. When the loop is
  // ready it creates the window "main" (which starts loading the page), runs `app.setup`, and
  // only then answers the page's requests. Returns the exit status of a normal end, or why the
  // application could not be built.
  [[nodiscard]] virtual std::expected<int, std::string> run(Application& app) = 0;
};

// The application builder: collects registrations in start-up order.
class Builder {
 public:
  explicit Builder(Runtime& runtime) : runtime_(runtime) {}

  Builder& service(ServiceRegistration registration);
  template <typename T>
  Builder& manage(std::shared_ptr<T> value) {
    app_.state.manage(std::move(value));
    return *this;
  }
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(CommandHandler handler);

  // Builds the application from the context and runs it; the exit status of the process.
  // Failures print their line on the standard error stream and give 101.
  [[nodiscard]] int run(context::Context context);

 private:
  Runtime& runtime_;
  Application app_;
};

using ContextFactory = std::function<std::expected<context::Context, std::string>()>;

// Builds the context on a start-up thread with an 8 MiB stack and waits for it. A thread that
// cannot be started stops the process with "unable to create thread with 8MiB stack: {}"; a
// failing factory (or one that throws) writes its failure and then "the generated application
// context failed during creation" on the standard error stream; both give exit status 101.
[[nodiscard]] std::expected<context::Context, int> build_on_startup_thread(
    const ContextFactory& factory);

inline constexpr int kFailureStatus = 101;
inline constexpr std::size_t kStartupStackBytes = std::size_t{8} * 1024 * 1024;

// The set-up step: restores access to every linked folder (filling the stale-link set) and
// discards the list that comes back. Cannot fail.
void setup_hook(Application& app);

// The start-up sequence over a given runtime and context factory; the exit status.
[[nodiscard]] int run_with(Runtime& runtime, const ContextFactory& factory);

}  // namespace kestrune::startup

namespace kestrune {

// The program: the start-up sequence over the window shell and the context the build
// generated. Does not return while the window is open; gives the exit status.
[[nodiscard]] int run();

// Supplied by the window shell and by the build's generated table respectively.
[[nodiscard]] startup::Runtime& default_runtime();
[[nodiscard]] std::expected<context::Context, std::string> generated_context();

}  // namespace kestrune
