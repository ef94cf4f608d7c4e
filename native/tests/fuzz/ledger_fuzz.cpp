// libFuzzer target for the ledger file reader: build and run it with native/tests/fuzz/run.sh.
#include "fuzz/ledger_checks.h"
#include "fuzz/target.h"

KESTRUNE_FUZZ_TARGET("ledger", kestrune::fuzz::check_ledger)
