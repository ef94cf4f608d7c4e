// The wall clock as the stored files and names carry it.
#pragma once

#include <cstdint>

namespace kestrune::util {

// Milliseconds since the Unix epoch by the system clock; 0 for a clock set before the epoch.
// Any thread may call it.
[[nodiscard]] std::uint64_t now_ms();

}  // namespace kestrune::util
