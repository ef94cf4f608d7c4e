// The libFuzzer entry point around one check: a failed property stops the run with its text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#define KESTRUNE_FUZZ_TARGET(label, check)                                            \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    const std::string_view input(reinterpret_cast<const char*>(data), size);          \
    if (const auto failure = check(input)) {                                          \
      std::fprintf(stderr, "%s: %s\n", label, failure->c_str());                      \
      __builtin_trap();                                                               \
    }                                                                                 \
    return 0;                                                                         \
  }
