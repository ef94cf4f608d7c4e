#!/usr/bin/env bash
# Browser tests: the built page in headless Chromium against `kestrune-harness serve`.
# Usage: scripts/tests/e2e.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-build}" 2>/dev/null && pwd) || { echo "e2e: no build folder ${1:-build}" >&2; exit 1; }
harness="$build/kestrune-harness"
[ -x "$harness" ] || { echo "e2e: $harness is missing; build it first" >&2; exit 1; }

if [ ! -f "$root/dist/index.html" ]; then
  (cd "$root/ui" && npm ci --no-audit --no-fund --loglevel=error && npm run build)
fi
(cd "$root/e2e" && npm ci --no-audit --no-fund --loglevel=error)

work=$(mktemp -d)
harness_pid=""
cleanup() {
  if [ -n "$harness_pid" ]; then
    kill "$harness_pid" 2>/dev/null || true
    wait "$harness_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A configuration folder of its own, so the run never sees the user's linked folders.
export XDG_CONFIG_HOME="$work/config"
mkdir -p "$XDG_CONFIG_HOME"

# A free loopback port; retried in case another process takes it before the harness binds.
for attempt in 1 2 3 4 5; do
  port=$(node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
  "$harness" serve --port "$port" --dist "$root/dist" >"$work/harness.log" 2>&1 &
  harness_pid=$!
  for _ in $(seq 1 100); do
    grep -q "listening" "$work/harness.log" 2>/dev/null && break
    kill -0 "$harness_pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "listening" "$work/harness.log" && break
  wait "$harness_pid" 2>/dev/null || true
  harness_pid=""
done
if [ -z "$harness_pid" ]; then
  echo "e2e: the harness did not start:" >&2
  cat "$work/harness.log" >&2
  exit 1
fi

cd "$root/e2e"
KESTRUNE_E2E_URL="http://127.0.0.1:$port" \
KESTRUNE_E2E_CONFIG_DIR="$XDG_CONFIG_HOME/com.kestrune.desktop" \
KESTRUNE_E2E_DIST="$root/dist" \
  node --test --test-reporter=spec page.test.mjs
