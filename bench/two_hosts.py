#!/usr/bin/env python3
"""Two real managers on two test hosts, beside libtorrent used directly.

Run by scripts/bench-managers.sh (see bench/README.md, "Two hosts"). Host A
(a network namespace) runs the service stand-in, the seeding manager and a
libtorrent seed; host B (another namespace, joined to A by a veth pair)
downloads: `brindlemo LINK` of a plain and of an encrypted share, and the
same file with libtorrent alone over TCP, in interleaved rounds.

With --webrtc, host B instead downloads one plain share from the seeding
manager twice per round: over TCP (WebTorrent off on B), and over WebRTC
only (WebTorrent on in both managers, a WebSocket tracker and a TURN
server on host A, and every TCP packet between the hosts but the
service's, the tracker's and the TURN server's dropped, as is every UDP
packet to or from the seeder's engine port, so neither BitTorrent over TCP
nor uTP gets through).

Per round: first-byte time (download command to the first 64 KiB carried
towards B), transfer time (command to the downloader's exit, every byte
written), stall time (stretches of at least 0.1 s below 2 MB/s between the
first 64 KiB and the last), the end (from the last 64 KiB to the exit: the
final flush, the completion report) and the peak RssAnon of the
downloading process;
the seeding manager's peak RssAnon over the whole run. Standard output gets
the rounds and the summary; progress goes to standard error.
"""

import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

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
WEBRTC_KINDS = ("tcp", "webrtc")
MIB = 1024 * 1024


def say(msg):
    print(msg, file=sys.stderr, flush=True)


def run(*cmd):
    subprocess.run(cmd, check=True)


class Hosts:
    def __init__(self):
        tag = str(os.getpid())
        self.a, self.b = "bmA" + tag, "bmB" + tag
        self.dev_a, self.dev_b = "bva" + tag[-8:], "bvb" + tag[-8:]

    def __enter__(self):
        run("ip", "netns", "add", self.a)
        run("ip", "netns", "add", self.b)
        run("ip", "link", "add", self.dev_a, "netns", self.a, "type", "veth", "peer", "name", self.dev_b,
            "netns", self.b)
        for ns, dev, addr in ((self.a, self.dev_a, ADDR_A), (self.b, self.dev_b, ADDR_B)):
            run("ip", "-n", ns, "addr", "add", addr + "/24", "dev", dev)
            run("ip", "-n", ns, "link", "set", dev, "up")
            run("ip", "-n", ns, "link", "set", "lo", "up")
        return self

    def __exit__(self, *exc):
        for ns in (self.a, self.b):
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)

    def ipv4_only(self):
        """Turns IPv6 off on both hosts, so the filters below see every packet."""
        for ns in (self.a, self.b):
            run("ip", "netns", "exec", ns, "sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1")

    def block_bittorrent(self, open_tcp_ports, engine_port):
        """Drops, both ways, every TCP packet whose port on A's side is not one
        of `open_tcp_ports`, and every UDP packet to or from A's `engine_port`
        (uTP). Each end's egress gets an HTB qdisc: the filters send what
        passes to the qdisc's own direct queue (flow X:0) and what is dropped
        to a class whose queue holds nothing. (This kernel has no tc actions.)"""
        for ns, dev, a_side in ((self.b, self.dev_b, "dport"), (self.a, self.dev_a, "sport")):
            tc = ["tc", "-n", ns]
            run(*tc, "qdisc", "add", "dev", dev, "root", "handle", "1:", "htb")
            run(*tc, "class", "add", "dev", dev, "parent", "1:", "classid", "1:1", "htb", "rate", "1mbit")
            run(*tc, "qdisc", "add", "dev", dev, "parent", "1:1", "pfifo", "limit", "0")
            rules = [(["ip", "protocol", "6", "0xff", "match", "ip", a_side, str(port), "0xffff"], "1:0")
                     for port in open_tcp_ports]
            rules.append((["ip", "protocol", "6", "0xff"], "1:1"))
            rules.append((["ip", "protocol", "17", "0xff", "match", "ip", a_side, str(engine_port), "0xffff"], "1:1"))
            # The first matching filter decides; unmatched packets pass.
            for prio, (match, flow) in enumerate(rules, 1):
                run(*tc, "filter", "add", "dev", dev, "parent", "1:", "protocol", "ip", "prio", str(prio), "u32",
                    "match", *match, "flowid", flow)

    def unblock(self):
        for ns, dev in ((self.b, self.dev_b), (self.a, self.dev_a)):
            subprocess.run(["tc", "-n", ns, "qdisc", "del", "dev", dev, "root"], stderr=subprocess.DEVNULL)

    def spawn(self, ns, argv, env, out, err):
        full = dict(os.environ)
        full.update(env)
        return subprocess.Popen(["ip", "netns", "exec", ns] + argv, env=full, stdout=out, stderr=err)


def rss_anon_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("RssAnon:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def rx_bytes(pid, dev):
    try:
        with open("/proc/%d/net/dev" % pid) as f:
            for line in f:
                name, _, rest = line.partition(":")
                if name.strip() == dev:
                    return int(rest.split()[0])
    except (OSError, ValueError, IndexError):
        pass
    return None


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


class PeakRss(threading.Thread):
    """Polls a process's RssAnon until told to stop."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak_kb, self.window_kb, self.stopping = pid, 0, 0, threading.Event()

    def run(self):
        while not self.stopping.wait(0.05):
            kb = rss_anon_kb(self.pid)
            if kb is not None:
                self.peak_kb = max(self.peak_kb, kb)
                self.window_kb = max(self.window_kb, kb)

    def window(self):
        """The peak since the last call (or the start), and starts a new window."""
        kb, self.window_kb = self.window_kb, rss_anon_kb(self.pid) or 0
        return kb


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
        with open(path, "wb") as f:
            left = self.size
            while left:
                n = min(left, 8 * 1024 * 1024)
                f.write(os.urandom(n))
                left -= n

    def start(self):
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

        self.files = {}
        for kind in ("plain",) if self.args.webrtc else KINDS:
            path = os.path.join(self.work, "src", kind + ".bin")
            os.makedirs(os.path.dirname(path), exist_ok=True)
            say("writing %s (%d MiB)" % (path, self.args.size_mib))
            self.write_file(path)
            self.files[kind] = path

        os.sync()
        self.links = {}
        for kind in ("plain",) if self.args.webrtc else ("plain", "encrypted"):
            argv = [self.args.program, "-e", "docker"] + (["--no-encryption"] if kind == "plain" else [])
            t0 = time.monotonic()
            out = subprocess.run(["ip", "netns", "exec", a] + argv + [self.files[kind]],
                                 env=dict(os.environ, **self.manager_env(self.seeder_home)),
                                 capture_output=True, text=True, timeout=600)
            text = out.stdout + out.stderr
            m = re.search(r"Encrypted share link: (\S+)", text) or re.search(r"Created new share: (\S+) for file", text)
            if not m:
                raise SystemExit("sharing %s gave no link:\n%s" % (kind, text))
            self.links[kind] = m.group(1)
            say("shared %s in %.1f s: %s" % (kind, time.monotonic() - t0, m.group(1).split("#")[0]))
        if self.args.webrtc:
            self.engine_port = listen_port(a, self.seeder.pid)
            say("seeder's engine port %d; WebSocket tracker port %d" % (self.engine_port, self.ws_port))
            return

        torrent = os.path.join(self.work, "direct.torrent")
        direct = self.hosts.spawn(a, [self.args.direct, "seed", self.files["direct"], ADDR_A, torrent], {},
                                  subprocess.PIPE, self.log("direct-seed.err"))
        self.procs.append(direct)
        line = direct.stdout.readline().decode()
        if not line.startswith("READY "):
            raise SystemExit("the libtorrent seed did not start")
        self.direct_seed = "%s:%s" % (ADDR_A, line.split()[1])
        self.direct_torrent = torrent
        os.sync()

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
        p = self.hosts.spawn(self.hosts.b, argv, env, self.log("dl-%d-%s.out" % (n, kind)),
                             self.log("dl-%d-%s.err" % (n, kind)))
        self.procs.append(p)  # stopped with the rest should the run be cut short
        rss = PeakRss(p.pid)
        rss.start()
        samples = []
        deadline = start + self.args.timeout
        while p.poll() is None and time.monotonic() < deadline:
            b = rx_bytes(p.pid, self.hosts.dev_b)
            if b is not None:
                samples.append((time.monotonic(), b))
            time.sleep(SAMPLE_S)
        if p.poll() is None:
            p.kill()
            p.wait()
        end = time.monotonic()
        if kind == "webrtc":
            self.hosts.unblock()
        seeder_kb = self.seeder_rss.window()
        drops = [udp_rcvbuf_errors(ns) - d for ns, d in zip((self.hosts.a, self.hosts.b), drops)]
        rss.stopping.set()
        rss.join()
        first, last, stall, longest = analyse(start, samples)
        if self.args.keep:
            # (monotonic time, bytes received) every 10 ms, for a closer look at a round.
            with open(os.path.join(self.work, "dl-%d-%s.samples.json" % (n, kind)), "w") as f:
                json.dump({"start": start, "samples": samples}, f)
        got = os.path.join(dl, os.path.basename(self.files[share]))
        ok = p.returncode == 0 and os.path.exists(got) and os.path.getsize(got) == self.size
        if not self.args.keep:
            shutil.rmtree(dl, ignore_errors=True)
        # The next round must not wait for this one's writes to reach the disk.
        os.sync()
        payload = last - first if first is not None and last is not None else None
        return {"round": n, "kind": kind, "ok": ok, "rc": p.returncode, "total": end - start, "first": first,
                "payload": payload, "end": end - start - last if last is not None else None, "stall": stall, "longest": longest, "rss_mb": rss.peak_kb / 1024,
                "seeder_mb": seeder_kb / 1024, "udp_drops": drops}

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


def rate(size, secs, unit):
    return size / secs / unit if secs else 0.0


def managers_summary(results, size, seeder_mb):
    med = {k: statistics.median([r["total"] for r in results if r["kind"] == k]) for k in KINDS
           if any(r["kind"] == k for r in results)}
    for k, v in med.items():
        print("median %-9s %6.2f s  %7.1f MB/s" % (k, v, rate(size, v, 1e6)))
    # The same ratios over the time from the first to the last byte (the
    # engines' start-up left out), for reference.
    pay = {k: statistics.median([r["payload"] or 1e9 for r in results if r["kind"] == k]) for k in med}
    print("first-to-last-byte ratios (reference): plain / direct %.2f, encrypted / plain %.2f" % (
        pay["direct"] / pay["plain"], pay["plain"] / pay["encrypted"]))
    ours = [r for r in results if r["kind"] != "direct"]
    return [
        ("plain / libtorrent direct", med["direct"] / med["plain"], ">= 0.95", med["direct"] / med["plain"] >= 0.95),
        ("encrypted / plain", med["plain"] / med["encrypted"], ">= 0.85", med["plain"] / med["encrypted"] >= 0.85),
        ("worst first byte (s)", max((r["first"] or 1e9) for r in ours), "<= 1", all(
            r["first"] is not None and r["first"] <= 1 for r in ours)),
        ("worst stall share (%)", max(100 * r["stall"] / r["total"] for r in ours), "< 5", all(
            r["stall"] < 0.05 * r["total"] for r in ours)),
        ("longest stall (s)", max(r["longest"] for r in ours), "<= 2", all(r["longest"] <= 2 for r in ours)),
        ("seeder peak RssAnon (MB)", seeder_mb, "< 150", seeder_mb < 150),
        ("downloader peak RssAnon (MB)", max(r["rss_mb"] for r in ours), "< 150", all(r["rss_mb"] < 150 for r in ours)),
    ]


def webrtc_summary(results, size):
    med = {k: statistics.median([r["total"] for r in results if r["kind"] == k]) for k in WEBRTC_KINDS}
    for k, v in med.items():
        print("median %-9s %6.2f s  %7.1f MiB/s" % (k, v, rate(size, v, MIB)))
    pay = {k: statistics.median([r["payload"] or 1e9 for r in results if r["kind"] == k]) for k in med}
    print("webrtc / tcp speed: %.2f (first to last byte: %.2f)" % (med["tcp"] / med["webrtc"],
                                                                   pay["tcp"] / pay["webrtc"]))
    webrtc = [r for r in results if r["kind"] == "webrtc"]
    seeder_mb = max(r["seeder_mb"] for r in webrtc)
    downloader_mb = max(r["rss_mb"] for r in webrtc)
    return [
        ("webrtc median (MiB/s)", rate(size, med["webrtc"], MIB), ">= 50", rate(size, med["webrtc"], MIB) >= 50),
        ("webrtc seeder RssAnon (MB)", seeder_mb, "< 150", seeder_mb < 150),
        ("webrtc downloader RssAnon (MB)", downloader_mb, "< 150", downloader_mb < 150),
    ]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", required=True, help="the brindlemo executable")
    ap.add_argument("--direct", required=True, help="the lt_direct_peer executable")
    ap.add_argument("--standin", required=True, help="the service stand-in (standin.py)")
    ap.add_argument("--ws-tracker", help="the WebSocket tracker server (tools/ws-tracker/server.js), for --webrtc")
    ap.add_argument("--webrtc", action="store_true", help="a plain share over TCP and over WebRTC only")
    ap.add_argument("--size-mib", type=int, help="file size in MiB (default 1024; 256 with --webrtc)")
    ap.add_argument("--rounds", type=int, default=3, help="interleaved rounds (default 3)")
    ap.add_argument("--timeout", type=float, default=600, help="seconds one download may take (default 600)")
    ap.add_argument("--keep", action="store_true", help="keep the work folder and its logs")
    ap.add_argument("--debug", action="store_true", help="run the managers with engine debug logging")
    args = ap.parse_args()
    if args.size_mib is None:
        args.size_mib = 256 if args.webrtc else 1024
    if args.webrtc and not args.ws_tracker:
        raise SystemExit("--webrtc needs --ws-tracker")
    args.turn_server = shutil.which("turnserver")
    if args.webrtc and not args.turn_server:
        raise SystemExit("--webrtc needs coturn's turnserver: run scripts/install-deps.sh")
    paths = ("program", "direct", "standin", "ws_tracker") if args.webrtc else ("program", "direct", "standin")
    for name in paths:
        if not os.path.exists(getattr(args, name)):
            raise SystemExit("not found: " + getattr(args, name))
        setattr(args, name, os.path.abspath(getattr(args, name)))
    kinds = WEBRTC_KINDS if args.webrtc else KINDS
    unit, unit_name = (MIB, "MiB/s") if args.webrtc else (1e6, "MB/s")

    # A run stopped by SIGTERM (timeout, kill) still ends its processes and
    # removes its namespaces and work folder.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    work = tempfile.mkdtemp(prefix="brindlemo-two-hosts.")
    results = []
    try:
        with Hosts() as hosts:
            bench = Bench(args, hosts, work)
            try:
                bench.start()
                for n in range(1, args.rounds + 1):
                    turn = (n - 1) % len(kinds)
                    for kind in kinds[turn:] + kinds[:turn]:
                        r = bench.round(n, kind)
                        results.append(r)
                        say("round %d %-9s %s %6.2f s %7.1f %s  first byte %s  stall %.2f s (longest %.2f s)  "
                            "RssAnon %.0f MB, seeder %.0f MB  UDP receive-buffer drops A %d, B %d" % (
                                n, kind, "ok  " if r["ok"] else "FAIL", r["total"],
                                rate(bench.size, r["total"], unit), unit_name,
                                "%.3f s" % r["first"] if r["first"] is not None else "-", r["stall"],
                                r["longest"], r["rss_mb"], r["seeder_mb"], *r["udp_drops"]))
            finally:
                bench.stop()
    finally:
        if args.keep:
            say("work folder kept: " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    seeder_mb = bench.seeder_rss.peak_kb / 1024 if hasattr(bench, "seeder_rss") else 0

    print("size %d MiB, %d rounds; work %s" % (args.size_mib, args.rounds, work if args.keep else "(removed)"))
    for r in results:
        print("round %d %-9s %s total %6.2f s  %7.1f %s  first byte %s  first to last byte %s  end %s  "
              "stall %5.2f s (%4.1f%%, longest %.2f s)  downloader RssAnon %.0f MB" % (
                  r["round"], r["kind"], "ok" if r["ok"] else "FAILED(rc=%s)" % r["rc"], r["total"],
                  rate(bench.size, r["total"], unit), unit_name,
                  "%.3f s" % r["first"] if r["first"] is not None else "-",
                  "%.2f s" % r["payload"] if r["payload"] is not None else "-",
                  "%.2f s" % r["end"] if r["end"] is not None else "-",
                  r["stall"], 100 * r["stall"] / r["total"] if r["total"] else 0, r["longest"], r["rss_mb"]))
    checks = webrtc_summary(results, bench.size) if args.webrtc else managers_summary(results, bench.size, seeder_mb)
    checks.append(("every download complete", sum(r["ok"] for r in results), "= %d" % len(results),
                   all(r["ok"] for r in results)))
    for name, value, target, met in checks:
        print("%-30s %8.2f  target %-8s %s" % (name, value, target, "met" if met else "NOT MET"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
