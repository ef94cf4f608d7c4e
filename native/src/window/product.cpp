// The program's window shell and the context generated from native/shell.json and dist/.
#include "app/startup.h"
#include "window/embedded.h"
#include "window/shell.h"

namespace kestrune {

startup::Runtime& default_runtime() {
  static shell::GtkRuntime runtime;
  return runtime;
}

std::expected<context::Context, std::string> generated_context() {
  return context::build_context(embedded::context_source());
}

}  // namespace kestrune
