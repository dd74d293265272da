#!/usr/bin/env bash
# Builds the programs and starts one pad on 127.0.0.1:8080 with a local directory.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release
cmake --build --preset release
exec build/release/pad/mervo-pad "$@"
