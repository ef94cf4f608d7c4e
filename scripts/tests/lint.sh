#!/usr/bin/env bash
# The lint itself (scripts/lint) over a table of small trees: a shell script with a shellcheck
# warning, wherever the lint looks for scripts, fails the run, which names the script and the
# check; the same script without it, or with a note below the warning level, passes shellcheck;
# an include against the layers fails the layer check. Each tree is a git repository of its own
# holding the lint, its layer table, one formatted header with an include (with no C++ file, or no
# include in any, the lint ends before its other checks) and the case's file. It has no build
# folder, so clang-tidy fails in every run; each case reads the other checks.
# Usage: scripts/tests/lint.sh [BUILD_DIR]   (the build folder is not used)
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=tools/testlib/checks.sh
. tools/testlib/checks.sh
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The case's script (a file to run, or a sourced one without its #! line): one that empties the
# folder it is given, with and without the guard that keeps a failed cd from removing the wrong
# files (SC2164, a warning), or one with an unquoted variable that cannot split (SC2086, a note).
body() {  # KIND SHEBANG
  [ "$2" = yes ] && echo '#!/usr/bin/env bash'
  [ "$2" = yes ] || echo '# shellcheck shell=bash'
  case $1 in
    warning) printf 'cd "$1"\nrm -rf ./*\n' ;;
    clean) printf 'cd "$1" || exit 1\nrm -rf ./*\n' ;;
    note) printf 'count=$#\necho $count\n' ;;
    upward) ;;
  esac
}

# FILE|KIND|SHEBANG|the checks that fail, clang-tidy aside
cases=$(cat <<'EOF_CASES'
scripts/tests/bad.sh|warning|yes|shellcheck
scripts/bad-tool|warning|yes|shellcheck
bench/derive/run.sh|warning|yes|shellcheck
tools/testlib/bad.sh|warning|no|shellcheck
scripts/tests/good.sh|clean|yes|
tools/testlib/good.sh|clean|no|
scripts/tests/note.sh|note|yes|
native/src/util/b.h|upward||layers
EOF_CASES
)
n=0
while IFS='|' read -r file kind shebang expected; do
  n=$((n + 1))
  tree=$scratch/$n
  mkdir -p "$tree/scripts/lib" "$tree/native/src/util" "$(dirname "$tree/$file")"
  cp scripts/lint "$tree/scripts/lint"
  cp scripts/lib/layers.awk "$tree/scripts/lib/layers.awk"
  cp .clang-format "$tree/.clang-format"
  printf '#pragma once\n\n#include <string>\n' >"$tree/native/src/util/a.h"
  if [ "$kind" = upward ]; then
    printf '#pragma once\n\n#include "folders/links.h"\n' >"$tree/$file"
  else
    body "$kind" "$shebang" >"$tree/$file"
  fi
  git -C "$tree" init -q
  git -C "$tree" add -A
  status=0
  bash "$tree/scripts/lint" "$tree/no-build" >"$scratch/$n.log" 2>&1 || status=$?
  failed=$(sed -n 's/^lint: failed: //p' "$scratch/$n.log" | tr ' ' '\n' | grep -vx clang-tidy |
    tr '\n' ' ' | sed 's/ $//' || true)
  name="$file ($kind): fails ${expected:-no check but clang-tidy}"
  if [ "$status" -eq 0 ] || [ "$failed" != "$expected" ]; then
    fail "$name: status $status, failed: ${failed:-none}"
  elif [ "$expected" = shellcheck ] && ! grep -qF "In $file line" "$scratch/$n.log"; then
    fail "$name: the script is not named"
  elif [ "$kind" = upward ] && ! grep -qF "$file:3: folders/links.h" "$scratch/$n.log"; then
    fail "$name: the include is not named"
  else
    pass "$name"
  fi
done <<<"$cases"
echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
