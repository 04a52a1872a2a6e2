"""The folder rounds of the multi-host benchmark (see bench/README.md,
"A folder of many files"): a folder of many small files and one large file,
shared plain and encrypted by the seeding manager on host A and by a
libtorrent seed beside it, downloaded on host B in interleaved rounds.
"""

import os
import random
import statistics

from hosts import say
from manager_bench import KINDS, Bench, secs, write_random

FILES_PER_FOLDER = 100
SMALL_FILE_BYTES = (1024, 8192)


def write_folder(path, files, large_bytes):
    """`files` small files of random sizes, `FILES_PER_FOLDER` to a folder,
    and one large file beside the folders."""
    for i in range(files):
        sub = os.path.join(path, "d%03d" % (i // FILES_PER_FOLDER))
        if i % FILES_PER_FOLDER == 0:
            os.makedirs(sub)
        with open(os.path.join(sub, "f%03d.bin" % (i % FILES_PER_FOLDER)), "wb") as f:
            f.write(os.urandom(random.randint(*SMALL_FILE_BYTES)))
    write_random(os.path.join(path, "large.bin"), large_bytes)


class FolderBench(Bench):
    def start(self):
        self.start_service()
        self.files = {}
        for kind in KINDS:
            path = os.path.join(self.work, "src", kind)
            say("writing %s (%d files and %d MiB)" % (path, self.args.files, self.args.size_mib))
            write_folder(path, self.args.files, self.args.size_mib * 1024 * 1024)
            self.files[kind] = path
        # Rates are of the whole folder.
        self.size = sum(os.path.getsize(os.path.join(top, n)) for top, _, names in os.walk(self.files["plain"])
                        for n in names)
        os.sync()
        for kind in ("plain", "encrypted"):
            self.share(kind)
        self.start_direct_seed()
        say("libtorrent create_torrent of the folder: %.2f s" % self.direct_hash_secs)
        os.sync()

    def progress(self, r):
        return "round %d %-9s %s %6.2f s  handshake to complete %s  final flush %s  RssAnon %.0f MB, seeder %.0f MB" % (
            r["round"], r["kind"], "ok  " if r["ok"] else "FAIL", r["total"], secs(handshake_to_complete(r)),
            secs(final_flush(r)), r["rss_mb"], r["seeder_mb"])

    def report(self, results):
        print("folder of %d files and one of %d MiB (%.0f MB), %d rounds" % (
            self.args.files, self.args.size_mib, self.size / 1e6, self.args.rounds))
        lt_secs = self.direct_hash_secs
        for kind in ("plain", "encrypted"):
            print("sharing %-9s %6.2f s  (libtorrent create_torrent %.2f s)" % (kind, self.share_secs[kind], lt_secs))
        for r in results:
            print("round %d %-9s %s total %6.2f s  handshake to complete %s  first to last byte %s  final flush %s  "
                  "downloader RssAnon %.0f MB" % (
                      r["round"], r["kind"], "ok" if r["ok"] else "FAILED(rc=%s)" % r["rc"], r["total"],
                      secs(handshake_to_complete(r)), secs(r["payload"]), secs(final_flush(r)), r["rss_mb"]))
        med = {k: statistics.median([handshake_to_complete(r) or 1e9 for r in results if r["kind"] == k])
               for k in KINDS}
        for k, v in med.items():
            print("median handshake to complete %-9s %6.2f s" % (k, v))
        ours = [r for r in results if r["kind"] != "direct"]
        worst_flush = max(final_flush(r) or 1e9 for r in ours)
        seeder_mb = self.seeder_rss.peak_kb / 1024
        plain_share = self.share_secs["plain"] / lt_secs
        return [
            ("plain sharing / lt create", plain_share, "<= 1.5", plain_share <= 1.5),
            ("encrypted sharing / lt create", self.share_secs["encrypted"] / lt_secs, "-", True),
            ("plain / libtorrent direct", med["plain"] / med["direct"], "<= 2", med["plain"] <= 2 * med["direct"]),
            ("encrypted / libtorrent direct", med["encrypted"] / med["direct"], "<= 2",
             med["encrypted"] <= 2 * med["direct"]),
            ("worst final flush (s)", worst_flush, "<= 0.5", worst_flush <= 0.5),
            ("seeder peak RssAnon (MB)", seeder_mb, "< 150", seeder_mb < 150),
            ("downloader peak RssAnon (MB)", max(r["rss_mb"] for r in ours), "< 150",
             all(r["rss_mb"] < 150 for r in ours)),
        ]


def handshake_to_complete(r):
    if r["handshake"] is None or r["complete"] is None:
        return None
    return r["complete"] - r["handshake"]


def final_flush(r):
    """From the last bytes received to the download's completion (ours: its
    "Download complete"; libtorrent alone: its exit, after its flush)."""
    if r["last"] is None or r["complete"] is None:
        return None
    return r["complete"] - r["last"]
