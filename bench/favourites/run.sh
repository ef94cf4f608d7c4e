#!/usr/bin/env bash
# Favourites lookup against a shoot tree of 20,000 files, next to find(1) on the same tree.
#   bash bench/favourites/run.sh BUILD_DIR
set -euo pipefail
build="${1:-build}"
cmake --build "$build" --target favourites_bench -j3 >/dev/null
"$build/bench/favourites/favourites_bench"
