#!/usr/bin/env bash
# The main job: installs what is missing, builds, starts the local stand-in
# of the service, shares a sample file with `brindlemo -e local FILE`,
# downloads it by its link into another folder (another HOME and
# DOWNLOAD_DIR) and shows that both files are identical.
#
# Two managers of one user would find each other on the local API's ports,
# and the `local` environment's service is 127.0.0.1:8000 for both, so each
# manager runs on a host of its own: a network namespace ("seed" or "fetch")
# joined to the other by a veth link. The stand-in runs on the seeding host;
# small forwarders make it answer at 127.0.0.1:8000 on the fetching host
# too. Without root the whole job runs in an unprivileged user namespace.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

if [ "${BRINDLEMO_MAIN_JOB_STAGE:-}" != inner ]; then
  bash scripts/install-deps.sh
  bash scripts/build.sh
  if [ "$(id -u)" -eq 0 ]; then
    exec unshare --net --mount --fork env BRINDLEMO_MAIN_JOB_STAGE=inner bash "$0"
  fi
  exec unshare --user --map-root-user --net --mount --fork env BRINDLEMO_MAIN_JOB_STAGE=inner bash "$0"
fi

# ---- Inside a private network and mount namespace ----
mount --make-rprivate / 2>/dev/null || true
# ip netns keeps its names under /run/netns; a private /run makes that
# possible without touching the machine's own.
mount -t tmpfs tmpfs /run
ip link set lo up
ip netns add seed
ip netns add fetch
ip link add vseed netns seed type veth peer name vfetch netns fetch
ip -n seed addr add 10.99.0.1/24 dev vseed
ip -n fetch addr add 10.99.0.2/24 dev vfetch
for ns in seed fetch; do ip -n "$ns" link set lo up; done
ip -n seed link set vseed up
ip -n fetch link set vfetch up

work=$(mktemp -d /tmp/brindlemo-main-job.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cat > "$work/forward.py" <<'PY'
# forward.py LISTEN_HOST LISTEN_PORT TARGET_HOST TARGET_PORT
import socket, sys, threading
lh, lp, th, tp = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
def pipe(a, b):
    try:
        while True:
            d = a.recv(65536)
            if not d:
                break
            b.sendall(d)
    except OSError:
        pass
    finally:
        try:
            b.shutdown(socket.SHUT_WR)
        except OSError:
            pass
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind((lh, lp))
srv.listen(64)
while True:
    c, _ = srv.accept()
    u = socket.create_connection((th, tp))
    threading.Thread(target=pipe, args=(c, u), daemon=True).start()
    threading.Thread(target=pipe, args=(u, c), daemon=True).start()
PY

echo "== starting the service stand-in on the seeding host"
ip netns exec seed python3 tools/service-standin/standin.py --port 8000 2> "$work/standin.log" &
pids+=($!)
ip netns exec seed python3 "$work/forward.py" 10.99.0.1 8000 127.0.0.1 8000 &
pids+=($!)
ip netns exec fetch python3 "$work/forward.py" 127.0.0.1 8000 10.99.0.1 8000 &
pids+=($!)
for _ in $(seq 1 100); do
  if ip netns exec fetch python3 -c 'import socket; socket.create_connection(("127.0.0.1", 8000), 1)' 2>/dev/null; then
    break
  fi
  sleep 0.1
done

echo "== making a sample file"
mkdir -p "$work/seeder" "$work/fetcher" "$work/downloaded"
head -c 5242880 /dev/urandom > "$work/sample.bin"

echo "== sharing it: brindlemo -e local $work/sample.bin"
ip netns exec seed env HOME="$work/seeder" DISABLE_DHT=true "$repo/build/brindlemo" -e local "$work/sample.bin" \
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

echo "== downloading it by its link on the other host"
if ! ip netns exec fetch env HOME="$work/fetcher" DOWNLOAD_DIR="$work/downloaded" DISABLE_DHT=true \
    timeout 300 "$repo/build/brindlemo" -e local "$link" > "$work/fetcher.out" 2> "$work/fetcher.err"; then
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
