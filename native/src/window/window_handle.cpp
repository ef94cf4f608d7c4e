// The application handle of the window: the configuration folder and the events to the page.
#include <fmt/format.h>

#include <mutex>
#include <vector>

#include "platform/config_dir.h"
#include "window/main_thread.h"
#include "window/shell.h"

namespace kestrune::shell {
namespace {

// Events reach the page through the main loop; any thread may send one. A burst of them (a card
// copied into a watched folder) goes over in one script per turn of the main loop, not one each:
// each evaluation is a round trip to the web process and a task of its own there.
class WindowHandle : public AppHandle {
 public:
  explicit WindowHandle(Shell& shell) : shell_(shell) {}

  [[nodiscard]] std::expected<std::filesystem::path, std::string> app_config_dir() const override {
    return platform::app_config_dir();
  }

  void emit(std::string_view event, const util::OrderedJson& payload) override {
    // Both parts are JSON texts, which are valid script expressions.
    std::string call =
        fmt::format("[{}, {}]", util::dump_compact(util::OrderedJson(std::string(event))),
                    util::dump_compact(payload));
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      first = pending_.empty();
      pending_.push_back(std::move(call));
    }
    if (first) run_on_main([this] { flush(); });
  }

 private:
  void flush() {
    std::vector<std::string> calls;
    {
      std::lock_guard lock(mutex_);
      calls.swap(pending_);
    }
    if (calls.empty()) return;
    // One listener that throws keeps none of the later events from the page.
    std::string script =
        "void (() => { const deliver = window.__kestrune_event;"
        " if (typeof deliver !== \"function\") return; for (const [name, payload] of [";
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (i > 0) script += ',';
      script += calls[i];
    }
    script += "]) { try { deliver(name, payload); } catch (error) { console.error(error); } } })()";
    shell_.deliver_event(script, calls.size());
  }

  Shell& shell_;
  std::mutex mutex_;
  std::vector<std::string> pending_;
};

}  // namespace

std::unique_ptr<AppHandle> make_window_handle(Shell& shell) {
  return std::make_unique<WindowHandle>(shell);
}

}  // namespace kestrune::shell
