// libFuzzer target for the Base64 codec: build and run it with native/tests/fuzz/run.sh.
#include "fuzz/base64_checks.h"
#include "fuzz/target.h"

KESTRUNE_FUZZ_TARGET("base64", kestrune::fuzz::check_base64)
