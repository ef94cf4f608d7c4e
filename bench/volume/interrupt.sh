#!/usr/bin/env bash
# Interruptions in the real window: the program under Xvfb, signed in against the stand-in
# service, two linked folders at the standard tier (the first one counted; the second keeps the
# drain busy, as a second card does), N photos copied into each at once. While they
# are sent, the run interrupts it K times, one of two ways:
#   pause  click the folder's "Pause", then PAUSE_SECONDS (0.3) later "Resume" (the resume
#          rescans the folder);
#   kill   kill -9 the program, then start it again (the start rescans every folder).
# Waits until every photo has its ledger row (or nothing moved for two minutes) and prints how
# many rows say "duplicate": each is a photo this folder had sent itself and sent again.
#
#   flock /tmp/kestrune-1431.lock bash bench/volume/interrupt.sh BUILD_DIR MODE [N] [K]
#   (N 600 and K 5 by default; the built page talks to the service on port 1431)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-build}" && pwd)
mode=${2:-kill}
count=${3:-600}
times=${4:-5}
[ "$mode" = pause ] || [ "$mode" = kill ] || { echo "interrupt: MODE is pause or kill" >&2; exit 1; }
for exe in kestrune kestrune-harness kestrune-devservice; do
  [ -x "$build/$exe" ] || { echo "interrupt: $build/$exe is not built" >&2; exit 1; }
done
if [ -z "${KESTRUNE_INTERRUPT_SESSION:-}" ]; then
  export KESTRUNE_INTERRUPT_SESSION=1
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" bash "$0" "$build" "$mode" \
    "$count" "$times" 2> >(grep -v -e '^dbus-daemon' -e 'SpiRegistry' >&2)
fi
RANDOM=7  # the same moments of interruption every run
command -v xdotool >/dev/null || { echo "interrupt: needs xdotool" >&2; exit 1; }

# shellcheck source=tools/testlib/stand_in.sh
. "$root/tools/testlib/stand_in.sh"
use_scratch
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
export XDG_CACHE_HOME=$work/cache NO_AT_BRIDGE=1
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$work/card" "$work/shoot" "$work/card2" "$work/other"
printf 'kestrune-interrupt' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
python=/usr/bin/python3  # Debian's, which has python3-pil

echo "== making twice $count photos of 2 MP"
for card in card:A card2:B; do
  "$python" - "$work/${card%%:*}" "$count" "${card##*:}" <<'PY'
import io, random, sys
from PIL import Image, ImageFilter
out, count, tag = sys.argv[1], int(sys.argv[2]), sys.argv[3]
random.seed(7)
mark = b'kestrune-interrupt-000000000'
w, h = 1800, 1200
small = Image.effect_noise((w // 16, h // 16), 80).convert('RGB').resize((w, h), Image.BICUBIC)
grain = Image.effect_noise((w, h), 12).convert('RGB')
picture = Image.blend(small.filter(ImageFilter.GaussianBlur(3)), grain, 0.15)
exif = Image.Exif()
exif[0x010E] = mark.decode()
buffer = io.BytesIO()
picture.save(buffer, 'JPEG', quality=92, exif=exif.tobytes())
base = buffer.getvalue()
for i in range(count):
    # Each copy's Exif, and so its derivative, differs: only a photo sent twice is a duplicate.
    with open('%s/P_%05d.jpg' % (out, i + 1), 'wb') as f:
        f.write(base.replace(mark, (b'kestrune-interrupt-' + tag.encode() + b'%08d') % i))
PY
done

echo "== the stand-in service on 1431, a signed-in photographer and a linked folder"
page_service_with_link "$build" interrupt Interrupted
"$build/kestrune-harness" invoke add_link \
  "{\"path\":\"$work/other\",\"eventId\":\"$(field event)\",\"eventTitle\":\"Interrupted\",\"quality\":\"standard\"}" >/dev/null

program=""
window=""
start_program() {
  "$build/kestrune" >>"$work/program.log" 2>&1 &
  program=$!
  started_pids+=("$program")
  window=""
  for _ in $(seq 1 150); do
    window=$(xdotool search --name '^Kestrune$' 2>/dev/null | head -n 1 || true)
    [ -n "$window" ] && break
    sleep 0.2
  done
  [ -n "$window" ] || { echo "interrupt: no window"; cat "$work/program.log"; exit 1; }
  sleep 4  # the page's start: its watches and its first rescan
}

# Rows in the ledger, and how many of them say "duplicate".
rows() {
  "$python" - "$ledger" <<'PY' 2>/dev/null || echo "0 0"
import json, sys
entries = json.load(open(sys.argv[1]))
print(len(entries), sum(1 for e in entries.values() if e.get("status") == "duplicate"))
PY
}

# The folder card's first button (Pause or Resume), found in the page's layout: the Watched
# Folders view is the first tab, and its one card's button sits at the card's top right.
click_pause_button() {
  local x y
  read -r x y < <(xdotool getwindowgeometry "$window" |
    awk '/Position/ {split($2, p, ","); print p[1], p[2]}')
  xdotool mousemove --sync $((x + ${PAUSE_X:-542})) $((y + ${PAUSE_Y:-177})) click 1
}

start_program
import -window root "$work/start.png" 2>/dev/null && cp "$work/start.png" "$build/interrupt-start.png"
echo "== copying $count photos into each watched folder (load $(cut -d' ' -f1-3 /proc/loadavg))"
cp "$work/card/"*.jpg "$work/shoot/"
cp "$work/card2/"*.jpg "$work/other/"
step=$((count / (times + 2)))
done_times=0
last_change=$(date +%s)
seen=0
while :; do
  read -r recorded dup < <(rows)
  now=$(date +%s)
  if [ "$recorded" != "$seen" ]; then seen=$recorded; last_change=$now; fi
  if [ "$done_times" -lt "$times" ] && [ "$recorded" -ge $(((done_times + 1) * step)) ]; then
    done_times=$((done_times + 1))
    # Somewhere between two ledger writes, not just after one.
    sleep "$(awk -v seed="$RANDOM" 'BEGIN { srand(seed); printf "%.1f", 1 + 5 * rand() }')"
    read -r recorded dup < <(rows)
    if [ "$mode" = kill ]; then
      kill -9 "$program"
      wait "$program" 2>/dev/null || true
      echo "   kill $done_times at $recorded rows ($dup duplicate)"
      start_program
    else
      # Resumed while the file in work is still on its way, so the drain has not ended.
      click_pause_button
      sleep "${PAUSE_SECONDS:-0.3}"
      click_pause_button
      echo "   pause $done_times at $recorded rows ($dup duplicate)"
      sleep 1
    fi
    continue
  fi
  [ "$recorded" -ge "$count" ] && break
  [ $((now - last_change)) -ge 120 ] && { echo "   nothing moved for 120 s"; break; }
  sleep 0.5
done
read -r recorded dup < <(rows)
cp "$work/program.log" "$build/interrupt-program.log" 2>/dev/null || true
echo "mode: $mode, $done_times times; $recorded of $count recorded, $dup duplicate"
