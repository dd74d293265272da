#!/usr/bin/env bash
# Builds and runs every test (all labels but "long") with AddressSanitizer and
# UndefinedBehaviorSanitizer. Extra arguments go to ctest, e.g. -L unit.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
if [[ -f tests/browser/package.json ]]; then
  (cd tests/browser && npm install --no-audit --no-fund --silent)
fi
cmake --preset test
cmake --build --preset test
ctest --preset test "$@"
