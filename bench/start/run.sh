#!/usr/bin/env bash
# Window start beside its floor. The floor is the program's stack and nothing else (floor.c: a GTK
# 3 window with one WebKitGTK 4.1 view and a page of a few lines, built here and never shipped).
# Each start runs under Xvfb (own session bus and keyring) and is timed by start_probe from exec to
# the window's first image that shows the drawn page (more than 8 colours, as the window suite
# checks), polled about every millisecond. Floor and program start in turn, in each rendering
# setting: WebKit's DMA-BUF renderer off, compositing off, neither; then the program once more in
# its own choice. Prints the medians of RUNS rounds and the program's ratio to the floor, then the
# program's own start-up milestones (KESTRUNE_START_TRACE) in its own choice, the page's first
# command and its answer among them. One round that warms the caches comes first.
#
#   bash bench/start/run.sh BUILD_DIR [RUNS]      (RUNS 7 by default)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
runs=${2:-7}
if [ -z "${KESTRUNE_START_SESSION:-}" ]; then
  export KESTRUNE_START_SESSION=1
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" bash "$0" "$build" "$runs" \
    2> >(grep -v -e '^dbus-daemon' -e 'SpiRegistry' >&2)
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME=$scratch XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data
export XDG_CACHE_HOME=$scratch/cache NO_AT_BRIDGE=1
printf 'kestrune-start' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
# shellcheck disable=SC2046  # pkg-config gives one word per flag
cc -O2 -o "$scratch/floor" "$here/floor.c" $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)

# Setting names and their environment. A variable set to "0" keeps WebKit's default while it
# counts as the user's own choice, which the program keeps: that is how the program runs in
# "neither"; with no variable at all it chooses for itself ("own").
settings=(dmabuf-off compositing-off neither)
declare -A floor_env=([dmabuf-off]=WEBKIT_DISABLE_DMABUF_RENDERER=1
  [compositing-off]=WEBKIT_DISABLE_COMPOSITING_MODE=1 [neither]="")
declare -A program_env=([dmabuf-off]=WEBKIT_DISABLE_DMABUF_RENDERER=1
  [compositing-off]=WEBKIT_DISABLE_COMPOSITING_MODE=1 [neither]=WEBKIT_DISABLE_DMABUF_RENDERER=0
  [own]="")
start() {  # WHO SETTING ROUND: one start; round 0 warms the caches and is not kept
  local exe=$scratch/floor env=${floor_env[$2]-}
  if [ "$1" = program ]; then exe=$build/kestrune env=${program_env[$2]}; fi
  local line
  line=$(env -u WEBKIT_DISABLE_DMABUF_RENDERER -u WEBKIT_DISABLE_COMPOSITING_MODE $env \
    "$build/bench/start/start_probe" "$exe" 30000 || true)
  if (($3 > 0)); then echo "$line" >>"$scratch/$1.$2"; fi
}
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for ((r = 0; r <= runs; r++)); do
  for s in "${settings[@]}"; do
    # Who goes first alternates, so that neither side always runs right after the other.
    if ((r % 2 == 0)); then start floor "$s" "$r"; start program "$s" "$r"; else
      start program "$s" "$r"; start floor "$s" "$r"; fi
  done
  start program own "$r"
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

median() { sort -n | awk '$1 >= 0 {v[++n] = $1} END {print (n ? v[int((n + 1) / 2)] : "-")}'; }
figure() { tr ' ' '\n' <"$scratch/$1" | awk -F= -v k="$2" '$1 == k {print $2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {print (a + 0 > 0 && b + 0 > 0 ? sprintf("%.2f", a / b) : "-")}'; }
echo "== window start beside its floor: page drawn, ms after exec, median of $runs interleaved starts"
echo "   (load $load_before before, $load_after after; $(nproc) cores; cpu: ms of CPU time of the"
echo "   program and its web processes until the page was drawn)"
printf '  %-16s %7s %8s %6s %10s %6s %6s\n' setting floor program ratio "floor cpu" cpu ratio
best=""
best_setting=""
for s in "${settings[@]}"; do
  f=$(figure "floor.$s" drawn | median)
  p=$(figure "program.$s" drawn | median)
  fc=$(figure "floor.$s" cpu | median)
  pc=$(figure "program.$s" cpu | median)
  printf '  %-16s %7s %8s %6s %10s %6s %6s\n' "$s" "$f" "$p" "$(ratio "$p" "$f")" "$fc" "$pc" \
    "$(ratio "$pc" "$fc")"
  if [ "$f" != - ] && { [ -z "$best" ] || ((f < best)); }; then best=$f best_setting=$s; fi
done
own=$(figure program.own drawn | median)
printf '  %-16s %7s %8s %6s %10s %6s   (drawn: of the floor'"'"'s best, %s)\n' "own choice" "" "$own" \
  "$(ratio "$own" "${best:-0}")" "" "$(figure program.own cpu | median)" "${best_setting:--}"
for s in "${settings[@]}"; do
  echo "  all drawn, $s: floor $(figure "floor.$s" drawn | tr '\n' ' ')/ program $(figure "program.$s" drawn | tr '\n' ' ')"
done
echo "  all drawn, own choice: $(figure program.own drawn | tr '\n' ' ')"

echo "== the program in its own choice, median of $runs, ms after exec"
for key in runtime display-open activate window-created setup-done window-mapped mapped \
  page-committed first-command first-answer page-loaded drawn cpu; do
  printf '  %-16s %6s   (all: %s)\n' "$key" "$(figure program.own "$key" | median)" \
    "$(figure program.own "$key" | tr '\n' ' ')"
done
echo "  (mapped and drawn are seen from outside, the others are the program's own trace; cpu: the"
echo "  CPU time of the program and its web processes until the page was drawn)"
