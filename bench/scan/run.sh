#!/usr/bin/env bash
# scan_folder of 100,000 photos in 1,000 folders against a 100,000-entry ledger, side by side
# with find over the same tree; then ledger_mark of 20 rows into that ledger.
# Usage: bench/scan/run.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/../.."
cmake --build "$build" --target scan_bench >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-scan-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/bench/scan/scan_bench" "$work"
