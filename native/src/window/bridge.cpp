// The command bridge: messages from the page in, answers back, on the main thread.
#include <fmt/format.h>

#include "window/main_thread.h"
#include "window/road_trace.h"
#include "window/shell.h"

namespace kestrune::shell {
namespace {

constexpr const char* kUnanswered = "the command ended without an answer";

// One page call waiting for its answer. WebKit's reply, and every JavaScriptCore value made
// for it, belong to the main thread and to the context of the message that was received:
// WebKit's own virtual machine. A value made in a second machine on the same thread mixes the
// two machines' string tables and corrupts WebKit's heap. Released without an answer (a task
// dropped, a service that forgot it), the call is answered with a failure, so the page's
// promise always settles and never with a silent `undefined`.
class PendingCall {
 public:
  PendingCall(WebKitScriptMessageReply* reply, JSCContext* context, std::uint64_t trace)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        trace_(trace) {}
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  ~PendingCall() {
    if (!answered_) answer(std::unexpected(std::string(kUnanswered)));
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }

  void answer(CommandAnswer answer) {
    if (answered_) return;
    answered_ = true;
    static bool first = true;
    if (first) start_trace("first-answer");
    first = false;
    road_trace::answered(trace_);
    if (!answer) {
      webkit_script_message_reply_return_error_message(reply_, answer.error().c_str());
      return;
    }
    JSCValue* value = jsc_value_new_from_json(context_, answer->c_str());
    if (value == nullptr) {
      webkit_script_message_reply_return_error_message(reply_,
                                                       "the answer could not be read as JSON");
      return;
    }
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::uint64_t trace_;
  bool answered_ = false;
};

// Copies of a Reply may end on any thread (a worker that let go of its task); the call itself
// is always answered and released on the main thread.
Reply reply_to(WebKitScriptMessageReply* reply, JSCValue* received, std::uint64_t trace) {
  auto* call = new PendingCall(reply, jsc_value_get_context(received), trace);
  auto owner = std::shared_ptr<PendingCall>(call, [](PendingCall* done) {
    if (on_main_thread()) {
      delete done;
    } else {
      run_on_main([done] { delete done; });
    }
  });
  return [owner](CommandAnswer answer) { owner->answer(std::move(answer)); };
}

}  // namespace

void Shell::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // Refused before it is traced.
  auto refuse = [&](std::string_view text) {
    reply_to(reply, value, 0)(std::unexpected(std::string(text)));
  };
  const char* page = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  if (page == nullptr || !is_own_page(page)) {
    refuse("the command bridge answers only the application's page");
    return;
  }
  gchar* text = jsc_value_to_json(value, 0);
  auto parsed = util::parse_bounded(text != nullptr ? text : "");
  g_free(text);
  if (!parsed && parsed.error() == util::ParseFault::too_deep) {
    refuse(util::kArgumentsTooDeep);
    return;
  }
  util::Json message = parsed ? std::move(*parsed) : util::Json();
  if (!message.is_object() || !message.contains("cmd") || !message.at("cmd").is_string()) {
    refuse("a bridge message is an object with a text `cmd`");
    return;
  }
  std::string name = message.at("cmd").get<std::string>();
  const std::uint64_t trace = road_trace::received(name, message);
  Reply answer = reply_to(reply, value, trace);
  static bool first = true;
  if (first) start_trace("first-command " + name);
  first = false;
  // Taken out of the message, not copied: a call may carry a long list.
  util::Json args = message.contains("args") ? std::move(message.at("args")) : util::Json::object();
  hold_or_run([this, name = std::move(name), args = std::move(args), answer = std::move(answer),
               trace]() mutable {
    road_trace::routed(trace);
    route(name, std::move(args), std::move(answer), trace);
  });
}

void Shell::route(const std::string& name, util::Json args, Reply reply, std::uint64_t trace) {
  if (!name.starts_with("plugin:")) {
    // The answer of a known command comes from a worker thread; every answer goes back
    // through the main loop.
    auto hop = [reply = std::move(reply), trace](CommandAnswer answer) mutable {
      road_trace::worker_done(trace);
      answer_on_main(std::move(reply), std::move(answer));
    };
    app_.handler(*commands_, name, std::move(args), std::move(hop));
    return;
  }
  if (!app_.context.permissions.admits(name)) {
    reply(std::unexpected(context::acl_refusal(name)));
    return;
  }
  auto it = services_.find(name);
  if (it == services_.end()) {
    reply(std::unexpected(fmt::format("Command {} not found", name)));
    return;
  }
  it->second(*this, args, std::move(reply));
}

}  // namespace kestrune::shell
