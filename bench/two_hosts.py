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

With --scenario folder, the same rounds download a folder of many small
files and one large file (folder_scenario.py); with --scenario swarm, six
downloaders on six more hosts download one share together
(swarm_scenario.py).
"""

import argparse
import os
import shutil
import signal
import statistics
import sys
import tempfile

from hosts import Hosts, say
import swarm_scenario
from folder_scenario import FolderBench
from manager_bench import KINDS, MIB, WEBRTC_KINDS, Bench
from swarm_scenario import SwarmBench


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
    plain = [r for r in results if r["kind"] == "plain"]
    return [
        ("plain / libtorrent direct", med["direct"] / med["plain"], ">= 1.2", med["direct"] / med["plain"] >= 1.2),
        ("encrypted / plain", med["plain"] / med["encrypted"], ">= 0.95", med["plain"] / med["encrypted"] >= 0.95),
        ("worst first byte (s)", max((r["first"] or 1e9) for r in ours), "<= 1", all(
            r["first"] is not None and r["first"] <= 1 for r in ours)),
        ("worst stall share (%)", max(100 * r["stall"] / r["total"] for r in ours), "< 5", all(
            r["stall"] < 0.05 * r["total"] for r in ours)),
        ("longest stall (s)", max(r["longest"] for r in ours), "<= 2", all(r["longest"] <= 2 for r in ours)),
        ("seeder peak RssAnon (MB)", seeder_mb, "< 150", seeder_mb < 150),
        ("downloader peak RssAnon (MB)", max(r["rss_mb"] for r in ours), "< 150", all(r["rss_mb"] < 150 for r in ours)),
        # Mapped files would count here, not in RssAnon.
        ("plain downloader peak VmRSS (MB)", max(r["vm_mb"] for r in plain), "< 300", all(r["vm_mb"] < 300 for r in plain)),
        ("plain seeder peak VmRSS (MB)", max(r["seeder_vm_mb"] for r in plain), "< 300",
         all(r["seeder_vm_mb"] < 300 for r in plain)),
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
    ap.add_argument("--scenario", choices=("transfer", "folder", "swarm"), default="transfer",
                    help="one file to one downloader (default), a folder of many files, or a swarm of seven hosts")
    ap.add_argument("--webrtc", action="store_true", help="a plain share over TCP and over WebRTC only")
    ap.add_argument("--size-mib", type=int, help="file size in MiB (default 1024; 256 with --webrtc and for a swarm; "
                    "the folder's large file: 200)")
    ap.add_argument("--files", type=int, default=20000, help="the folder's small files (default 20000)")
    ap.add_argument("--rounds", type=int, default=3, help="interleaved rounds (default 3)")
    ap.add_argument("--timeout", type=float, default=600, help="seconds one download may take (default 600)")
    ap.add_argument("--keep", action="store_true", help="keep the work folder and its logs")
    ap.add_argument("--debug", action="store_true", help="run the managers with engine debug logging")
    args = ap.parse_args()
    if args.webrtc and args.scenario != "transfer":
        raise SystemExit("--webrtc runs the transfer rounds only")
    if args.size_mib is None:
        args.size_mib = {"folder": 200, "swarm": 256}.get(args.scenario, 256 if args.webrtc else 1024)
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
    bench_class, count = {"folder": (FolderBench, 2), "swarm": (SwarmBench, swarm_scenario.HOSTS)}.get(
        args.scenario, (Bench, 2))
    unit, unit_name = (MIB, "MiB/s") if args.webrtc else (1e6, "MB/s")

    # A run stopped by SIGTERM (timeout, kill) still ends its processes and
    # removes its namespaces and work folder.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    work = tempfile.mkdtemp(prefix="brindlemo-two-hosts.")
    results = []
    try:
        with Hosts(count) as hosts:
            bench = bench_class(args, hosts, work)
            kinds = bench.kinds
            progress = bench.progress if args.scenario != "transfer" else (
                lambda r: transfer_progress(r, bench.size, unit, unit_name))
            try:
                bench.start()
                for n in range(1, args.rounds + 1):
                    turn = (n - 1) % len(kinds)
                    for kind in kinds[turn:] + kinds[:turn]:
                        r = bench.round(n, kind)
                        results.append(r)
                        say(progress(r))
            finally:
                bench.stop()
    finally:
        if args.keep:
            say("work folder kept: " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    if args.scenario != "transfer":
        checks = bench.report(results)
    else:
        checks = transfer_report(args, bench, results, work, unit, unit_name)
    checks.append(("every download complete", sum(r["ok"] for r in results), "= %d" % len(results),
                   all(r["ok"] for r in results)))
    for name, value, target, met in checks:
        print("%-32s %8.2f  target %-8s %s" % (name, value, target, "met" if met else "NOT MET"))
    return 0


def transfer_progress(r, size, unit, unit_name):
    return ("round %d %-9s %s %6.2f s %7.1f %s  first byte %s  stall %.2f s (longest %.2f s)  "
            "RssAnon %.0f MB, seeder %.0f MB  UDP receive-buffer drops A %d, B %d" % (
                r["round"], r["kind"], "ok  " if r["ok"] else "FAIL", r["total"], rate(size, r["total"], unit),
                unit_name, "%.3f s" % r["first"] if r["first"] is not None else "-", r["stall"], r["longest"],
                r["rss_mb"], r["seeder_mb"], *r["udp_drops"]))


def transfer_report(args, bench, results, work, unit, unit_name):
    """Prints the rounds and gives the checks of the transfer (or WebRTC) rounds."""
    seeder_mb = bench.seeder_rss.peak_kb / 1024 if hasattr(bench, "seeder_rss") else 0
    print("size %d MiB, %d rounds; work %s" % (args.size_mib, args.rounds, work if args.keep else "(removed)"))
    for r in results:
        print("round %d %-9s %s total %6.2f s  %7.1f %s  first byte %s  first to last byte %s  end %s  "
              "stall %5.2f s (%4.1f%%, longest %.2f s)  downloader RssAnon %.0f MB, VmRSS %.0f MB" % (
                  r["round"], r["kind"], "ok" if r["ok"] else "FAILED(rc=%s)" % r["rc"], r["total"],
                  rate(bench.size, r["total"], unit), unit_name,
                  "%.3f s" % r["first"] if r["first"] is not None else "-",
                  "%.2f s" % r["payload"] if r["payload"] is not None else "-",
                  "%.2f s" % r["end"] if r["end"] is not None else "-",
                  r["stall"], 100 * r["stall"] / r["total"] if r["total"] else 0, r["longest"], r["rss_mb"], r["vm_mb"]))
    return webrtc_summary(results, bench.size) if args.webrtc else managers_summary(results, bench.size, seeder_mb)


if __name__ == "__main__":
    sys.exit(main())
