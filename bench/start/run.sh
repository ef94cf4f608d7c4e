#!/usr/bin/env bash
# Window start: a fresh program under Xvfb (own session bus and keyring), timed by start_probe
# from exec to its window being viewable and to its first image that shows the drawn page (more
# than 8 colours, as the window suite checks), polled about every millisecond; beside them the
# program's own start-up milestones (KESTRUNE_START_TRACE), the page's first command and its
# answer among them. Median of RUNS starts, after one that warms the caches.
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

: >"$scratch/starts"
for ((r = 0; r <= runs; r++)); do
  line=$("$build/bench/start/start_probe" "$build/kestrune" 30000 || true)
  ((r == 0)) && continue  # the first start warms the page cache and the shader cache
  echo "$line" >>"$scratch/starts"
done
median() { sort -n | awk '{v[NR] = $1} END {print (NR ? v[int((NR + 1) / 2)] : "-")}'; }
figure() { tr ' ' '\n' <"$scratch/starts" | awk -F= -v k="$1" '$1 == k {print $2}'; }
echo "== window start, median of $runs (load $(cut -d' ' -f1-3 /proc/loadavg)), ms after exec"
for key in runtime display-open activate window-created setup-done window-mapped mapped \
  page-committed first-command first-answer page-loaded drawn cpu; do
  printf '  %-16s %6s   (all: %s)\n' "$key" "$(figure "$key" | median)" "$(figure "$key" | tr '\n' ' ')"
done
echo "  (mapped and drawn are seen from outside, the others are the program's own trace; cpu: the"
echo "  CPU time of the program and its web processes until the page was drawn)"
