#!/usr/bin/env bash
# Runs the folder-watching benchmark; $1 is the build folder; "mounts" as $2 runs only the part
# on mounts elsewhere on the machine.
set -euo pipefail
build="${1:-build}"
mounts=$(mktemp -d)
# Whatever the benchmark leaves mounted goes with it.
trap 'umount -R -l "$mounts/storm" 2>/dev/null || true; rm -rf "$mounts"' EXIT
KESTRUNE_BENCH_MOUNTS="$mounts" "$build/bench/watch/watch_bench" "${@:2}"
