#!/usr/bin/env bash
# Checks that includes run one way, then installs what is missing, builds and
# runs every test: the suite, the same suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer, then each fuzz target for a short fixed time
# (new inputs are not kept).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/check-includes.sh
bash scripts/install-deps.sh
bash scripts/build.sh
# The fuzz targets (a small clang build) compile while the suite runs, which
# leaves cores idle while its tests wait on their peers.
mkdir -p build-fuzz
bash scripts/fuzz.sh --build-only >build-fuzz/build.log 2>&1 &
fuzz_build=$!
bash scripts/suite.sh
BRINDLEMO_SANITIZE=1 bash scripts/suite.sh
if ! wait "$fuzz_build"; then
  cat build-fuzz/build.log >&2
  echo "the fuzz targets did not build" >&2
  exit 1
fi
bash scripts/fuzz.sh --seconds 20 --scratch
