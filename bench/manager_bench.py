"""The hosts' programs for the multi-host benchmark (see bench/README.md,
"Two hosts"): the service stand-in and the seeding manager on host A, the
libtorrent seed beside them, and one download at a time on host B, with
what is measured of it (received-byte samples every 10 ms, the downloader's
log milestones, its peak RssAnon).
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

from hosts import LogWatch, PeakRss, rx_bytes, say

ADDR_A = "10.231.0.1"
ADDR_B = "10.231.0.2"
SERVICE_PORT = 8000
TURN_PORT = 3478
SAMPLE_S = 0.01
# The first and the last bytes carried towards B that bound the transfer:
# the first 64 KiB are the service's answers and the first blocks, the last
# the service's answer to the completion report, sent after the final flush.
FIRST_BYTES = 64 * 1024
LAST_BYTES = 64 * 1024
STALL_RATE = 2e6
STALL_MIN_S = 0.1
KINDS = ("direct", "plain", "encrypted")
# What a downloader prints at its first peer connection (ours after the
# handshake; libtorrent alone at the connection) and once its download is
# complete with every byte written (ours; libtorrent alone then exits).
MILESTONES = ("Peer connected", "CONNECTED", "Download complete")
WEBRTC_KINDS = ("tcp", "webrtc")
MIB = 1024 * 1024


def udp_rcvbuf_errors(ns):
    """UDP datagrams namespace `ns` dropped for want of receive-buffer room."""
    out = subprocess.run(["ip", "netns", "exec", ns, "cat", "/proc/net/snmp"], check=True, capture_output=True,
                         text=True).stdout
    rows = [line.split()[1:] for line in out.splitlines() if line.startswith("Udp:")]
    return int(dict(zip(rows[0], rows[1]))["RcvbufErrors"])


def listen_port(ns, pid):
    """The engine port of process `pid` in namespace `ns`: the one port it
    listens on over TCP at a non-loopback address and holds over UDP too."""
    out = subprocess.run(["ip", "netns", "exec", ns, "ss", "-H", "-l", "-n", "-p", "-t", "-u"], check=True,
                         capture_output=True, text=True).stdout
    ports = {"tcp": set(), "udp": set()}
    for line in out.splitlines():
        cols = line.split()
        if len(cols) < 7 or "pid=%d," % pid not in line or cols[0] not in ports:
            continue
        addr, _, port = cols[4].rpartition(":")
        if not addr.startswith("127."):
            ports[cols[0]].add(int(port))
    both = ports["tcp"] & ports["udp"]
    if len(both) != 1:
        raise SystemExit("cannot tell the seeder's engine port (TCP %s, UDP %s)" % (
            sorted(ports["tcp"]), sorted(ports["udp"])))
    return both.pop()


def since(start, t):
    return t - start if t is not None else None


def secs(value):
    return "%.2f s" % value if value is not None else "-"


def content(path):
    """(files, bytes) of a file or of a folder's tree; (0, 0) for nothing."""
    if os.path.isfile(path):
        return 1, os.path.getsize(path)
    files = size = 0
    for top, _, names in os.walk(path):
        for name in names:
            files += 1
            size += os.path.getsize(os.path.join(top, name))
    return files, size


def write_random(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 8 * 1024 * 1024)
            f.write(os.urandom(n))
            left -= n


def analyse(start, samples):
    """First-byte time, last-byte time, stall time and the longest stall from
    (time, rx bytes) samples."""
    if not samples:
        return None, None, 0.0, 0.0
    base = samples[0][1]
    first = next((t for t, b in samples if b - base >= FIRST_BYTES), None)
    if first is None:
        return None, None, 0.0, 0.0
    total = samples[-1][1]
    last = next(t for t, b in samples if b >= total - LAST_BYTES)
    stall, longest, run_start = 0.0, 0.0, None
    prev_t, prev_b = None, None
    for t, b in samples:
        if t < first or t > last:
            prev_t, prev_b = t, b
            continue
        if prev_t is not None:
            slow = (b - prev_b) / max(t - prev_t, 1e-6) < STALL_RATE
            if slow and run_start is None:
                run_start = prev_t
            elif not slow and run_start is not None:
                if prev_t - run_start >= STALL_MIN_S:
                    stall += prev_t - run_start
                    longest = max(longest, prev_t - run_start)
                run_start = None
        prev_t, prev_b = t, b
    if run_start is not None and last - run_start >= STALL_MIN_S:
        stall += last - run_start
        longest = max(longest, last - run_start)
    return first - start, last - start, stall, longest


class Bench:
    def __init__(self, args, hosts, work):
        self.args, self.hosts, self.work = args, hosts, work
        self.size = args.size_mib * 1024 * 1024
        self.kinds = WEBRTC_KINDS if args.webrtc else KINDS
        self.procs = []
        self.server = "http://%s:%d" % (ADDR_A, SERVICE_PORT)

    def log(self, name):
        return open(os.path.join(self.work, name), "ab")

    def manager_env(self, home):
        os.makedirs(home, exist_ok=True)
        env = {"HOME": home, "DISABLE_DHT": "true", "WWW_SERVER": self.server}
        if self.args.debug:
            env["TORRENT_DEBUG"] = "true"
        return env

    def write_file(self, path):
        write_random(path, self.size)

    def start(self, direct_tracker=None):
        """The transfer (or WebRTC) rounds' hosts: the service, the seeding
        manager and, beside them, the libtorrent seed (announcing to
        `direct_tracker` if given), each with a file of its own."""
        self.start_service()
        self.files = {}
        for kind in ("plain",) if self.args.webrtc else KINDS:
            path = os.path.join(self.work, "src", kind + ".bin")
            os.makedirs(os.path.dirname(path), exist_ok=True)
            say("writing %s (%d MiB)" % (path, self.args.size_mib))
            self.write_file(path)
            self.files[kind] = path

        os.sync()
        for kind in ("plain",) if self.args.webrtc else ("plain", "encrypted"):
            self.share(kind)
        if self.args.webrtc:
            self.engine_port = listen_port(self.hosts.a, self.seeder.pid)
            say("seeder's engine port %d; WebSocket tracker port %d" % (self.engine_port, self.ws_port))
            return
        self.start_direct_seed(direct_tracker)
        os.sync()

    def start_service(self):
        """The service stand-in and the seeding manager on host A."""
        a = self.hosts.a
        standin = [sys.executable, self.args.standin, "--host", ADDR_A, "--port", str(SERVICE_PORT)]
        if self.args.webrtc:
            self.hosts.ipv4_only()
            self.ws_port = self.start_ws_tracker()
            standin += ["--ws-tracker", "ws://%s:%d" % (ADDR_A, self.ws_port), "--turn", "%s:%d" % (ADDR_A, TURN_PORT)]
        self.procs.append(self.hosts.spawn(a, standin, {}, subprocess.DEVNULL, self.log("standin.log")))
        time.sleep(1.0)
        if self.args.webrtc:
            self.start_turn_server()
        self.seeder_home = os.path.join(self.work, "seeder")
        self.seeder = self.hosts.spawn(a, [self.args.program, "-e", "docker"], self.manager_env(self.seeder_home),
                                       self.log("seeder.out"), self.log("seeder.err"))
        self.procs.append(self.seeder)
        self.seeder_rss = PeakRss(self.seeder.pid)
        self.seeder_rss.start()
        time.sleep(2.0)
        self.links, self.share_secs = {}, {}

    def share(self, kind):
        """Shares `self.files[kind]` through the seeding manager's command
        line, as a user would, and notes the link and the command's time."""
        argv = [self.args.program, "-e", "docker"] + (["--no-encryption"] if kind == "plain" else [])
        t0 = time.monotonic()
        out = subprocess.run(["ip", "netns", "exec", self.hosts.a] + argv + [self.files[kind]],
                             env=dict(os.environ, **self.manager_env(self.seeder_home)),
                             capture_output=True, text=True, timeout=600)
        secs = time.monotonic() - t0
        text = out.stdout + out.stderr
        m = re.search(r"Encrypted share link: (\S+)", text) or re.search(r"Created new share: (\S+) for file", text)
        if not m:
            raise SystemExit("sharing %s gave no link:\n%s" % (kind, text))
        self.links[kind] = m.group(1)
        self.share_secs[kind] = secs
        say("shared %s in %.1f s: %s" % (kind, secs, m.group(1).split("#")[0]))

    def start_direct_seed(self, tracker=None):
        """The libtorrent seed of `self.files["direct"]` on host A; with a
        tracker URL, written into its torrent, for a swarm."""
        torrent = os.path.join(self.work, "direct.torrent")
        argv = [self.args.direct, "seed", self.files["direct"], ADDR_A, torrent] + ([tracker] if tracker else [])
        direct = self.hosts.spawn(self.hosts.a, argv, {}, subprocess.PIPE, self.log("direct-seed.err"))
        self.procs.append(direct)
        line = direct.stdout.readline().decode()
        if not line.startswith("READY "):
            raise SystemExit("the libtorrent seed did not start")
        self.direct_seed = "%s:%s" % (ADDR_A, line.split()[1])
        self.direct_hash_secs = float(line.split()[2])
        self.direct_torrent = torrent

    def start_turn_server(self):
        """Starts coturn on host A with the credential the stand-in hands out.
        (A TURN server that never answers would hold up every WebRTC
        connection's candidate gathering until libnice gives up on it.)"""
        info = subprocess.run(["ip", "netns", "exec", self.hosts.a, sys.executable, "-c",
                               "import sys, urllib.request; print(urllib.request.urlopen(sys.argv[1]).read().decode())",
                               self.server + "/info/turn"], check=True, capture_output=True, text=True).stdout
        server = json.loads(info)["servers"][0]
        self.procs.append(self.hosts.spawn(self.hosts.a, [
            self.args.turn_server, "-n", "--listening-ip=" + ADDR_A, "--relay-ip=" + ADDR_A,
            "--listening-port=%d" % TURN_PORT, "--min-port=40000", "--max-port=40999", "--lt-cred-mech",
            "--user=%s:%s" % (server["username"], server["credential"]), "--realm=brindlemo.bench", "--no-cli",
            "--no-tls", "--no-dtls", "--log-file=stdout", "--simple-log"], {}, self.log("turn.log"),
            self.log("turn.log")))
        deadline = time.monotonic() + 10
        while ":%d " % TURN_PORT not in subprocess.run(["ip", "netns", "exec", self.hosts.a, "ss", "-H", "-l", "-n",
                                                         "-u"], capture_output=True, text=True).stdout:
            if time.monotonic() > deadline:
                raise SystemExit("the TURN server did not start (see turn.log with --keep)")
            time.sleep(0.1)

    def start_ws_tracker(self):
        """Starts the WebSocket tracker on host A and gives its port."""
        tracker = self.hosts.spawn(self.hosts.a, ["node", self.args.ws_tracker, "120", ADDR_A], {}, subprocess.PIPE,
                                   self.log("ws-tracker.err"))
        self.procs.append(tracker)
        m = re.match(r"listening (\d+)", tracker.stdout.readline().decode())
        if not m:
            raise SystemExit("the WebSocket tracker did not start (see ws-tracker.err with --keep)")
        return int(m.group(1))

    def round(self, n, kind):
        dl = os.path.join(self.work, "dl-%d-%s" % (n, kind))
        os.makedirs(dl)
        share = "plain" if self.args.webrtc else kind
        if kind == "direct":
            argv = [self.args.direct, "fetch", self.direct_torrent, dl, self.direct_seed]
            env = {}
        else:
            argv = [self.args.program, "-e", "docker", self.links[share]]
            env = self.manager_env(os.path.join(dl, "home"))
            env["DOWNLOAD_DIR"] = dl
        if kind == "tcp":
            env["DISABLE_WEBTORRENT"] = "true"
        if kind == "webrtc":
            self.hosts.block_bittorrent((SERVICE_PORT, self.ws_port, TURN_PORT), self.engine_port)
        self.seeder_rss.window()
        drops = [udp_rcvbuf_errors(ns) for ns in (self.hosts.a, self.hosts.b)]
        start = time.monotonic()
        logs = [os.path.join(self.work, "dl-%d-%s.%s" % (n, kind, ext)) for ext in ("out", "err")]
        p = self.hosts.spawn(self.hosts.b, argv, env, open(logs[0], "ab"), open(logs[1], "ab"))
        watches = [LogWatch(path, MILESTONES) for path in logs]
        self.procs.append(p)  # stopped with the rest should the run be cut short
        rss = PeakRss(p.pid)
        rss.start()
        samples = []
        deadline = start + self.args.timeout
        while p.poll() is None and time.monotonic() < deadline:
            b = rx_bytes(p.pid, self.hosts.dev_b)
            if b is not None:
                samples.append((time.monotonic(), b))
            for w in watches:
                w.look(time.monotonic())
            time.sleep(SAMPLE_S)
        if p.poll() is None:
            p.kill()
            p.wait()
        end = time.monotonic()
        for w in watches:
            w.look(end)
        seen = {text: min((w.seen[text] for w in watches if w.seen[text] is not None), default=None)
                for text in MILESTONES}
        if kind == "webrtc":
            self.hosts.unblock()
        seeder_kb, seeder_vm_kb = self.seeder_rss.window()
        drops = [udp_rcvbuf_errors(ns) - d for ns, d in zip((self.hosts.a, self.hosts.b), drops)]
        rss.stopping.set()
        rss.join()
        first, last, stall, longest = analyse(start, samples)
        if self.args.keep:
            # (monotonic time, bytes received) every 10 ms and when the log
            # milestones were seen, for a closer look at a round.
            with open(os.path.join(self.work, "dl-%d-%s.samples.json" % (n, kind)), "w") as f:
                json.dump({"start": start, "samples": samples, "milestones": seen}, f)
        got = os.path.join(dl, os.path.basename(self.files[share]))
        ok = p.returncode == 0 and content(got) == content(self.files[share])
        if not self.args.keep:
            shutil.rmtree(dl, ignore_errors=True)
        # The next round must not wait for this one's writes to reach the disk.
        os.sync()
        payload = last - first if first is not None and last is not None else None
        return {"round": n, "kind": kind, "ok": ok, "rc": p.returncode, "total": end - start, "first": first,
                "payload": payload, "end": end - start - last if last is not None else None, "stall": stall, "longest": longest, "rss_mb": rss.peak_kb / 1024,
                "vm_mb": rss.peak_vm_kb / 1024, "seeder_mb": seeder_kb / 1024, "seeder_vm_mb": seeder_vm_kb / 1024, "udp_drops": drops,
                "handshake": since(start, seen["Peer connected"] or seen["CONNECTED"]),
                "complete": since(start, seen["Download complete"] if kind != "direct" else end),
                "last": last}

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in reversed(self.procs):
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if hasattr(self, "seeder_rss"):
            self.seeder_rss.stopping.set()
            self.seeder_rss.join()
