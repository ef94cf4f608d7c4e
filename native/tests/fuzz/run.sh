#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while on a scratch copy of its
# committed corpus. Usage: native/tests/fuzz/run.sh [BUILD_DIR] [SECONDS]
# New inputs that fail are left in BUILD_DIR/fuzz/; add the interesting ones to the corpus.
set -euo pipefail
root="$(cd "$(dirname "$0")/../../.." && pwd)"
out="${1:-$root/build}/fuzz"
seconds="${2:-60}"
mkdir -p "$out"
flags=(-std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I"$root/native/src" -I"$root/native/tests")

clang++ "${flags[@]}" -o "$out/jpeg_metadata_fuzz" \
  "$root/native/tests/fuzz/jpeg_metadata_fuzz.cpp" \
  "$root/native/src/imaging/jpeg_metadata.cpp" "$root/native/src/imaging/srgb_icc.cpp"

rm -rf "$out/corpus-jpeg_metadata" && cp -r "$root/native/tests/fuzz/corpus/jpeg_metadata" \
  "$out/corpus-jpeg_metadata"
(cd "$out" && ./jpeg_metadata_fuzz -max_total_time="$seconds" -max_len=70000 \
  "corpus-jpeg_metadata")
