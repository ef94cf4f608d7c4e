#!/usr/bin/env bash
# Favourites lookup against a shoot tree of 20,000 files, next to find(1) on the same tree.
#   bash bench/favourites/run.sh BUILD_DIR
set -euo pipefail
build="${1:-build}"
cmake --build "$build" --target favourites_bench -j3 >/dev/null
bench="$build/bench/favourites/favourites_bench"
tree="$(mktemp -d /tmp/kestrune-bench-XXXXXX)"
trap 'rm -rf "$tree"' EXIT
"$bench" --make-tree "$tree/shoot"
# In-process timing of the command body, and find spawned from the same process.
"$bench" "$tree/shoot"
# find again under hyperfine (no shell), as a cross-check of its figure.
if command -v hyperfine >/dev/null 2>&1; then
  hyperfine -N --warmup 3 --runs 30 --output=null "find $tree/shoot -type f"
fi
