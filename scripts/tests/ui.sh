#!/usr/bin/env bash
# The front end's suites: dependencies as locked, type check, lint, then Vitest.
# Usage: scripts/tests/ui.sh [BUILD_DIR]   (the build folder is not needed here)
set -euo pipefail
cd "$(dirname "$0")/../../ui"
# Vite and its plugins need Node 20.19 or later; say so rather than fail somewhere inside.
node -e 'const [a,b]=process.versions.node.split(".").map(Number);process.exit(a>20||(a===20&&b>=19)?0:1)' ||
  { echo "ui: Node $(node --version) is too old; the front end needs Node 20.19 or later" >&2; exit 1; }
npm ci --no-audit --no-fund --loglevel=error
npx tsc --noEmit -p .
npx eslint .
npx vitest run
