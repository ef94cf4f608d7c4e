# shellcheck shell=bash
# The checks a suite counts. Sourced; starts both counts at zero.
#   pass NAME / fail NAME: prints "ok   NAME" / "FAIL NAME" and counts it in passes / failures;
#   check NAME CONDITION [DETAIL]: evaluates the condition text (in the caller's variables) and
#     passes NAME, or fails "NAME: DETAIL" (NAME alone without a detail);
#   finish_checks SUITE: ends the suite, "SUITE: all checks passed" with exit status 0, or
#     "SUITE: N check(s) failed" with exit status 1.

passes=0
failures=0
pass() { echo "ok   $1"; passes=$((passes + 1)); }
fail() { echo "FAIL $1"; failures=$((failures + 1)); }
check() { if eval "$2"; then pass "$1"; else fail "$1${3:+: $3}"; fi; }
finish_checks() {
  if [ "$failures" -eq 0 ]; then
    echo "$1: all checks passed"
    exit 0
  fi
  echo "$1: $failures check(s) failed"
  exit 1
}
