/*
 * Posts work to the default main context as a one-shot idle source whose heap-held function
 * release frees, and tests ownership of that context.
 */
#include "window/main_thread.h"

namespace kestrune::shell {

void run_on_main(std::function<void()> work) {
  using Work = std::function<void()>;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Work*>(data))();
        return G_SOURCE_REMOVE;
      },
      hand_over(std::move(work)), release<Work>);
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

}  // namespace kestrune::shell
