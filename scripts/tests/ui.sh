#!/usr/bin/env bash
# The front end's suites: dependencies as locked, type check, lint, then Vitest.
# Usage: scripts/tests/ui.sh [BUILD_DIR]   (the build folder is not needed here)
set -euo pipefail
cd "$(dirname "$0")/../../ui"
npm ci --no-audit --no-fund --loglevel=error
npx tsc --noEmit -p .
npx eslint .
npx vitest run
