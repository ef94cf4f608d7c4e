#!/usr/bin/env bash
# The layer check (scripts/lib/layers.awk) over a table of include lines: each form an include
# can take, from each kind of file of the tree, flagged or let through as the layers say.
# Usage: scripts/tests/layers.sh [BUILD_DIR]   (the build folder is not used)
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=tools/testlib/checks.sh
. tools/testlib/checks.sh
# FILE:LINE:DIRECTIVE    flagged?
cases=$(cat <<'EOF_CASES'
native/src/util/a.h:1:#include "folders/links.h"|yes
native/src/util/a.h:2:#include <folders/links.h>|yes
native/src/util/a.h:3:  #  include "../folders/links.h"|yes
native/src/util/a.h:4:#include "../../src/window/shell.h"|yes
native/src/util/a.h:5:#include "util/../folders/links.h"|yes
native/src/util/a.h:6:#include "./folders/links.h"|yes
native/src/util/a.h:7:#include "folders/../folders/links.h"|yes
native/src/util/a.h:8:#include <util/../folders/links.h>|yes
native/src/util/a.h:9:#include "./json.h"|no
native/src/util/a.h:10:#include "../util/json.h"|no
native/src/platform/a.cpp:1:#include "app/commands.h"|yes
native/src/folders/a.cpp:1:#include "imaging/codec.h"|yes
native/src/folders/a.cpp:2:#include <imaging/codec.h>|yes
native/src/app/a.cpp:1:#include "window/shell.h"|yes
tools/harness/main.cpp:1:#include "window/shell.h"|yes
native/tests/a_test.cpp:1:#include "../src/window/shell.h"|yes
bench/scan/a.cpp:1:#include <window/shell.h>|yes
tools/devservice/main.cpp:1:#include "../../native/src/util/json.h"|yes
tools/devservice/main.cpp:3:#include "app/commands.h"|yes
tools/embed/embed.cpp:1:#include "util/json.h"|yes
tools/embed/embed.cpp:2:#include <window/embedded.h>|yes
native/src/folders/a.cpp:3:#include "folders/ledger.h"|no
native/src/folders/a.cpp:4:#include "ledger.h"|no
native/src/folders/a.cpp:7:#include "./ledger.h"|no
native/src/folders/a.cpp:8:#include "links.h"|no
native/src/imaging/a.cpp:1:#include "../folders/links.h"|yes
native/src/folders/a.cpp:5:#include "../util/json.h"|no
native/src/folders/a.cpp:6:#include <vector>|no
native/src/window/a.cpp:1:#include "app/commands.h"|no
native/src/main.cpp:1:#include "window/shell.h"|no
tools/harness/main.cpp:2:#include "app/commands.h"|no
tools/harness/main.cpp:3:#include "../../native/src/folders/scope.h"|no
native/tests/a_test.cpp:2:#include "folders/links.h"|no
native/tests/a_test.cpp:3:#include "imaging/codec.h"|no
native/tests/window/a_test.cpp:1:#include "window/shell.h"|no
bench/scan/a.cpp:2:#include "folders/links.h"|no
tools/devservice/main.cpp:2:#include "service.h"|no
EOF_CASES
)
while IFS='|' read -r line expected; do
  flagged=$(awk -f scripts/lib/layers.awk <<<"$line")
  got=no
  [ -n "$flagged" ] && got=yes
  if [ "$got" = "$expected" ]; then
    pass "$line"
  else
    fail "$line: flagged $got, expected $expected"
  fi
done <<<"$cases"
# And the tree itself passes.
tree=$(git ls-files '*.cpp' '*.h' | xargs grep -HnE '^[[:space:]]*#[[:space:]]*include' |
  awk -f scripts/lib/layers.awk)
if [ -z "$tree" ]; then pass "the tree's includes point down"; else fail "the tree: $tree"; fi
echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
