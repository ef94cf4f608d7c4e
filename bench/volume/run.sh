#!/usr/bin/env bash
# A day's volume in the real window: the program under Xvfb, signed in against the stand-in
# service, one linked folder at the standard tier, N photos of 2 to 6 MP copied into it at once
# (as a card is copied). Waits until every photo has its ledger row, or the window is gone, or
# nothing has moved for two minutes, clicking between two tabs while the photos are announced.
# Then, in the same run on the same photos, the floor: compress_tier then upload_files, one
# photo after another, through `kestrune-harness serve` with no page and no window, into an
# event of its own. Prints both, their ratio, photos per second for each fifth of the road,
# how long the window took to show each click, CPU time per photo of the program's main thread
# and of its web process, and the program's resident set at the start and the end; then
# `uploaded K of N` and `window: alive` (or `window: gone`).
#
#   bash bench/volume/run.sh BUILD_DIR [N]      (N 2,000 by default)
# VOLUME_TRACE=1 runs the program with KESTRUNE_ROAD_TRACE and sums up its lines.
# Needs the stand-in's port 1431 free: the built page talks to the service there.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-build}" && pwd)
count=${2:-2000}
for exe in kestrune kestrune-harness kestrune-devservice; do
  [ -x "$build/$exe" ] || { echo "volume: $build/$exe is not built" >&2; exit 1; }
done
if [ -z "${KESTRUNE_VOLUME_SESSION:-}" ]; then
  export KESTRUNE_VOLUME_SESSION=1
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" bash "$0" "$build" "$count" 2> >(
    grep -v -e '^dbus-daemon' -e 'SpiRegistry' >&2)
fi

# shellcheck source=tools/testlib/stand_in.sh
. "$root/tools/testlib/stand_in.sh"
use_scratch
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
export XDG_CACHE_HOME=$work/cache NO_AT_BRIDGE=1
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$work/card" "$work/shoot"
printf 'kestrune-volume' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
python=/usr/bin/python3  # Debian's, which has python3-pil

echo "== making $count photos of 2 to 6 MP"
"$python" - "$work/card" "$count" <<'PY'
import io, random, sys
from PIL import Image, ImageFilter
out, count = sys.argv[1], int(sys.argv[2])
random.seed(7)
mark = b'kestrune-volume-000000000'
bases = []
for w, h in [(1800, 1200), (2100, 1400), (2400, 1600), (2700, 1800), (3000, 2000)]:
    # A smooth picture with some grain: compresses like a photo, not like noise or a flat field.
    small = Image.effect_noise((w // 16, h // 16), 80).convert('RGB').resize((w, h), Image.BICUBIC)
    grain = Image.effect_noise((w, h), 12).convert('RGB')
    picture = Image.blend(small.filter(ImageFilter.GaussianBlur(3)), grain, 0.15)
    exif = Image.Exif()
    exif[0x010F] = 'Kestrune bench'
    exif[0x010E] = mark.decode()
    buffer = io.BytesIO()
    picture.save(buffer, 'JPEG', quality=92, exif=exif.tobytes())
    bases.append(buffer.getvalue())
for i in range(count):
    # Each copy's Exif, and so its derivative, differs: the service never sees a duplicate.
    data = bases[i % len(bases)].replace(mark, b'kestrune-volume-%09d' % i)
    with open('%s/P_%05d.jpg' % (out, i + 1), 'wb') as f:
        f.write(data)
PY

echo "== the stand-in service on 1431, a signed-in photographer and a linked folder"
page_service_with_link "$build" volume Volume

if [ -n "${VOLUME_TRACE:-}" ]; then export KESTRUNE_ROAD_TRACE=1; fi
"$build/kestrune" >"$work/program.log" 2>&1 &
program=$!
started_pids+=("$program")
rss() { awk '/^VmRSS/ {print int($2 / 1024) " MB"}' "/proc/$program/status" 2>/dev/null || echo "-"; }
for _ in $(seq 1 100); do
  xwininfo -root -tree 2>/dev/null | grep -q '"Kestrune": ("kestrune"' && break
  sleep 0.2
done
sleep 5  # the page's start: its watches and its first rescan
rss_start=$(rss)

# The tabs "Watched Folders" and "Client Favourites" of the window, and the strip of the tab bar
# that shows which one is chosen; the window sits at the screen's corner (Xvfb has no window
# manager).
clicks="92,67;236,67;0,58,560,28"

echo "== copying $count photos into the watched folder (load $(cut -d' ' -f1-3 /proc/loadavg))"
PYTHONPATH="$root/bench/volume" "$python" "$root/bench/volume/road.py" "$work/card" \
  "$work/shoot" "$ledger" "$count" "$program" "$work/road.json" "$clicks"
rss_end=$(rss)
window=alive
kill -0 "$program" 2>/dev/null || window=gone
if [ "$window" = alive ]; then
  import -window root "$build/volume-screenshot.png" 2>/dev/null &&
    echo "   the window at the end: $build/volume-screenshot.png"
fi
load_road=$(cut -d' ' -f1-3 /proc/loadavg)
uploaded=$("$python" -c 'import json,sys
e=json.load(open(sys.argv[1])); print(sum(1 for v in e.values() if v.get("status")=="uploaded"))' \
  "$ledger" 2>/dev/null || echo 0)
kill "$program" 2>/dev/null || true
wait "$program" 2>/dev/null || true
cp "$work/program.log" "$build/volume-program.log" 2>/dev/null || true
if [ "$window" = gone ]; then
  echo "   the program ended: $(grep -a -m 3 -e 'panic' -e 'Segmentation' -e 'error' "$work/program.log" || true)"
fi

echo "== the floor: the same photos through kestrune-harness serve (load $(cut -d' ' -f1-3 /proc/loadavg))"
floor_event=$("$python" - "$service_url" "$(field token)" <<'PY'
import json, sys, urllib.request
request = urllib.request.Request(sys.argv[1] + "/events", json.dumps({"title": "Floor"}).encode(),
    {"Content-Type": "application/json", "Authorization": "Bearer " + sys.argv[2]})
print(json.load(urllib.request.urlopen(request))["id"])
PY
)
port=$("$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$build/kestrune-harness" serve --port "$port" >"$work/harness.log" 2>&1 &
harness=$!
started_pids+=("$harness")
for _ in $(seq 1 100); do grep -q listening "$work/harness.log" && break; sleep 0.1; done
"$python" "$root/bench/volume/floor.py" "http://127.0.0.1:$port" "$service_url" "$(field token)" \
  "$floor_event" "$work/shoot" "$work/floor.json"
kill "$harness" 2>/dev/null || true

"$python" - "$work/road.json" "$work/floor.json" "$count" "$work/program.log" <<'PY'
import json, statistics, sys
road, floor = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))
count = int(sys.argv[3])
rows = road["rows"]
start = road["first_work_s"] or 0.0
end = road["last_row_s"] or 0.0
work = end - start
print(f"road: {rows} recorded in {end:.1f} s from the copy ({road['copy_s']:.1f} s of copying), "
      f"{work:.1f} s from the first derivative: {rows / work if work > 0 else 0:.2f} photos/s")
print(f"floor: {floor['photos']} photos in {floor['seconds']:.1f} s: "
      f"{floor['photos'] / floor['seconds']:.2f} photos/s, "
      f"{floor['seconds'] * 1000 / floor['photos']:.1f} ms a photo")
if work > 0 and floor["seconds"] > 0:
    print(f"road / floor: {work / floor['seconds']:.3f} (from the copy: {end / floor['seconds']:.3f})")
print("photos per second by fifth, road: " + ", ".join(str(f) for f in road["fifths"]))
print("photos per second by fifth, floor: " + ", ".join(str(f) for f in floor["fifths"]))
if road["fifths"] and road["fifths"][0]:
    print(f"last fifth / first fifth, road: {road['fifths'][-1] / road['fifths'][0]:.3f}")
clicks = [c for c in road["clicks"] if c is not None]
missed = len(road["clicks"]) - len(clicks)
if road["quiet_clicks"] is not None:
    print("click shown, quiet (ms): " + ", ".join(
        "-" if c is None else f"{c:.0f}" for c in road["quiet_clicks"]))
if road["clicks"]:
    print(f"click shown while the photos are announced (ms): {len(road['clicks'])} clicks, "
          f"median {statistics.median(clicks) if clicks else 0:.0f}, "
          f"max {max(clicks) if clicks else 0:.0f}, unanswered {missed}")
cpu = road["cpu"]
if rows:
    print(f"CPU per photo: main thread {cpu['main'] * 1000 / rows:.1f} ms, whole program "
          f"{cpu['program'] * 1000 / rows:.1f} ms, web process {cpu['web'] * 1000 / rows:.1f} ms")
# With the road trace on: each command's time from the page's call to its answer, split.
legs = {}
for line in open(sys.argv[4], errors="replace"):
    if not line.startswith("kestrune road: command "):
        continue
    parts = line.split()
    name, values = parts[3], [float(v) for v in parts[4:]]
    legs.setdefault(name, []).append(values)
# ... and the page's DOM commits and the window's draws over the road, per photo.
totals = [[float(v) for v in line.split()[3:7]] for line in open(sys.argv[4], errors="replace")
          if line.startswith("kestrune road: totals ")]
begin, end_ms = road["wall_ms"]
before = [t for t in totals if t[0] <= begin]
after = [t for t in totals if t[0] >= end_ms]
if rows and before and after:
    a, b = before[-1], after[0]
    print(f"per photo: {(b[1] - a[1]) / rows:.2f} DOM commits, {(b[2] - a[2]) / rows:.2f} draws "
          f"of the window; {b[3] - a[3]:.0f} events delivered")
if legs:
    print("per command (median ms): to the shell, held, on the worker, back to main, to the page")
    for name, rows_ in sorted(legs.items(), key=lambda kv: -len(kv[1])):
        medians = [statistics.median(col) for col in zip(*rows_)]
        print(f"  {name:18} {len(rows_):6} " + " ".join(f"{m:8.2f}" for m in medians))
PY
echo "resident set: $rss_start at the start, $rss_end at the end"
echo "load at the end of the road: $load_road"
echo "uploaded $uploaded of $count"
echo "window: $window"
