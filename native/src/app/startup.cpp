/*
 * Carries out start-up: a Builder collects the services, the process-wide state, the set-up step
 * and the command handler, the context is built on a thread with an 8 MiB stack, and both go to
 * the runtime's event loop. A duplicate or missing state type stops the process through fatal.
 * Context and runtime failures print a line and give exit status 101.
 */
#include "app/startup.h"

#include <fmt/format.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "filetools/rename_journal.h"
#include "folders/scope.h"
#include "folders/watcher.h"

namespace kestrune::startup {
namespace {

// Flushes before aborting so the message is not lost with the process.
[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

struct StartupJob {
  const ContextFactory* factory = nullptr;
  // Left empty only when the thread set nothing; build_on_startup_thread reports that case with
  // its own text.
  std::optional<std::expected<context::Context, std::string>> result;
};

void* build_context_job(void* raw) {
  auto* job = static_cast<StartupJob*>(raw);
  pthread_setname_np(pthread_self(), "build-context");
  // Exceptions are caught so that a throwing factory is reported like one returning a failure.
  try {
    job->result = (*job->factory)();
  } catch (const std::exception& e) {
    job->result = std::unexpected(std::string(e.what()));
  } catch (...) {
    job->result = std::unexpected(std::string("unknown failure"));
  }
  return nullptr;
}

}  // namespace

void StateRegistry::add(std::type_index type, std::any value, const char* name) {
  if (states_.contains(type)) {
    fatal(fmt::format("state for type '{}' is already being managed", name));
  }
  states_.emplace(type, std::move(value));
}

const std::any& StateRegistry::find(std::type_index type, const char* name) const {
  auto it = states_.find(type);
  if (it == states_.end()) fatal(fmt::format("state for type '{}' is not managed", name));
  return it->second;
}

Builder& Builder::service(ServiceRegistration registration) {
  // Registrations are appended, keeping start-up order; setup and invoke_handler instead replace
  // any earlier hook.
  app_.services.push_back(registration);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  app_.setup = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  app_.handler = std::move(handler);
  return *this;
}

int Builder::run(context::Context context) {
  app_.context = std::move(context);
  auto status = runtime_.run(app_);
  if (!status) {
    std::fprintf(stderr, "error while running the application: %s\n", status.error().c_str());
    return kFailureStatus;
  }
  return *status;
}

std::expected<context::Context, int> build_on_startup_thread(const ContextFactory& factory) {
  StartupJob job;
  job.factory = &factory;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int error = pthread_attr_setstacksize(&attributes, kStartupStackBytes);
  pthread_t thread{};
  // When setting the stack size fails, no thread is started and that error is reported the same
  // way.
  if (error == 0) error = pthread_create(&thread, &attributes, build_context_job, &job);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(error));
    return std::unexpected(kFailureStatus);
  }
  // The job lives on this stack, so the thread must have finished before the result is read or the
  // function returns.
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    std::fprintf(stderr, "error: %s\n",
                 job.result ? job.result->error().c_str() : "the start-up thread gave nothing");
    std::fprintf(stderr, "the generated application context failed during creation\n");
    return std::unexpected(kFailureStatus);
  }
  return std::move(**job.result);
}

// Restores folder access before recovering interrupted rename runs; when no configuration
// directory can be had, recovery is skipped without a message.
void setup_hook(Application& app) {
  (void)scope::rehydrate(*app.handle, app.state.get<scope::ScopeState>());
  // A rename run killed with the program leaves its photos under temporary names.
  if (auto config = app.handle->app_config_dir()) rename::recover_runs(*config);
}

int run_with(Runtime& runtime, const ContextFactory& factory) {
  Builder builder(runtime);
  // State types are registered before the context is built, so a duplicate registration stops the
  // process before any thread is started.
  builder.service({.service = Service::opener, .link_click_takeover = true})
      .service({.service = Service::dialog})
      .manage(std::make_shared<watcher::WatcherState>())
      .manage(std::make_shared<scope::ScopeState>())
      .setup(setup_hook)
      .invoke_handler(dispatch_command);
  auto context = build_on_startup_thread(factory);
  if (!context) return context.error();
  return builder.run(std::move(*context));
}

}  // namespace kestrune::startup
