#!/usr/bin/env bash
# The main job: installs what is missing, builds, starts the local stand-in
# of the service, shares a sample file with `brindlemo -e local FILE`,
# downloads it by its link into another folder (another HOME and
# DOWNLOAD_DIR) and shows that both files are identical.
#
# The job runs in a private network namespace of its own (an unprivileged
# user namespace makes that possible without root), so the stand-in's port
# 8000 and the local API's ports never meet the machine's. Two managers of
# one user would find each other through the local API's ping; the
# downloading manager therefore runs as another user id (a nested user
# namespace mapping it to "nobody"), with its own HOME and DOWNLOAD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

if [ "${BRINDLEMO_MAIN_JOB_STAGE:-}" != inner ]; then
  bash scripts/install-deps.sh
  bash scripts/build.sh
  if [ "$(id -u)" -eq 0 ]; then
    exec unshare --net --fork env BRINDLEMO_MAIN_JOB_STAGE=inner bash "$0"
  fi
  exec unshare --user --map-root-user --net --fork env BRINDLEMO_MAIN_JOB_STAGE=inner bash "$0"
fi

# ---- Inside a private network namespace ----
ip link set lo up 2>/dev/null || true

work=$(mktemp -d /tmp/brindlemo-main-job.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== starting the service stand-in on 127.0.0.1:8000"
python3 tools/service-standin/standin.py --port 8000 2> "$work/standin.log" &
pids+=($!)
for _ in $(seq 1 100); do
  if python3 -c 'import socket; socket.create_connection(("127.0.0.1", 8000), 1)' 2>/dev/null; then
    break
  fi
  sleep 0.1
done

echo "== making a sample file"
mkdir -p "$work/seeder" "$work/fetcher" "$work/downloaded"
head -c 5242880 /dev/urandom > "$work/sample.bin"

echo "== sharing it: brindlemo -e local $work/sample.bin"
env HOME="$work/seeder" DISABLE_DHT=true "$repo/build/brindlemo" -e local "$work/sample.bin" \
  > "$work/seeder.out" 2> "$work/seeder.err" &
pids+=($!)
link=""
for _ in $(seq 1 600); do
  link=$(sed -n 's/^Encrypted share link: //p' "$work/seeder.out" | head -n 1)
  [ -n "$link" ] && break
  sleep 0.2
done
if [ -z "$link" ]; then
  echo "no share link was printed; the seeding manager said:" >&2
  cat "$work/seeder.out" "$work/seeder.err" >&2
  exit 1
fi
echo "share link: ${link%%#*}#<key>"

echo "== downloading it by its link into $work/downloaded (another HOME, another user id)"
chmod -R a+rwX "$work/fetcher" "$work/downloaded"
if ! unshare --user --map-user=65534 --map-group=65534 env HOME="$work/fetcher" DOWNLOAD_DIR="$work/downloaded" \
    DISABLE_DHT=true timeout 300 "$repo/build/brindlemo" -e local "$link" > "$work/fetcher.out" 2> "$work/fetcher.err"; then
  echo "the download did not finish; the downloading manager said:" >&2
  cat "$work/fetcher.out" "$work/fetcher.err" >&2
  exit 1
fi

echo "== comparing"
ls -l "$work/sample.bin" "$work/downloaded/sample.bin"
if cmp "$work/sample.bin" "$work/downloaded/sample.bin"; then
  echo "identical: the shared file and the downloaded file are the same bytes"
else
  echo "the downloaded file differs from the shared one" >&2
  exit 1
fi
