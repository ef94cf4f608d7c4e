// Start-up: registration order, process-wide state, the start-up thread and its failures, and
// what the set-up step and the installed handler do.
#include "app/startup.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "folders/scope.h"
#include "folders/watcher.h"
#include "support/test_support.h"

namespace kestrune::startup {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// A minimal context. FakeRuntime copies the window label out of it so the test can check that
// run_with passed it on.
context::Context some_context() {
  context::Context context;
  context.identity = {"Kestrune", "1.0.0", "com.kestrune.desktop"};
  context.window.label = "main";
  return context;
}

// Stands in for the window shell: runs the set-up step over a recording handle and lets the
// test look at the application it was handed.
class FakeRuntime : public Runtime {
 public:
  explicit FakeRuntime(std::expected<int, std::string> outcome = 0) : outcome_(outcome) {}

  // It snapshots what run_with registered, installs the recording handle and runs the set-up step.
  // It then reads the two states, and if a handler exists, sends one unknown command through it
  // and blocks until the answer arrives.
  std::expected<int, std::string> run(Application& app) override {
    ran = true;
    services = app.services;
    states = app.state.size();
    window_label = app.context.window.label;
    app.handle = &recording;
    if (app.setup) app.setup(app);
    // get on a type that was never managed stops the process, so these reads also prove that both
    // states were registered.
    stale = app.state.get<scope::ScopeState>().stale.size();
    watchers_alive = app.state.get<watcher::WatcherState>().registry != nullptr;
    if (app.handler) {
      watcher::WatcherState& watchers = app.state.get<watcher::WatcherState>();
      scope::ScopeState& scope = app.state.get<scope::ScopeState>();
      // A one-thread pool lets the handler answer from another thread. The promise's get() waits
      // for the callback.
      asio::thread_pool pool(1);
      CommandContext ctx{recording, watchers, scope, pool};
      std::promise<CommandAnswer> answer;
      app.handler(ctx, "no_such_command", util::Json::object(),
                  [&](CommandAnswer a) { answer.set_value(std::move(a)); });
      handler_answer = answer.get_future().get();
    }
    return outcome_;
  }

  testing::TempDir config;
  testing::RecordingApp recording{config.path()};
  bool ran = false;
  std::vector<ServiceRegistration> services;
  std::size_t states = 0;
  std::string window_label;
  // It starts at 99, so a zero proves the value came from the state read after setup.
  std::size_t stale = 99;
  bool watchers_alive = false;
  std::optional<CommandAnswer> handler_answer;

 private:
  std::expected<int, std::string> outcome_;
};

TEST(Startup, RegistersServicesStateSetupAndHandlerThenRunsTheLoop) {
  FakeRuntime runtime;
  EXPECT_EQ(run_with(runtime, [] { return some_context(); }), 0);
  ASSERT_TRUE(runtime.ran);
  // Services must be registered in this order: the opener, with link-click takeover, before the
  // dialog.
  ASSERT_EQ(runtime.services.size(), 2u);
  EXPECT_EQ(runtime.services[0].service, Service::opener);
  EXPECT_TRUE(runtime.services[0].link_click_takeover);
  EXPECT_EQ(runtime.services[1].service, Service::dialog);
  EXPECT_EQ(runtime.states, 2u);
  EXPECT_TRUE(runtime.watchers_alive);
  EXPECT_EQ(runtime.window_label, "main");
  // With no linked folders the set-up step leaves the stale-link set empty.
  EXPECT_EQ(runtime.stale, 0u);
  ASSERT_TRUE(runtime.handler_answer.has_value());
  ASSERT_FALSE(*runtime.handler_answer);
  EXPECT_EQ(runtime.handler_answer->error(), "Command no_such_command not found");
}

TEST(Startup, BuildsTheContextOnItsOwnThreadWithAnEightMebibyteStack) {
  const auto main_thread = std::this_thread::get_id();
  std::thread::id builder;
  std::size_t stack = 0;
  auto built = build_on_startup_thread([&]() -> std::expected<context::Context, std::string> {
    builder = std::this_thread::get_id();
    pthread_attr_t attributes;
    // Reads the stack size of the thread that runs the builder.
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    return some_context();
  });
  ASSERT_TRUE(built);
  EXPECT_NE(builder, main_thread);
  // Compared with GE, so a larger reported stack also passes.
  EXPECT_GE(stack, kStartupStackBytes);
}

TEST(Startup, AContextThatFailsToBuildEndsWith101AndTheClosingLine) {
  // A returned error and a thrown exception must both give 101 and the same two lines, with the
  // exception's message taking the place of the error text.
  for (const bool throws : {false, true}) {
    FakeRuntime runtime;
    CaptureStderr();
    const int status =
        run_with(runtime, [throws]() -> std::expected<context::Context, std::string> {
          if (throws) throw std::runtime_error("shell configuration: broken");
          return std::unexpected(std::string("shell configuration: broken"));
        });
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(status, 101);
    EXPECT_FALSE(runtime.ran) << "no window when the context fails";
    EXPECT_EQ(err,
              "error: shell configuration: broken\n"
              "the generated application context failed during creation\n");
  }
}

TEST(Startup, AnApplicationThatCannotRunEndsWith101AndItsCause) {
  FakeRuntime runtime(std::unexpected(std::string("cannot open display :9")));
  CaptureStderr();
  const int status = run_with(runtime, [] { return some_context(); });
  EXPECT_EQ(status, 101);
  // A run failure prints one line with its cause, without the context's closing line.
  EXPECT_EQ(GetCapturedStderr(), "error while running the application: cannot open display :9\n");
}

TEST(Startup, TheLoopsOwnExitStatusIsKept) {
  FakeRuntime runtime(3);
  // A status returned by the loop is passed through unchanged rather than mapped to 0 or 101.
  EXPECT_EQ(run_with(runtime, [] { return some_context(); }), 3);
}

struct Marker {
  int value = 0;
};

// get returns a reference to the very object handed to manage, so writes through either are seen
// by both.
TEST(StateRegistry, HandsOutTheOneInstancePerType) {
  StateRegistry registry;
  auto marker = std::make_shared<Marker>();
  registry.manage(marker);
  registry.get<Marker>().value = 7;
  EXPECT_EQ(marker->value, 7);
  EXPECT_EQ(&registry.get<Marker>(), marker.get());
}

// Both misuses end the process instead of returning an error, so they can only be checked as death
// tests.
TEST(StateRegistryDeathTest, RegisteringATypeTwiceStopsTheProcess) {
  EXPECT_DEATH(
      {
        StateRegistry registry;
        registry.manage(std::make_shared<Marker>());
        registry.manage(std::make_shared<Marker>());
      },
      "is already being managed");
}

TEST(StateRegistryDeathTest, AskingForAnUnregisteredTypeStopsTheProcess) {
  EXPECT_DEATH(
      {
        StateRegistry registry;
        (void)registry.get<Marker>();
      },
      "is not managed");
}

}  // namespace
}  // namespace kestrune::startup
