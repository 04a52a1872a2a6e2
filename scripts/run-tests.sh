#!/usr/bin/env bash
# Runs the suite; expects to be inside the private namespace made by suite.sh.
# With BRINDLEMO_SANITIZE=1 it runs the sanitizer build (./build-asan), where
# any report fails the test that made it.
set -euo pipefail
cd "$(dirname "$0")/.."
ip link set lo up
jobs=${BRINDLEMO_JOBS:-$(nproc 2>/dev/null || echo 2)}
if [ "${BRINDLEMO_SANITIZE:-}" = 1 ]; then
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:print_summary=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
  cd build-asan
else
  cd build
fi
ctest --output-on-failure -j"$jobs" --timeout 600 "$@"
