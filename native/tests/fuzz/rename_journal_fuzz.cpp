// libFuzzer target for the rename journal's reader: build and run it with native/tests/fuzz/run.sh.
#include "fuzz/rename_journal_checks.h"
#include "fuzz/target.h"

KESTRUNE_FUZZ_TARGET("rename_journal", kestrune::fuzz::check_rename_journal)
