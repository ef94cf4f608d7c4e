// The command bridge: messages from the page in, answers back, on the main thread.
#include <fmt/format.h>

#include "window/shell.h"

namespace kestrune::shell {
namespace {

// Keeps a reply alive until the call is answered; answering happens on the main thread.
Reply reply_to(WebKitScriptMessageReply* reply, JSCContext* js) {
  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  auto answered = std::make_shared<bool>(false);
  auto release = std::shared_ptr<WebKitScriptMessageReply>(reply, [js](auto* r) {
    webkit_script_message_reply_unref(r);
    g_object_unref(js);
  });
  return [release, js, answered](CommandAnswer answer) {
    if (*answered) return;
    *answered = true;
    static bool first = true;
    if (first) start_trace("first-answer");
    first = false;
    if (answer) {
      JSCValue* value = jsc_value_new_from_json(js, answer->c_str());
      if (value != nullptr) {
        webkit_script_message_reply_return_value(release.get(), value);
        g_object_unref(value);
        return;
      }
      webkit_script_message_reply_return_error_message(release.get(),
                                                       "the answer could not be read as JSON");
      return;
    }
    webkit_script_message_reply_return_error_message(release.get(), answer.error().c_str());
  };
}

}  // namespace

void Shell::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  Reply answer = reply_to(reply, js_);
  const char* page = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  if (page == nullptr || !is_own_page(page)) {
    answer(std::unexpected(std::string("the command bridge answers only the application's page")));
    return;
  }
  gchar* text = jsc_value_to_json(value, 0);
  auto parsed = util::parse_bounded(text != nullptr ? text : "");
  g_free(text);
  if (!parsed && parsed.error() == util::ParseFault::too_deep) {
    answer(std::unexpected(std::string(util::kArgumentsTooDeep)));
    return;
  }
  const util::Json message = parsed ? std::move(*parsed) : util::Json();
  if (!message.is_object() || !message.contains("cmd") || !message.at("cmd").is_string()) {
    answer(std::unexpected(std::string("a bridge message is an object with a text `cmd`")));
    return;
  }
  std::string name = message.at("cmd").get<std::string>();
  static bool first = true;
  if (first) start_trace("first-command " + name);
  first = false;
  util::Json args = message.contains("args") ? message.at("args") : util::Json::object();
  hold_or_run(
      [this, name = std::move(name), args = std::move(args), answer = std::move(answer)]() mutable {
        route(name, std::move(args), std::move(answer));
      });
}

void Shell::route(const std::string& name, util::Json args, Reply reply) {
  if (!name.starts_with("plugin:")) {
    // The answer of a known command comes from a worker thread; every answer goes back
    // through the main loop.
    auto hop = [reply = std::move(reply)](CommandAnswer answer) mutable {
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
