#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while on a scratch copy of its
# committed corpus (native/tests/fuzz/corpus/<target>/).
# Usage: native/tests/fuzz/run.sh [BUILD_DIR] [SECONDS_EACH] [TARGET...]
# Inputs that fail are left in BUILD_DIR/fuzz/ as crash-*; add the interesting ones to the
# corpus once fixed. Every target runs even when an earlier one fails; the exit status is
# non-zero when any failed.
set -euo pipefail
root="$(cd "$(dirname "$0")/../../.." && pwd)"
out="$(realpath -m "${1:-$root/build}")/fuzz"
seconds="${2:-60}"
shift $(($# < 2 ? $# : 2))
mkdir -p "$out"
src="$root/native/src"

# libFuzzer needs clang. Debian's clang 16 has the conditionally trivial special members that
# libstdc++ 12's <expected> needs but still reports the older __cpp_concepts value, so the
# header would hide std::expected from it; the define below only tells it what it has. Clang 14
# lacks the feature itself and cannot build the targets.
cxx="${FUZZ_CXX:-clang++-16}"
command -v "$cxx" >/dev/null || { echo "fuzz: $cxx not found (scripts/deps installs it)" >&2; exit 1; }
flags=(-std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -D__cpp_concepts=202002L -Wno-macro-redefined -DASIO_DISABLE_STD_ALIGNED_ALLOC
       -I"$src" -I"$root/native/tests")

# target | core sources | libraries | longest input
targets=(
  "jpeg_metadata|imaging/jpeg_metadata.cpp imaging/srgb_icc.cpp||70000"
  "link_store|folders/links.cpp util/json.cpp util/atomic_save.cpp util/os_error.cpp util/sha256.cpp|-lfmt -lcrypto|8192"
  "ledger|folders/ledger_codec.cpp|-lfmt|8192"
  "rename_journal|filetools/rename_journal_codec.cpp util/json.cpp|-lfmt|8192"
  "favorites_csv|filetools/favorites_csv.cpp filetools/names.cpp folders/ingest.cpp util/atomic_save.cpp util/os_error.cpp|-lfmt $(pkg-config --libs icu-uc)|4096"
  "base64|util/base64.cpp|-lfmt|4096"
  "service_replies|uploader/http.cpp uploader/refusal.cpp uploader/events.cpp uploader/picks.cpp uploader/upload.cpp util/json.cpp util/atomic_save.cpp util/os_error.cpp|-lfmt -lcurl $(pkg-config --libs icu-uc)|8192"
)

symbolizer="$(command -v llvm-symbolizer-16 || echo /usr/lib/llvm-16/bin/llvm-symbolizer)"
[ -x "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

failed=()
summary=()
for row in "${targets[@]}"; do
  IFS='|' read -r name sources libs max_len <<<"$row"
  if [ "$#" -gt 0 ] && [[ ! " $* " == *" $name "* ]]; then continue; fi
  echo "== fuzz $name (${seconds}s)"
  # shellcheck disable=SC2086
  "$cxx" "${flags[@]}" -o "$out/${name}_fuzz" "$root/native/tests/fuzz/${name}_fuzz.cpp" \
    $(for s in $sources; do echo "$src/$s"; done) $libs
  rm -rf "$out/corpus-$name" && cp -r "$root/native/tests/fuzz/corpus/$name" "$out/corpus-$name"
  log="$out/$name.log"
  if (cd "$out" && "./${name}_fuzz" -max_total_time="$seconds" -max_len="$max_len" \
        -print_final_stats=1 "corpus-$name" 2>"$log"); then
    status=ok
  else
    status=FAILED
    failed+=("$name")
    tail -n 40 "$log" >&2
  fi
  runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)"
  cov="$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | grep -o '[0-9]*' || true)"
  corpus="$(find "$out/corpus-$name" -type f | wc -l)"
  summary+=("$(printf '%-14s %-6s %10s runs  cov %6s  corpus %5s' "$name" "$status" "${runs:-?}" "${cov:-?}" "$corpus")")
done

echo "== fuzz summary (${seconds}s each)"
printf '%s\n' "${summary[@]}"
[ "${#failed[@]}" -eq 0 ] || { echo "fuzz: failed: ${failed[*]} (inputs in $out)" >&2; exit 1; }
