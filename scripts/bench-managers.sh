#!/usr/bin/env bash
# Real managers on test hosts, beside libtorrent used directly on the same
# hosts (see bench/README.md, "Two hosts"): one file to one downloader, a
# folder of many files (--scenario folder) or a swarm of seven hosts
# (--scenario swarm); with --webrtc, a plain share over TCP and over WebRTC
# only. Needs root (network namespaces, veth pairs, a bridge and tc
# filters). Arguments go to bench/two_hosts.py, e.g.
#   bash scripts/bench-managers.sh --size-mib 128 --rounds 2
#   bash scripts/bench-managers.sh --webrtc
#   bash scripts/bench-managers.sh --scenario folder --files 2000
#   bash scripts/bench-managers.sh --scenario swarm --size-mib 64 --rounds 1
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${BRINDLEMO_JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBRINDLEMO_BUILD_BENCH=ON -DBRINDLEMO_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j"$jobs" --target brindlemo lt_direct_peer >&2
if [ "$(id -u)" -ne 0 ]; then
  echo "bench-managers.sh: needs root for network namespaces" >&2
  exit 1
fi
if [[ " $* " == *" --webrtc "* ]] && [ ! -d tools/ws-tracker/node_modules/bittorrent-tracker ]; then
  echo "bench-managers.sh: the WebSocket tracker is not installed: run scripts/install-deps.sh" >&2
  exit 1
fi
PYTHONDONTWRITEBYTECODE=1 exec python3 bench/two_hosts.py --program build-bench/brindlemo --direct build-bench/bench/lt_direct_peer \
  --standin tools/service-standin/standin.py --ws-tracker tools/ws-tracker/server.js "$@"
