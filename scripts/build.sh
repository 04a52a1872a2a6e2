#!/usr/bin/env bash
# Configures and builds into ./build (Release-like with debug info).
# With BRINDLEMO_SANITIZE=1 it builds the same into ./build-asan instead,
# under AddressSanitizer and UndefinedBehaviorSanitizer with assertions on.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${BRINDLEMO_JOBS:-$(nproc 2>/dev/null || echo 2)}
if [ "${BRINDLEMO_SANITIZE:-}" = 1 ]; then
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Sanitize >/dev/null
  cmake --build build-asan -j"$jobs"
else
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j"$jobs"
fi
