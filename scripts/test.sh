#!/usr/bin/env bash
# Checks that includes run one way, then installs what is missing, builds and
# runs every test: the suite, the same suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer, then each fuzz target for a short fixed time
# (new inputs are not kept).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/check-includes.sh
bash scripts/suite.sh
BRINDLEMO_SANITIZE=1 bash scripts/suite.sh
bash scripts/fuzz.sh --seconds 20 --scratch
