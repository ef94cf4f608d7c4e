#!/usr/bin/env bash
# Runs the folder-watching benchmark; $1 is the build folder.
set -euo pipefail
build="${1:-build}"
exec "$build/bench/watch/watch_bench" "${@:2}"
