"""Test hosts for the multi-host benchmark: network namespaces, and what the
benchmark reads of their processes (resident memory, link counters).

Two hosts are joined by one veth pair; more are joined by a bridge in a
namespace of its own, each host by a veth pair to it. Every address lives
only inside the namespaces made here (10.231.0.0/24, host i at .i), and
every namespace is removed at the end.
"""

import json
import os
import subprocess
import sys
import threading

SUBNET = "10.231.0."


def say(msg):
    print(msg, file=sys.stderr, flush=True)


def run(*cmd):
    subprocess.run(cmd, check=True)


class Hosts:
    """`count` hosts: `names[i]` is a namespace, `devs[i]` its link to the
    others and `addrs[i]` its address. Host 0 is host A, host 1 host B."""

    def __init__(self, count=2):
        tag = str(os.getpid())
        self.count = count
        if count == 2:
            self.names = ["bmA" + tag, "bmB" + tag]
            self.devs = ["bva" + tag[-8:], "bvb" + tag[-8:]]
        else:
            self.names = ["bm%d-%s" % (i + 1, tag) for i in range(count)]
            # Device names hold 15 characters; each lives in its own namespace.
            self.devs = ["bv%d" % (i + 1) for i in range(count)]
        self.addrs = [SUBNET + str(i + 1) for i in range(count)]
        self.switch = None if count == 2 else "bmS" + tag

    @property
    def a(self):
        return self.names[0]

    @property
    def b(self):
        return self.names[1]

    @property
    def dev_a(self):
        return self.devs[0]

    @property
    def dev_b(self):
        return self.devs[1]

    def __enter__(self):
        try:
            for ns in self.names:
                run("ip", "netns", "add", ns)
            if self.switch is None:
                run("ip", "link", "add", self.devs[0], "netns", self.a, "type", "veth", "peer", "name", self.devs[1],
                    "netns", self.b)
            else:
                run("ip", "netns", "add", self.switch)
                run("ip", "-n", self.switch, "link", "add", "br0", "type", "bridge")
                run("ip", "-n", self.switch, "link", "set", "br0", "up")
                for i, (ns, dev) in enumerate(zip(self.names, self.devs)):
                    port = "sw%d" % (i + 1)
                    run("ip", "link", "add", dev, "netns", ns, "type", "veth", "peer", "name", port, "netns",
                        self.switch)
                    run("ip", "-n", self.switch, "link", "set", port, "master", "br0", "up")
            for ns, dev, addr in zip(self.names, self.devs, self.addrs):
                run("ip", "-n", ns, "addr", "add", addr + "/24", "dev", dev)
                run("ip", "-n", ns, "link", "set", dev, "up")
                run("ip", "-n", ns, "link", "set", "lo", "up")
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        for ns in self.names + ([self.switch] if self.switch else []):
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)

    def ipv4_only(self):
        """Turns IPv6 off on every host, so that filters see every packet."""
        for ns in self.names:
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

    def link_bytes(self, i):
        """(received, sent) bytes of host i's link so far."""
        out = subprocess.run(["ip", "-n", self.names[i], "-j", "-s", "link", "show", "dev", self.devs[i]],
                             check=True, capture_output=True, text=True).stdout
        stats = json.loads(out)[0]["stats64"]
        return stats["rx"]["bytes"], stats["tx"]["bytes"]

    def spawn(self, ns, argv, env, out, err):
        full = dict(os.environ)
        full.update(env)
        return subprocess.Popen(["ip", "netns", "exec", ns] + argv, env=full, stdout=out, stderr=err)


def memory_kb(pid):
    """A process's (RssAnon, VmRSS) in KiB: its own memory, and all it has
    resident including mapped files (what a task manager shows); None once
    it has gone."""
    found = {}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in ("RssAnon", "VmRSS"):
                    found[key] = int(rest.split()[0])
    except (OSError, ValueError, IndexError):
        return None
    return (found["RssAnon"], found["VmRSS"]) if len(found) == 2 else None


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


class PeakRss(threading.Thread):
    """Polls a process's RssAnon and VmRSS until told to stop."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.stopping = pid, threading.Event()
        self.peak_kb = self.peak_vm_kb = 0  # over the whole run
        self.window_kb = self.window_vm_kb = 0

    def run(self):
        while not self.stopping.wait(0.05):
            kb = memory_kb(self.pid)
            if kb is not None:
                self.peak_kb, self.peak_vm_kb = max(self.peak_kb, kb[0]), max(self.peak_vm_kb, kb[1])
                self.window_kb, self.window_vm_kb = max(self.window_kb, kb[0]), max(self.window_vm_kb, kb[1])

    def window(self):
        """The peaks (RssAnon, VmRSS) since the last call (or the start), and
        starts a new window."""
        peaks = (self.window_kb, self.window_vm_kb)
        self.window_kb, self.window_vm_kb = memory_kb(self.pid) or (0, 0)
        return peaks

    def stop(self):
        self.stopping.set()
        self.join()


class LogWatch:
    """Notes when given texts first appear in a growing log file, read from
    where the last look ended (call `look` as often as the times need)."""

    def __init__(self, path, texts):
        self.path, self.offset, self.tail = path, 0, b""
        self.seen = {text: None for text in texts}

    def look(self, now):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                chunk = f.read()
        except OSError:
            return
        if not chunk:
            return
        self.offset += len(chunk)
        text = self.tail + chunk
        for key, when in self.seen.items():
            if when is None and key.encode() in text:
                self.seen[key] = now
        self.tail = text[-256:]
