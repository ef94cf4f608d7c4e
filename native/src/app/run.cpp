// The program's start-up over the window shell and the context the build generated. Kept apart
// from startup.cpp so that the harness and the tests, which have no window, never pull it in.
#include "app/startup.h"

namespace kestrune {

int run() { return startup::run_with(default_runtime(), generated_context); }

}  // namespace kestrune
