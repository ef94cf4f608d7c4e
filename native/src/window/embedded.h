// The table the build generates with kestrune-embed: the shell configuration, the embedded
// front end and the window icon. The program and the window test each link their own.
#pragma once

#include "app/context.h"

namespace kestrune::embedded {

[[nodiscard]] const context::ContextSource& context_source();

}  // namespace kestrune::embedded
