#!/usr/bin/env bash
# The derivation benchmark: a 24 MP and a 45 MP camera-like JPEG (made here from the Elephants
# photo of Debian's mate-backgrounds), derived at the standard tier by Kestrune and, side by
# side, by vips thumbnail, ImageMagick and Pillow, one thread each, each as a whole process;
# then the in-process job against its floor, and the resident set over 1,000 derivations.
#
#   bash bench/derive/run.sh BUILD_DIR [RUNS]
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
runs=${2:-7}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

export VIPS_CONCURRENCY=1 MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1 XDG_CONFIG_HOME="$work/config"
python=/usr/bin/python3     # Debian's, which has python3-pil
convert=/usr/bin/convert    # ImageMagick's own

echo "== making the sources"
apt-get download mate-backgrounds >/dev/null
dpkg -x mate-backgrounds_*.deb pkg
photo=$(find pkg -name 'Elephants_5640x3172.jpg' | head -1)
"$python" - "$photo" <<'PY'
import sys
from PIL import Image
src = Image.open(sys.argv[1]).convert('RGB')
w, h = src.size
cw = h * 3 // 2                      # centre crop to 3:2
crop = src.crop(((w - cw) // 2, 0, (w - cw) // 2 + cw, h))
exif = Image.Exif()
exif[0x010F] = 'Kestrune bench'
exif[0x0112] = 1
for name, size in (('24mp', (6000, 4000)), ('45mp', (8256, 5504)), ('small', (2400, 1600))):
    img = crop.resize(size, Image.LANCZOS)
    img.save(f'{name}.jpg', quality=92, subsampling=2, exif=exif.tobytes())
    if name == 'small':
        img.resize((1200, 800), Image.LANCZOS).save('small.png')
PY
cat > pillow_derive.py <<'PY'
import sys
from PIL import Image, ImageOps
img = ImageOps.exif_transpose(Image.open(sys.argv[1]))
r = min(3552 / img.width, 2368 / img.height)
img = img.resize((round(img.width * r), round(img.height * r)), Image.LANCZOS)
img.save(sys.argv[2], quality=78)
PY

# One tool on one photo, $runs times: median seconds and peak resident set (MB).
measure() {  # name photo output command...
  local name=$1 photo=$2 out=$3
  shift 3
  local times=() peak=0
  for ((i = 0; i <= runs; i++)); do
    rm -f "$out"
    local start end rss
    start=$(date +%s%N)
    /usr/bin/time -f '%M' -o rss.txt "$@" >/dev/null
    end=$(date +%s%N)
    rss=$(tail -1 rss.txt)
    ((i == 0)) && continue   # the first run warms the page cache
    times+=("$(( (end - start) / 1000 ))")
    ((rss > peak)) && peak=$rss
  done
  local median
  median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (${#times[@]} + 1) / 2 ))p")
  local bytes size
  bytes=$(stat -c %s "$out")
  size="$(vipsheader -f width "$out")x$(vipsheader -f height "$out")"
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$photo" "$median" "$bytes" "$size" \
    "$((peak / 1024))" >>results.tsv
}

: >results.tsv
for photo in 24mp 45mp; do
  echo "== $photo"
  measure "kestrune (derive_bench --one)" $photo k1.jpg "$build/bench/derive/derive_bench" --one $photo.jpg k1.jpg
  measure "kestrune (harness invoke)" $photo k2.jpg "$build/kestrune-harness" invoke compress_tier \
    "{\"srcPath\":\"$work/$photo.jpg\",\"destPath\":\"$work/k2.jpg\",\"tier\":\"standard\"}"
  measure "vips thumbnail" $photo v.jpg vips thumbnail $photo.jpg 'v.jpg[Q=78,strip]' 3552 --height 2368
  measure "ImageMagick convert" $photo m.jpg "$convert" $photo.jpg -auto-orient -filter Lanczos \
    -resize 3552x2368 -quality 78 -strip m.jpg
  measure "Pillow" $photo p.jpg "$python" pillow_derive.py $photo.jpg p.jpg
done

echo
echo "== whole process, one thread each, median of $runs runs"
printf '%-30s %-5s %9s %7s %10s %11s %8s\n' tool photo seconds ratio bytes size "peak MB"
for photo in 24mp 45mp; do
  vips_us=$(awk -F'\t' -v p=$photo '$1 == "vips thumbnail" && $2 == p {print $3}' results.tsv)
  awk -F'\t' -v p=$photo -v base="$vips_us" '$2 == p {
    printf "%-30s %-5s %9.3f %7.2f %10d %11s %8d\n", $1, $2, $3 / 1e6, $3 / base, $4, $5, $6
  }' results.tsv
done

echo
echo "== in process: the job against its floor (TurboJPEG decode + the same encodes), then the"
echo "   job on each vector target of the resampler that this processor offers"
for photo in 24mp 45mp; do
  KESTRUNE_BENCH_TARGET=each "$build/bench/derive/derive_bench" $photo.jpg "$work" "$runs"
done

echo
echo "== resident set over 1,000 derivations in one process (a JPEG and a PNG, alternating)"
"$build/bench/derive/derive_bench" --growth 1000 small.jpg small.png "$work"
