#!/usr/bin/env bash
# Browser tests: the built page in headless Chromium against `kestrune-harness serve`.
# Usage: scripts/tests/e2e.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-build}" 2>/dev/null && pwd) || { echo "e2e: no build folder ${1:-build}" >&2; exit 1; }
harness="$build/kestrune-harness"
devservice="$build/kestrune-devservice"
[ -x "$harness" ] || { echo "e2e: $harness is missing; build it first" >&2; exit 1; }
[ -x "$devservice" ] || { echo "e2e: $devservice is missing; build it first" >&2; exit 1; }

if [ ! -f "$root/dist/index.html" ]; then
  (cd "$root/ui" && npm ci --no-audit --no-fund --loglevel=error && npm run build)
fi
(cd "$root/e2e" && npm ci --no-audit --no-fund --loglevel=error)

# shellcheck source=tools/testlib/stand_in.sh
. "$root/tools/testlib/stand_in.sh"
use_scratch

# A configuration folder of its own, so the run never sees the user's linked folders.
export XDG_CONFIG_HOME="$work/config"
mkdir -p "$XDG_CONFIG_HOME"
start_harness "$build" "$root/dist" "$work/harness.log" || exit 1
# The stand-in event service on a port of its own choosing, with its data in the scratch folder.
start_stand_in "$build" "$work/service" "$work/service.log" || exit 1

cd "$root/e2e"
# One file at a time: the suites share the harness and its configuration folder.
KESTRUNE_E2E_URL="http://127.0.0.1:$harness_port" \
KESTRUNE_E2E_CONFIG_DIR="$XDG_CONFIG_HOME/com.kestrune.desktop" \
KESTRUNE_E2E_DIST="$root/dist" \
KESTRUNE_E2E_SERVICE="$service_url" \
KESTRUNE_E2E_SERVICE_DATA="$work/service" \
  node --test --test-concurrency=1 --test-reporter=spec page.test.mjs flow.test.mjs
