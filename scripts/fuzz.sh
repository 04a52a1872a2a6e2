#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into ./build-fuzz and runs each one
# for a while, starting from its corpus in fuzz/corpus/<target>/.
#
#   bash scripts/fuzz.sh                      every target for 20 s (CI)
#   bash scripts/fuzz.sh --seconds 3600       every target for an hour
#   bash scripts/fuzz.sh --seconds 3600 --only manifest
#   bash scripts/fuzz.sh --scratch            keep new inputs out of the tree
#   bash scripts/fuzz.sh --merge              only minimise each corpus in place
#   bash scripts/fuzz.sh --build-only         only build the targets
#
# New inputs that reach new code are added to fuzz/corpus/<target>/, which
# is then minimised in place (the fewest inputs that cover the same code);
# commit them. With --scratch they go to a temporary folder that is thrown
# away.
# A finding stops that target and leaves its input in build-fuzz/findings/;
# the script then exits non-zero once every target has run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=20
only=""
scratch=0
merge=0
build_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    --scratch) scratch=1; shift ;;
    --merge) merge=1; shift ;;
    --build-only) build_only=1; shift ;;
    *) echo "usage: $0 [--seconds N] [--only TARGET] [--scratch] [--merge] [--build-only]" >&2; exit 2 ;;
  esac
done

# Every fuzz/<name>_fuzz.cpp is a target (fuzz/CMakeLists.txt finds them
# the same way).
targets=()
for source in fuzz/*_fuzz.cpp; do
  name=${source#fuzz/}
  targets+=("${name%_fuzz.cpp}")
done
if [ -n "$only" ]; then
  found=0
  for t in "${targets[@]}"; do [ "$t" = "$only" ] && found=1; done
  if [ "$found" -ne 1 ]; then
    echo "unknown target $only; targets: ${targets[*]}" >&2
    exit 2
  fi
  targets=("$only")
fi

jobs=${BRINDLEMO_JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
  -DBRINDLEMO_BUILD_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"$jobs" --target $(printf 'fuzz_%s ' "${targets[@]}")
[ "$build_only" -eq 1 ] && exit 0

# Keeps the smallest set of inputs of a corpus that covers what it covers.
minimise() {
  local t=$1 corpus=$2 tmp
  tmp=$(mktemp -d)
  build-fuzz/fuzz/fuzz_$t -merge=1 "$tmp" "$corpus" >"build-fuzz/findings/$t-merge.log" 2>&1
  rm -f "$corpus"/*
  cp "$tmp"/* "$corpus"/ 2>/dev/null || true
  rm -rf "$tmp"
  echo "fuzz/corpus/$t: $(ls "$corpus" | wc -l) inputs"
}

# Fuzzes one target (or only minimises its corpus); returns non-zero on a
# finding.
run_target() {
  local t=$1 corpus="fuzz/corpus/$1" dirs status=0
  mkdir -p "$corpus"
  if [ "$merge" -eq 1 ]; then
    minimise "$t" "$corpus"
    return
  fi
  dirs=("$corpus")
  if [ "$scratch" -eq 1 ]; then
    dirs=("$(mktemp -d)" "$corpus")
  fi
  echo "== fuzz_$t for ${seconds}s"
  # -timeout: one input taking this long is a finding (a hang);
  # -rss_limit_mb: so is growing past this much memory.
  if ! build-fuzz/fuzz/fuzz_$t -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
      -max_len=16384 -print_final_stats=1 -artifact_prefix="build-fuzz/findings/$t-" \
      "${dirs[@]}" 2>build-fuzz/findings/$t.log; then
    tail -n 40 build-fuzz/findings/$t.log
    status=1
  else
    grep -E '^(stat::number_of_executed_units|stat::new_units_added)' build-fuzz/findings/$t.log || true
  fi
  if [ "$scratch" -eq 1 ]; then
    rm -rf "${dirs[0]}"
  else
    minimise "$t" "$corpus" || status=1
  fi
  return "$status"
}

# The targets run side by side, one per core: each still gets its full
# time. Each one's lines are shown together, in the order of the targets.
mkdir -p build-fuzz/findings
for t in "${targets[@]}"; do
  while [ "$(jobs -pr | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  (
    status=0
    run_target "$t" >"build-fuzz/findings/$t.out" 2>&1 || status=1
    echo "$status" >"build-fuzz/findings/$t.status"
  ) &
done
wait
failed=()
for t in "${targets[@]}"; do
  cat "build-fuzz/findings/$t.out"
  [ "$(cat "build-fuzz/findings/$t.status")" = 0 ] || failed+=("$t")
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]} (inputs in build-fuzz/findings/)" >&2
  exit 1
fi
