#!/usr/bin/env bash
# Window start: a fresh program under Xvfb (own session bus and keyring), timed from exec to its
# window being mapped and to the first screenshot of the window that shows the drawn page (more
# than 8 colours, as the window suite checks). Median of RUNS starts.
#
#   bash bench/start/run.sh BUILD_DIR [RUNS]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${2:-5}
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

ms() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }
mapped_all=() drawn_all=()
for ((r = 0; r <= runs; r++)); do
  start=$(date +%s%N)
  "$build/kestrune" >"$scratch/program.log" 2>&1 &
  pid=$!
  window="" mapped="" drawn=""
  for _ in $(seq 1 1000); do
    if [ -z "$window" ]; then
      for id in $(xwininfo -root -tree 2>/dev/null | awk '/"Kestrune": \("kestrune"/ {print $1}'); do
        if xwininfo -id "$id" | grep -q "Map State: IsViewable"; then window=$id; mapped=$(ms "$start"); fi
      done
    else
      colours=$(import -window "$window" png:- 2>/dev/null | convert - -format %k info: 2>/dev/null || echo 0)
      if [ "${colours:-0}" -gt 8 ]; then drawn=$(ms "$start"); break; fi
    fi
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  ((r == 0)) && continue  # the first start warms the page cache
  mapped_all+=("$mapped") drawn_all+=("$drawn")
done
median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }
echo "== window start, median of $runs (load $(cut -d' ' -f1-3 /proc/loadavg))"
echo "  exec → window mapped:   $(median "${mapped_all[@]}") ms   (all: ${mapped_all[*]})"
echo "  exec → page drawn:      $(median "${drawn_all[@]}") ms   (all: ${drawn_all[*]}; polled, each poll is a screenshot)"
