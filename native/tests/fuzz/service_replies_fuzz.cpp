// libFuzzer target for the service client's reply readers: build and run it with
// native/tests/fuzz/run.sh.
#include "fuzz/service_replies_checks.h"
#include "fuzz/target.h"

KESTRUNE_FUZZ_TARGET("service_replies", kestrune::fuzz::check_service_replies)
