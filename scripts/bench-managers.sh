#!/usr/bin/env bash
# Two real managers on two test hosts, beside libtorrent used directly on
# the same hosts (see bench/README.md, "Two hosts"). Needs root (network
# namespaces and a veth pair). Arguments go to bench/two_hosts.py, e.g.
#   bash scripts/bench-managers.sh --size-mib 128 --rounds 2
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${BRINDLEMO_JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBRINDLEMO_BUILD_BENCH=ON -DBRINDLEMO_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j"$jobs" --target brindlemo lt_direct_peer >&2
if [ "$(id -u)" -ne 0 ]; then
  echo "bench-managers.sh: needs root for network namespaces" >&2
  exit 1
fi
exec python3 bench/two_hosts.py --program build-bench/brindlemo --direct build-bench/bench/lt_direct_peer \
  --standin tools/service-standin/standin.py "$@"
