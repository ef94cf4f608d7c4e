#!/usr/bin/env bash
# A day's volume in the real window: the program under Xvfb, signed in against the stand-in
# service, one linked folder at the standard tier, N photos of 2 to 6 MP copied into it at once
# (as a card is copied). Waits until every photo has its ledger row, or the window is gone, or
# nothing has moved for two minutes; prints photos per second and the program's resident set at
# the start and the end, then `uploaded K of N` and `window: alive` (or `window: gone`).
#
#   bash bench/volume/run.sh BUILD_DIR [N]      (N 2,000 by default)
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

# shellcheck source=scripts/tests/lib/stand_in.sh
. "$root/scripts/tests/lib/stand_in.sh"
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
if ss -ltn 'sport = :1431' | grep -q LISTEN; then
  echo "volume: port 1431 is taken (another stand-in or program?)" >&2
  exit 1
fi
start_stand_in "$build" "$work/service" "$work/service.log" 1431 || exit 1
stand_in_sign_in "$service_url" "Volume" "$work/login.json"
field() { "$python" -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' \
  "$work/login.json" "$1"; }
printf '%s' "$(field token)" | secret-tool store --label="Kestrune session token" \
  xdg:schema com.kestrune.desktop item session-token
link=$("$build/kestrune-harness" invoke add_link \
  "{\"path\":\"$work/shoot\",\"eventId\":\"$(field event)\",\"eventTitle\":\"Volume\",\"quality\":\"standard\"}")
link_id=$("$python" -c 'import json,sys; print(json.loads(sys.argv[1])["id"])' "$link")
ledger=$XDG_CONFIG_HOME/com.kestrune.desktop/ledger/$link_id.json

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

# How many photos have a row, and how many of those were uploaded.
rows() {
  "$python" - "$ledger" <<'PY' 2>/dev/null || echo "0 0"
import json, sys
entries = json.load(open(sys.argv[1]))
print(len(entries), sum(1 for e in entries.values() if e.get("status") == "uploaded"))
PY
}
echo "== copying $count photos into the watched folder (load $(cut -d' ' -f1-3 /proc/loadavg))"
start=$(date +%s.%N)
cp "$work/card/"*.jpg "$work/shoot/"
last_change=$(date +%s)
seen=0
window=alive
while :; do
  if ! kill -0 "$program" 2>/dev/null; then window=gone; break; fi
  read -r recorded uploaded < <(rows)
  now=$(date +%s)
  if [ "$recorded" != "$seen" ]; then
    seen=$recorded
    last_change=$now
    finish=$(date +%s.%N)
    printf '\r   %s of %s recorded' "$recorded" "$count"
  fi
  [ "$recorded" -ge "$count" ] && break
  [ $((now - last_change)) -ge 120 ] && { echo; echo "   nothing moved for 120 s"; break; }
  sleep 1
done
echo
rss_end=$(rss)
if [ "$window" = alive ]; then
  import -window root "$build/volume-screenshot.png" 2>/dev/null &&
    echo "   the window at the end: $build/volume-screenshot.png"
fi
cp "$work/program.log" "$build/volume-program.log" 2>/dev/null || true
read -r recorded uploaded < <(rows)
elapsed=$(echo "${finish:-$start} - $start" | bc)
rate=$(echo "scale=2; if ($elapsed > 0) $recorded / $elapsed else 0" | bc)
if [ "$window" = gone ]; then
  echo "   the program ended: $(grep -a -m 3 -e 'panic' -e 'Segmentation' -e 'error' "$work/program.log" || true)"
fi
echo "photos per second: $rate ($recorded recorded in $elapsed s)"
echo "resident set: $rss_start at the start, $rss_end at the end"
echo "uploaded $uploaded of $count"
echo "window: $window"
