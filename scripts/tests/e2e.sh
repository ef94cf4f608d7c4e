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

work=$(mktemp -d)
harness_pid=""
service_pid=""
cleanup() {
  for pid in "$harness_pid" "$service_pid"; do
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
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

# The stand-in event service on a port of its own choosing, with its data in the scratch folder.
mkdir -p "$work/service"
"$devservice" --port 0 --data "$work/service" >"$work/service.log" 2>&1 &
service_pid=$!
service_url=""
for _ in $(seq 1 100); do
  service_url=$(grep -o 'http://127.0.0.1:[0-9]*' "$work/service.log" 2>/dev/null | head -n 1 || true)
  [ -n "$service_url" ] && break
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$service_url" ]; then
  echo "e2e: the stand-in service did not start:" >&2
  cat "$work/service.log" >&2
  exit 1
fi

cd "$root/e2e"
# One file at a time: the suites share the harness and its configuration folder.
KESTRUNE_E2E_URL="http://127.0.0.1:$port" \
KESTRUNE_E2E_CONFIG_DIR="$XDG_CONFIG_HOME/com.kestrune.desktop" \
KESTRUNE_E2E_DIST="$root/dist" \
KESTRUNE_E2E_SERVICE="$service_url" \
KESTRUNE_E2E_SERVICE_DATA="$work/service" \
  node --test --test-concurrency=1 --test-reporter=spec page.test.mjs flow.test.mjs
