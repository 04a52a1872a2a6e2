#!/usr/bin/env bash
# Configures and builds into ./build (Release-like with debug info).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${BRINDLEMO_JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
