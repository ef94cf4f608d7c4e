#!/usr/bin/env bash
# The whole road measured: photos copied into a watched folder, carried by the built page's upload
# engine (headless Chromium) through `kestrune-harness serve` to the stand-in event service, timed
# from each photo's announcement to its ledger row; beside it the floor, the same photos through
# compress_tier and upload_files called one after another without the page. Also the harness's
# resident set after each of the batches and its peak.
#
#   bash bench/flow/run.sh BUILD_DIR [N] [BATCHES]      (N 24 MP photos per batch, 200 and 3 by default)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-build}" && pwd)
count=${2:-${FLOW_N:-200}}
batches=${3:-${FLOW_BATCHES:-3}}
for exe in kestrune-harness kestrune-devservice; do
  [ -x "$build/$exe" ] || { echo "flow: $build/$exe is not built" >&2; exit 1; }
done

# shellcheck source=tools/testlib/stand_in.sh
. "$root/tools/testlib/stand_in.sh"
use_scratch
export XDG_CONFIG_HOME="$work/config"
mkdir -p "$XDG_CONFIG_HOME" "$work/shoot"
python=/usr/bin/python3     # Debian's, which has python3-pil

echo "== making the source photo (24 MP, as bench/derive makes it)"
(cd "$work" && apt-get download mate-backgrounds >/dev/null && dpkg -x mate-backgrounds_*.deb pkg)
photo=$(find "$work/pkg" -name 'Elephants_5640x3172.jpg' | head -1)
"$python" - "$photo" "$work/base.jpg" <<'PY'
import sys
from PIL import Image
src = Image.open(sys.argv[1]).convert('RGB')
w, h = src.size
cw = h * 3 // 2
crop = src.crop(((w - cw) // 2, 0, (w - cw) // 2 + cw, h))
exif = Image.Exif()
exif[0x010F] = 'Kestrune bench'
exif[0x0112] = 1
# A fixed-width mark that the bench rewrites per copy: each copy's Exif, and so its derivative's
# bytes, differ, and the service never answers a copy as a duplicate of another.
exif[0x010E] = 'kestrune-flow-000000000'
crop.resize((6000, 4000), Image.LANCZOS).save(sys.argv[2], quality=92, subsampling=2,
                                               exif=exif.tobytes())
PY

echo "== building the page against this run's stand-in service"
start_stand_in "$build" "$work/service" "$work/service.log" || exit 1
(cd "$root/ui" && [ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error)
(cd "$root/ui" && VITE_KESTRUNE_BASE_URL=$service_url npx vite build --outDir "$work/dist" \
  --emptyOutDir >"$work/vite.log" 2>&1) || { cat "$work/vite.log" >&2; exit 1; }
(cd "$root/e2e" && [ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error)

start_harness "$build" "$work/dist" "$work/harness.log" || exit 1

echo "== load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
cd "$root/e2e"
FLOW_HARNESS="http://127.0.0.1:$harness_port" FLOW_HARNESS_PID=$harness_pid FLOW_SERVICE=$service_url \
FLOW_CONFIG_DIR="$XDG_CONFIG_HOME/com.kestrune.desktop" FLOW_SHOOT="$work/shoot" \
FLOW_PHOTO="$work/base.jpg" FLOW_N=$count FLOW_BATCHES=$batches \
  node "$root/bench/flow/flow.mjs"
echo "== load: $(cut -d' ' -f1-3 /proc/loadavg)"
