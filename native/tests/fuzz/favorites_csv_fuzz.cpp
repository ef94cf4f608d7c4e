// libFuzzer target for the favourites list reader: build and run it with native/tests/fuzz/run.sh.
#include "fuzz/favorites_csv_checks.h"
#include "fuzz/target.h"

KESTRUNE_FUZZ_TARGET("favorites_csv", kestrune::fuzz::check_favorites_csv)
