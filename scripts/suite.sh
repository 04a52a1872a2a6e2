#!/usr/bin/env bash
# Installs what is missing, builds, and runs the test suite inside a private
# network namespace where only loopback is up, so no test can reach
# anything off this machine. Arguments go to ctest (-R REGEX runs some);
# BRINDLEMO_SANITIZE=1 runs the sanitizer build of the suite instead.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh

if [ "${BRINDLEMO_IN_TEST_NETNS:-}" != 1 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    exec unshare --net --mount-proc --pid --fork env BRINDLEMO_IN_TEST_NETNS=1 bash scripts/run-tests.sh "$@"
  else
    exec unshare --user --map-root-user --net --mount-proc --pid --fork env BRINDLEMO_IN_TEST_NETNS=1 bash scripts/run-tests.sh "$@"
  fi
fi
exec bash scripts/run-tests.sh "$@"
