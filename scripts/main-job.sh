#!/usr/bin/env bash
# Installs, builds and runs the program once.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
./build/brindlemo version
