// kestrune-window-test: the program's window shell around a small test page. The page checks
// the bridge, the services and the serving of embedded files and reports here; this side adds
// the window's own checks and exits 0 when everything passed, 1 otherwise.
//
//   kestrune-window-test                 the checks (needs a display, a session bus and an
//                                         unlocked Secret Service)
//   kestrune-window-test --run N          the same, as the Nth run over the same storage
//   kestrune-window-test --stale-link ID  only the page's first scope_stale, which must list ID
//                                         (a link whose folder is gone, written beforehand)
//   kestrune-window-test --broken-context the start-up path of a context that fails to build
//   kestrune-window-test --stress SECONDS  only the bridge under volume: the page keeps hundreds
//                                         of calls in flight, with answers of every shape and
//                                         events streaming in, for SECONDS, and checks each one
#include <fmt/format.h>

#include <asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/startup.h"
#include "window/embedded.h"
#include "window/shell.h"

namespace {

using kestrune::CommandAnswer;
using kestrune::shell::Reply;
using kestrune::shell::Shell;
using kestrune::util::Json;
using kestrune::util::OrderedJson;

std::vector<std::string> launched;  // main thread only
std::filesystem::path scratch;
int run_number = 1;
std::string stale_link;  // empty: the store holds no link
int stress_seconds = 0;  // 0: the ordinary checks
int failures = 0;

void expect(bool ok, const std::string& name, const std::string& detail = "") {
  std::printf("%s %s%s%s\n", ok ? "ok  " : "FAIL", name.c_str(), detail.empty() ? "" : ": ",
              detail.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

std::string json(const Json& value) { return kestrune::util::dump_compact(OrderedJson(value)); }

std::vector<GtkWindow*> toplevels() {
  std::vector<GtkWindow*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w != nullptr; w = w->next) out.push_back(GTK_WINDOW(w->data));
  g_list_free(all);
  return out;
}

void later(int ms, std::function<void()> work) {
  auto* job = new std::function<void()>(std::move(work));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Finds a visible file chooser by title, selects `select` in it (when given) and answers it;
// retries while it is still opening.
void answer_dialog(std::string title, bool accept, std::vector<std::string> select, Reply reply,
                   int tries) {
  for (GtkWindow* window : toplevels()) {
    const char* t = gtk_window_get_title(window);
    if (GTK_IS_FILE_CHOOSER_DIALOG(window) && gtk_widget_get_visible(GTK_WIDGET(window)) &&
        t != nullptr && title == t) {
      // The chooser loads its folder first; a selection made before that does not hold.
      later(select.empty() ? 0 : 1500, [window, accept, select, reply] {
        for (const auto& path : select) {
          gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(window), path.c_str());
        }
        later(select.empty() ? 0 : 500, [window, accept, reply] {
          gtk_dialog_response(GTK_DIALOG(window),
                              accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
          reply(std::string("null"));
        });
      });
      return;
    }
  }
  if (tries <= 0) {
    reply(std::unexpected(fmt::format("no dialog titled {}", title)));
    return;
  }
  later(100, [=] { answer_dialog(title, accept, select, reply, tries - 1); });
}

void check_geometry(Shell& shell) {
  int width = 0, height = 0;
  gtk_window_get_size(shell.window(), &width, &height);
  expect(width == 1040 && height == 720, "window opens at 1040 x 720",
         fmt::format("{} x {}", width, height));
  expect(std::string(gtk_window_get_title(shell.window())) == "Kestrune", "window title",
         gtk_window_get_title(shell.window()));
  expect(gtk_window_get_icon(shell.window()) != nullptr &&
             gdk_pixbuf_get_width(gtk_window_get_icon(shell.window())) == 32,
         "window icon is 32 x 32");
  gtk_window_resize(shell.window(), 400, 300);
  g_timeout_add(
      1000,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<Shell*>(data);
        int w = 0, h = 0;
        gtk_window_get_size(s->window(), &w, &h);
        expect(w >= 880 && h >= 600, "window cannot be made smaller than 880 x 600",
               fmt::format("{} x {} after asking for 400 x 300", w, h));
        s->exit_status = failures == 0 ? 0 : 1;
        std::printf("%s: %d failure(s)\n", failures == 0 ? "PASSED" : "FAILED", failures);
        std::fflush(stdout);
        // Closing the window ends the process at once, even with a command task still running
        // (the suite's time limit catches a process that waits for it).
        s->on_pool(
            [] {
              std::this_thread::sleep_for(std::chrono::minutes(10));
              return CommandAnswer(std::string("null"));
            },
            [](CommandAnswer) {});
        gtk_window_close(s->window());
        return G_SOURCE_REMOVE;
      },
      &shell);
}

std::map<std::string, kestrune::shell::ServiceCall> test_services() {
  std::map<std::string, kestrune::shell::ServiceCall> services;
  services["plugin:test|info"] = [](Shell&, const Json&, Reply reply) {
    reply(json(Json{{"folder", scratch.string()},
                    {"file", (scratch / "photo.jpg").string()},
                    {"run", run_number},
                    {"staleLink", stale_link.empty() ? Json(nullptr) : Json(stale_link)},
                    {"stress", stress_seconds}}));
  };
  // The stress run's answers, each made on the worker pool as a command's is: `value` comes
  // back as it was sent, or as the failure text when `fail` is given, after `delayMs`.
  services["plugin:test|echo"] = [](Shell& shell, const Json& args, Reply reply) {
    shell.on_pool(
        [args]() -> CommandAnswer {
          std::this_thread::sleep_for(std::chrono::milliseconds(args.value("delayMs", 0)));
          if (args.contains("fail")) return std::unexpected(args.value("fail", ""));
          return json(args.contains("value") ? args.at("value") : Json(nullptr));
        },
        std::move(reply));
  };
  // Sends `count` events from a worker thread, one every `everyMs`, while the page goes on.
  services["plugin:test|stream"] = [](Shell& shell, const Json& args, Reply reply) {
    const int count = args.value("count", 0);
    const int every_ms = args.value("everyMs", 0);
    const OrderedJson payload = OrderedJson::parse(args.at("payload").dump());
    reply(std::string("null"));
    asio::post(shell.pool(), [&shell, count, every_ms, payload] {
      for (int i = 0; i < count; ++i) {
        OrderedJson event = payload;
        event["size"] = i;
        shell.handle().emit("watcher://file-ready", event);
        std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
      }
    });
  };
  // Answers its tag after sleeping on the worker pool, so that calls overlap.
  services["plugin:test|sleep"] = [](Shell& shell, const Json& args, Reply reply) {
    const auto ms = args.value("ms", 0);
    const std::string tag = args.value("tag", "");
    shell.on_pool(
        [ms, tag]() -> CommandAnswer {
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          return json(Json(tag));
        },
        std::move(reply));
  };
  // Sends an event from a worker thread, as a watch does.
  services["plugin:test|emit"] = [](Shell& shell, const Json& args, Reply reply) {
    const std::string name = args.value("name", "");
    const OrderedJson payload = OrderedJson::parse(args.at("payload").dump());
    shell.on_pool(
        [&shell, name, payload]() -> CommandAnswer {
          shell.handle().emit(name, payload);
          return std::string("null");
        },
        std::move(reply));
  };
  // Lets go of the call without answering it, on a worker thread.
  services["plugin:test|drop"] = [](Shell& shell, const Json&, Reply reply) {
    asio::post(shell.pool(), [reply = std::move(reply)] {});
  };
  // The last call of the page's close step: the window is still there to answer it.
  services["plugin:test|closing"] = [](Shell&, const Json&, Reply reply) {
    std::printf("ok   the window waits for the page's close step, whose calls are answered\n");
    std::fflush(stdout);
    reply(std::string("null"));
  };
  services["plugin:test|launched"] = [](Shell&, const Json&, Reply reply) {
    reply(json(Json(launched)));
  };
  services["plugin:test|dialogs"] = [](Shell&, const Json&, Reply reply) {
    Json texts = Json::array();
    for (GtkWindow* window : toplevels()) {
      if (!GTK_IS_MESSAGE_DIALOG(window) || !gtk_widget_get_visible(GTK_WIDGET(window))) continue;
      gchar* text = nullptr;
      g_object_get(window, "text", &text, nullptr);
      texts.push_back(text != nullptr ? text : "");
      g_free(text);
    }
    reply(json(texts));
  };
  services["plugin:test|answer_dialog"] = [](Shell&, const Json& args, Reply reply) {
    answer_dialog(args.value("title", ""), args.value("accept", false),
                  args.value("select", std::vector<std::string>{}), std::move(reply), 100);
  };
  services["plugin:test|report"] = [](Shell& shell, const Json& args, Reply reply) {
    for (const auto& result : args.value("results", Json::array())) {
      expect(result.value("ok", false), result.value("name", "?"), result.value("detail", ""));
    }
    reply(std::string("null"));
    check_geometry(shell);
  };
  return services;
}

}  // namespace

int main(int argc, char** argv) {
  const bool broken = argc > 1 && std::string(argv[1]) == "--broken-context";
  if (argc > 2 && std::string(argv[1]) == "--run") run_number = std::atoi(argv[2]);
  if (argc > 2 && std::string(argv[1]) == "--stale-link") stale_link = argv[2];
  if (argc > 2 && std::string(argv[1]) == "--stress") stress_seconds = std::atoi(argv[2]);
  char folder_template[] = "/tmp/kestrune-window-test-XXXXXX";
  if (mkdtemp(folder_template) == nullptr) return 1;
  scratch = folder_template;
  for (const char* name : {"photo.jpg", "second.PNG", "notes.txt"}) {
    std::FILE* file = std::fopen((scratch / name).c_str(), "w");
    if (file != nullptr) std::fclose(file);
  }
  if (stress_seconds > 0) {
    // A folder whose scan answers a long list of unicode paths.
    std::filesystem::create_directories(scratch / "stress" / "ünï – sub");
    for (int i = 0; i < 2000; ++i) {
      const auto name = fmt::format("{}Свадьба {:04}.jpg", i % 2 == 0 ? "ünï – sub/" : "", i);
      std::FILE* file = std::fopen((scratch / "stress" / name).c_str(), "w");
      if (file != nullptr) std::fclose(file);
    }
  }

  kestrune::shell::Options options;
  options.launch_uri = [](const std::string& uri, auto done) {
    launched.push_back(uri);
    done({});
  };
  options.extra_services = test_services();
  options.configure_view = [](WebKitWebView* view) {
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view),
                                                                TRUE);
  };
  options.after_setup = [](Shell& shell) {
    // A page that never reports fails the test instead of hanging it.
    g_timeout_add_seconds(
        90 + stress_seconds,
        [](gpointer data) -> gboolean {
          expect(false, "the page reported within 90 s");
          static_cast<Shell*>(data)->exit_status = 1;
          g_application_quit(g_application_get_default());
          return G_SOURCE_REMOVE;
        },
        &shell);
  };
  kestrune::shell::GtkRuntime runtime(options);
  return kestrune::startup::run_with(runtime, [broken]() {
    kestrune::context::ContextSource source = kestrune::embedded::context_source();
    if (broken) source.shell_config = "{\"productName\": \"Kestrune\"";
    auto context = kestrune::context::build_context(source);
    if (context) context->permissions.allowed.push_back("plugin:test|*");
    return context;
  });
}
