#!/usr/bin/env bash
# Configures and builds into ./build (Release-like with debug info).
# With BRINDLEMO_SANITIZE=1 it builds the same into ./build-asan instead,
# under AddressSanitizer and UndefinedBehaviorSanitizer with assertions on.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${BRINDLEMO_JOBS:-$(nproc 2>/dev/null || echo 2)}
if [ "${BRINDLEMO_SANITIZE:-}" = 1 ]; then
  dir=build-asan type=Sanitize
else
  dir=build type=RelWithDebInfo
fi
# A new build folder uses Ninja, which starts a target's compiles without
# waiting for the targets it links against; a folder made before keeps its
# generator.
generator=()
if [ ! -f "$dir/CMakeCache.txt" ] && command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi
cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE="$type" >/dev/null
cmake --build "$dir" -j"$jobs"
