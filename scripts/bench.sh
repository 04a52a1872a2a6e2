#!/usr/bin/env bash
# Builds the benchmarks (optimised, without the tests) into ./build-bench and
# runs them once. Standard output gets one line per ratio; progress and
# details go to standard error. Arguments go to the benchmark program, e.g.
#   bash scripts/bench.sh --size-mib 64
#   bash scripts/bench.sh webrtc [--size-mib 256]
# The engines listen on 127.0.0.1 only; where the machine allows it the run
# also happens inside a private network namespace with only loopback up.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBRINDLEMO_BUILD_BENCH=ON -DBRINDLEMO_BUILD_TESTS=OFF >/dev/null
# "webrtc" as the first argument runs the WebRTC layer's benchmark instead.
if [ "${1:-}" = webrtc ]; then
  shift
  cmake --build build-bench -j"$jobs" --target brindlemo_webrtc_bench >&2
  bench=build-bench/bench/brindlemo_webrtc_bench
else
  cmake --build build-bench -j"$jobs" --target brindlemo_bench >&2
  bench=build-bench/bench/brindlemo_bench
fi

if [ "${BRINDLEMO_IN_BENCH_NETNS:-}" != 1 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    ns=(unshare --net)
  else
    ns=(unshare --user --map-root-user --net)
  fi
  if "${ns[@]}" true 2>/dev/null; then
    exec "${ns[@]}" env BRINDLEMO_IN_BENCH_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$bench" "$@"
  fi
  echo "bench.sh: no private network namespace here; running on this machine's loopback" >&2
fi
exec "$bench" "$@"
