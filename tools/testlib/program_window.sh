# Sourced: the variables it sets are its caller's.
# shellcheck shell=bash disable=SC2034
# The checks of the program's own window, shared by the window suite (the built program) and the
# package suite (the installed one): title, size, minimum size, class and icon of its window, and
# a screenshot of the real page. Sourced; needs the checks of checks.sh (sourced by its caller,
# whose counts they are) and its caller's array pids. Leaves the program running (its pid last in
# pids) and its window's id in program_window.
# Usage: program_window_checks EXE LOG SCREENSHOT
program_window_checks() {
  local exe=$1 log=$2 shot=$3
  "$exe" >"$log" 2>&1 &
  pids+=($!)
  program_pid=$!
  program_window=""
  for _ in $(seq 1 100); do
    for id in $(xwininfo -root -tree 2>/dev/null | awk '/"Kestrune": \("kestrune"/ {print $1}'); do
      if xwininfo -id "$id" | grep -q "Map State: IsViewable"; then program_window=$id; break; fi
    done
    [ -n "$program_window" ] && break
    sleep 0.2
  done
  if [ -z "$program_window" ]; then
    cat "$log"
    fail "the window \"Kestrune\" appears"
    return
  fi
  pass "the window \"Kestrune\" appears"
  sleep 4  # let the page render before the screenshot
  local info props width height colours
  info=$(xwininfo -id "$program_window")
  props=$(xprop -id "$program_window")
  width=$(awk '/Width:/ {print $2}' <<<"$info")
  height=$(awk '/Height:/ {print $2}' <<<"$info")
  check "it opens at 1040 x 720" '[ "$width" = 1040 ] && [ "$height" = 720 ]' "$width x $height"
  check "its minimum size is 880 x 600" \
    'grep -q "program specified minimum size: 880 by 600" <<<"$props"'
  check "its title is Kestrune" 'grep -q "^WM_NAME(.*) = \"Kestrune\"" <<<"$props"'
  check "its class names the program" 'grep -q "^WM_CLASS(STRING) = \"kestrune\"" <<<"$props"'
  check "it carries the 32 x 32 icon" 'grep -q "Icon (32 x 32)" <<<"$props"'
  import -window "$program_window" "$shot"
  colours=$(convert "$shot" -format %k info:)
  check "the screenshot shows a drawn page ($shot)" '[ "$colours" -gt 8 ]' "$colours colours"
  check "the program is still running" 'kill -0 "$program_pid" 2>/dev/null'
}
