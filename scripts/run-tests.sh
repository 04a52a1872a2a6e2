#!/usr/bin/env bash
# Runs the suite; expects to be inside the private namespace made by test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
ip link set lo up
jobs=${BRINDLEMO_JOBS:-$(nproc 2>/dev/null || echo 2)}
cd build
ctest --output-on-failure -j"$jobs" --timeout 600 "$@"
