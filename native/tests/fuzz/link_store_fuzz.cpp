// libFuzzer target for the link store reader: build and run it with native/tests/fuzz/run.sh.
#include "fuzz/link_store_checks.h"
#include "fuzz/target.h"

KESTRUNE_FUZZ_TARGET("link_store", kestrune::fuzz::check_link_store)
