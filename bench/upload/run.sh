#!/usr/bin/env bash
# upload_files with one 600 KB file (median per file, share of connection set-up) and 100 such
# files in one call, against the stand-in event service on 127.0.0.1.
set -euo pipefail
build=${1:-build}
"$build/upload_bench" "$build/kestrune-devservice"
