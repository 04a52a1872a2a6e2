"""The swarm rounds of the multi-host benchmark (see bench/README.md, "A
swarm"): one seeder on host A and six downloaders on six more hosts, all
started together, who find each other through the service stand-in's
tracker. Each round runs a swarm of managers on a plain share, one on an
encrypted share and one of libtorrent alone, in rotating order.
"""

import os
import shutil
import statistics
import time

from hosts import PeakRss
from manager_bench import KINDS, SAMPLE_S, Bench, content, secs

HOSTS = 7
# Below this, the downloaders' uploads to each other (all of them together,
# as a multiple of the share size) count as not feeding each other.
FED_MIN = 0.5


class SwarmBench(Bench):
    def start(self):
        # The managers' tracker, where the libtorrent peers meet too.
        super().start(direct_tracker=self.server + "/announce")

    def round(self, n, kind):
        """Starts every downloader at once and waits until all have ended."""
        hosts = range(1, self.hosts.count)
        dls = [os.path.join(self.work, "dl-%d-%s-h%d" % (n, kind, i + 1)) for i in hosts]
        before = [self.hosts.link_bytes(i) for i in range(self.hosts.count)]
        self.seeder_rss.window()
        start = time.monotonic()
        procs = []
        for i, dl in zip(hosts, dls):
            os.makedirs(dl)
            if kind == "direct":
                argv = [self.args.direct, "fetch", self.direct_torrent, dl, self.direct_seed]
                env = {}
            else:
                argv = [self.args.program, "-e", "docker", self.links[kind]]
                env = dict(self.manager_env(os.path.join(dl, "home")), DOWNLOAD_DIR=dl)
            log = "dl-%d-%s-h%d" % (n, kind, i + 1)
            p = self.hosts.spawn(self.hosts.names[i], argv, env, self.log(log + ".out"), self.log(log + ".err"))
            self.procs.append(p)  # stopped with the rest should the run be cut short
            procs.append(p)
        watches = [PeakRss(p.pid) for p in procs]
        for w in watches:
            w.start()
        ends = [None] * len(procs)
        deadline = start + self.args.timeout
        while None in ends and time.monotonic() < deadline:
            for j, p in enumerate(procs):
                if ends[j] is None and p.poll() is not None:
                    ends[j] = time.monotonic() - start
            time.sleep(SAMPLE_S)
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        seeder_kb, _ = self.seeder_rss.window()
        for w in watches:
            w.stop()
        after = [self.hosts.link_bytes(i) for i in range(self.hosts.count)]
        sent = [(a[1] - b[1]) / self.size for a, b in zip(after, before)]
        want = content(self.files[kind])
        ok = [p.returncode == 0 and content(os.path.join(dl, os.path.basename(self.files[kind]))) == want
              for p, dl in zip(procs, dls)]
        if not self.args.keep:
            for dl in dls:
                shutil.rmtree(dl, ignore_errors=True)
        os.sync()
        done = [e for e in ends if e is not None]
        return {"round": n, "kind": kind, "ok": all(ok), "failed": len(ok) - sum(ok),
                "all": max(done) if len(done) == len(ends) else None, "first_done": min(done, default=None),
                "seeder_up": sent[0], "peers_up": sent[1:], "rss_mb": [w.peak_kb / 1024 for w in watches],
                "seeder_mb": seeder_kb / 1024}

    def progress(self, r):
        return "round %d %-9s %s all complete %s  seeder sent %.2fx  downloaders sent %s  RssAnon %.0f MB, seeder %.0f MB" % (
            r["round"], r["kind"], "ok  " if r["ok"] else "FAIL", secs(r["all"]), r["seeder_up"],
            " ".join("%.2fx" % s for s in r["peers_up"]), max(r["rss_mb"]), r["seeder_mb"])

    def report(self, results):
        print("swarm of %d downloaders and one seeder, %d MiB, %d rounds" % (
            self.hosts.count - 1, self.args.size_mib, self.args.rounds))
        for r in results:
            fed = sum(r["peers_up"])
            print("round %d %-9s %s all complete %s (first %s)  seeder sent %.2fx the share  downloaders sent %s "
                  "(%.2fx in all%s)  downloader RssAnon %s MB" % (
                      r["round"], r["kind"], "ok" if r["ok"] else "FAILED(%d)" % r["failed"], secs(r["all"]),
                      secs(r["first_done"]), r["seeder_up"], " ".join("%.2fx" % s for s in r["peers_up"]), fed,
                      "" if fed >= FED_MIN else ": NOT FEEDING EACH OTHER", " ".join("%.0f" % m for m in r["rss_mb"])))
        med = {k: statistics.median([r["all"] or 1e9 for r in results if r["kind"] == k]) for k in KINDS}
        for k, v in med.items():
            print("median all complete %-9s %6.2f s" % (k, v))
        ours = [r for r in results if r["kind"] != "direct"]
        seeder_up = max(r["seeder_up"] for r in ours)
        fed = min(sum(r["peers_up"]) for r in ours)
        seeder_mb = self.seeder_rss.peak_kb / 1024
        return [
            ("plain / libtorrent swarm", med["plain"] / med["direct"], "<= 1.5", med["plain"] <= 1.5 * med["direct"]),
            ("encrypted / libtorrent swarm", med["encrypted"] / med["direct"], "<= 1.5",
             med["encrypted"] <= 1.5 * med["direct"]),
            ("worst seeder upload (x share)", seeder_up, "<= 2.5", seeder_up <= 2.5),
            ("least fed to each other (x)", fed, ">= %.1f" % FED_MIN, fed >= FED_MIN),
            ("seeder peak RssAnon (MB)", seeder_mb, "< 150", seeder_mb < 150),
            ("downloader peak RssAnon (MB)", max(max(r["rss_mb"]) for r in ours), "< 150",
             all(max(r["rss_mb"]) < 150 for r in ours)),
        ]
