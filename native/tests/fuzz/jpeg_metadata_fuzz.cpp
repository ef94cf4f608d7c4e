// libFuzzer target for the JPEG metadata walks and the Multi-Picture Format index: build and
// run it with native/tests/fuzz/run.sh.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "fuzz/jpeg_metadata_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto failure = kestrune::fuzz::check_jpeg_metadata(input)) {
    std::fprintf(stderr, "jpeg_metadata: %s\n", failure->c_str());
    __builtin_trap();
  }
  return 0;
}
