#!/usr/bin/env bash
# check() evaluates its condition text, which reads variables that look unused here.
# shellcheck disable=SC2034
# The window suite, under Xvfb with a session bus and an unlocked keyring of its own:
#  1. kestrune-window-test: the shell around its test page (bridge, services, serving, window),
#     then once more over a store whose one link has lost its folder;
#     then the bridge under volume (--stress), with the sanitizer build of the window too when
#     KESTRUNE_ASAN_WINDOW names its build folder;
#  2. the start-up failure paths (a context that fails to build, no display): exit status 101;
#  3. the program itself: the rendering settings its web process starts with (its own choice,
#     or the user's); title, size, minimum size and icon of its window, and a screenshot of
#     the real page, kept as BUILD_DIR/window-screenshot.png; then a second launch, which must
#     hand over and leave one window, and one without the session bus, which the configuration
#     folder's lock refuses, as it refuses the harness.
# Usage: scripts/tests/window.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
cd "$(dirname "$0")/../.."
for exe in kestrune kestrune-window-test kestrune-harness; do
  [ -x "$build/$exe" ] || { echo "window: $build/$exe is not built" >&2; exit 1; }
done
if [ -z "${KESTRUNE_WINDOW_SESSION:-}" ]; then
  export KESTRUNE_WINDOW_SESSION=1
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" bash "$0" "$build" 2> >(
    grep -v -e '^dbus-daemon' -e 'SpiRegistry' >&2)
fi

scratch=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
export HOME=$scratch XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data
export XDG_CACHE_HOME=$scratch/cache NO_AT_BRIDGE=1
printf 'kestrune-window-test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null

# shellcheck source=tools/testlib/checks.sh
. tools/testlib/checks.sh

echo "-- the shell around its test page"
for run in 1 2; do
  if timeout 180 "$build/kestrune-window-test" --run "$run" >"$scratch/page.log" 2>&1; then
    [ "$run" -eq 1 ] && grep -E '^(ok|FAIL) ' "$scratch/page.log"
    pass "kestrune-window-test, run $run"
    [ "$run" -eq 1 ] && check "the window closes once the page's close step has ended" \
      'grep -q "close step, whose calls are answered" "$scratch/page.log"'
  else
    cat "$scratch/page.log"
    fail "kestrune-window-test, run $run"
  fi
done
check "the page's storage lives in the data folder of com.kestrune.desktop" \
  '[ -n "$(find "$XDG_DATA_HOME/com.kestrune.desktop" -type f 2>/dev/null | head -n 1)" ]'

echo "-- the bridge under volume"
# Hundreds of calls in flight for a minute, answers of every shape, events streaming in; then the
# same under the sanitizers when that build of the window exists (make test builds it).
stress() {  # NAME BUILD SECONDS
  if XDG_CONFIG_HOME=$scratch/stress-config timeout $(($3 + 180)) "$2/kestrune-window-test" \
    --stress "$3" >"$scratch/stress.log" 2>&1; then
    grep -E '^(ok|FAIL) ' "$scratch/stress.log" | grep -v -e 'window ' -e 'smaller than'
    pass "$1"
  else
    tail -n 40 "$scratch/stress.log"
    fail "$1 (exit status $?)"
  fi
  rm -rf "$scratch/stress-config"
}
stress "the bridge under volume" "$build" 60
asan_window=${KESTRUNE_ASAN_WINDOW:-}
if [ -n "$asan_window" ] && [ -x "$asan_window/kestrune-window-test" ]; then
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
    stress "the bridge under volume, sanitizer build" "$asan_window" 30
else
  echo "skip the sanitizer build of the window: none given (KESTRUNE_ASAN_WINDOW)"
fi

echo "-- a linked folder whose access cannot be restored"
# The link is made through the real command, so it carries a real bookmark; then its folder
# goes away, and the claim at the next start fails.
stale_config=$scratch/stale-config
mkdir -p "$scratch/gone"
added=$(XDG_CONFIG_HOME=$stale_config "$build/kestrune-harness" invoke add_link \
  "{\"path\":\"$scratch/gone\",\"eventId\":\"ev-stale\",\"eventTitle\":\"Gone\",\"quality\":\"high\"}" || true)
stale_id=$(sed -n 's/^{"id":"\([0-9a-f]*\)".*/\1/p' <<<"$added")
stored=$(sed -n 's/^ *"bookmark": "\(.\+\)"$/\1/p' "$stale_config/com.kestrune.desktop/folders.json" || true)
check "add_link stores the link with a bookmark" '[ -n "$stale_id" ] && [ -n "$stored" ]' "$added"
rmdir "$scratch/gone"
if [ -z "$stale_id" ]; then
  fail "kestrune-window-test, stale link: no link to test with"
elif XDG_CONFIG_HOME=$stale_config timeout 180 "$build/kestrune-window-test" --stale-link "$stale_id" \
  >"$scratch/stale.log" 2>&1; then
  grep -E '^(ok|FAIL) ' "$scratch/stale.log"
  pass "kestrune-window-test, stale link"
else
  cat "$scratch/stale.log"
  fail "kestrune-window-test, stale link"
fi

echo "-- start-up failures"
set +e
timeout 60 "$build/kestrune-window-test" --broken-context >/dev/null 2>"$scratch/broken.err"
status=$?
env -u DISPLAY timeout 60 "$build/kestrune" >/dev/null 2>"$scratch/nodisplay.err"
nodisplay=$?
set -e
check "a context that fails to build exits with 101" '[ "$status" -eq 101 ]' "status $status"
last=$(tail -n 1 "$scratch/broken.err")
check "its last line names the generated context" \
  '[ "$last" = "the generated application context failed during creation" ]' "$last"
check "its cause comes first" 'grep -q "^error: shell configuration" "$scratch/broken.err"'
check "no display: running the application fails with 101" '[ "$nodisplay" -eq 101 ]' \
  "status $nodisplay"
check "no display: the cause is given" \
  'grep -q "^error while running the application: cannot open display" "$scratch/nodisplay.err"'

echo "-- the program's rendering settings"
# What WebKit's web process is started with, the program's choice or the user's own: the
# variables WEBKIT_DISABLE_* of its environment, sorted, each followed by a blank.
web_process_env() {  # [VAR=VALUE...]
  local pid web=""
  env -u WEBKIT_DISABLE_DMABUF_RENDERER -u WEBKIT_DISABLE_COMPOSITING_MODE "$@" \
    XDG_CONFIG_HOME="$scratch/render-config" "$build/kestrune" >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 1 150); do
    web=$(pgrep -P "$pid" -x WebKitWebProces | head -n 1 || true)  # names stop at 15 characters
    [ -n "$web" ] && break
    sleep 0.2
  done
  if [ -n "$web" ]; then
    tr '\0' '\n' <"/proc/$web/environ" | grep '^WEBKIT_DISABLE_' | sort | tr '\n' ' ' || true
  else
    echo "no web process"
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
chosen="WEBKIT_DISABLE_DMABUF_RENDERER=1 " machine="no render node"
if compgen -G "/dev/dri/renderD*" >/dev/null; then chosen="" machine="a render node"; fi
got=$(web_process_env)
check "the program chooses its rendering for this machine ($machine): ${chosen:-none set}" \
  '[ "$got" = "$chosen" ]' "$got"
for own in WEBKIT_DISABLE_DMABUF_RENDERER=0 WEBKIT_DISABLE_COMPOSITING_MODE=1; do
  got=$(web_process_env "$own")
  check "a user's own $own stands alone" '[ "$got" = "$own " ]' "$got"
done

echo "-- the program"
# shellcheck source=tools/testlib/program_window.sh
. tools/testlib/program_window.sh
program_window_checks "$build/kestrune" "$scratch/program.log" "$build/window-screenshot.png"
if [ -n "$program_window" ]; then
  # The program's windows that are shown, one id a line.
  shown_windows() {
    for id in $(xwininfo -root -tree 2>/dev/null | awk '/"Kestrune": \("kestrune"/ {print $1}'); do
      if xwininfo -id "$id" | grep -q "Map State: IsViewable"; then echo "$id"; fi
    done
  }
  echo "-- one program at a time"
  lock_line="Kestrune is already running: another process holds $XDG_CONFIG_HOME/com.kestrune.desktop/kestrune.lock"
  set +e
  timeout 30 "$build/kestrune" >"$scratch/second.log" 2>&1
  second=$?
  set -e
  check "a second launch hands over to the running program and exits" '[ "$second" -eq 0 ]' \
    "status $second: $(head -c 400 "$scratch/second.log")"
  sleep 1  # the running program has had the activation
  shown=$(shown_windows | wc -l)
  check "one window is left" '[ "$shown" -eq 1 ]' "$shown windows"
  # Without a session bus in common the configuration folder's lock keeps it out.
  set +e
  DBUS_SESSION_BUS_ADDRESS="unix:path=$scratch/no-bus" timeout 30 "$build/kestrune" \
    >/dev/null 2>"$scratch/nobus.err"
  nobus=$?
  "$build/kestrune-harness" invoke list_links '{}' >/dev/null 2>"$scratch/harness.err"
  harness=$?
  set -e
  check "with no session bus a second launch is refused" '[ "$nobus" -ne 0 ] && [ "$nobus" -ne 124 ]' \
    "status $nobus"
  check "in one line naming the lock" 'grep -Fxq "$lock_line" "$scratch/nobus.err"' \
    "$(head -c 400 "$scratch/nobus.err")"
  check "the harness is refused on the same folder" \
    '[ "$harness" -eq 1 ] && grep -Fxq "$lock_line" "$scratch/harness.err"' \
    "status $harness: $(head -c 400 "$scratch/harness.err")"
  check "the program is still running" 'kill -0 "$program_pid" 2>/dev/null'
fi

finish_checks window
