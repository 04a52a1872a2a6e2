#!/usr/bin/env bash
# Checks that includes under src/ run one way, from the top room down:
#   main.cpp -> client/app -> client/localapi, client/cloud -> client/share
#   -> client/service, client/store -> cryptostorage -> torrentclient
#   -> webtorrent, utils_web -> webrtc, udp_forward_client, messages, e2ee
#   -> utils
# A room is a folder of src/; inside src/client a sub-folder is a room of its
# own, and the files directly in src/client count as one room beside app.
# Rooms on one line may include each other, but no include loop may span two
# rooms (a .cpp and its own header count as one unit; a loop inside one room
# is fine).
#
#   bash scripts/check-includes.sh [SRC_DIR]   (default: the repository's src/)
#
# Prints every finding as file:line and the rule it breaks; exits 1 when
# there is one.
set -euo pipefail
src=${1:-"$(dirname "$0")/../src"}
exec python3 - "$src" <<'PY'
import os
import re
import sys

ORDER = [
    ["main"],
    ["client", "client/app"],
    ["client/localapi", "client/cloud"],
    ["client/share"],
    ["client/service", "client/store"],
    ["cryptostorage"],
    ["torrentclient"],
    ["webtorrent", "utils_web"],
    ["webrtc", "udp_forward_client", "messages", "e2ee"],
    ["utils"],
]
RANK = {room: level for level, rooms in enumerate(ORDER) for room in rooms}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inc")

root = os.path.normpath(sys.argv[1])
if not os.path.isdir(root):
    sys.exit(f"check-includes: no folder {root}")


def room_of(path):
    """The room of a path relative to the source root."""
    parts = path.split("/")
    if len(parts) == 1:
        return os.path.splitext(parts[0])[0]
    if parts[0] == "client" and len(parts) > 2:
        return "client/" + parts[1]
    return parts[0]


def unit_of(path):
    """A .cpp and its own header are one unit."""
    return os.path.splitext(path)[0]


findings = []
edges = {}  # unit -> {unit: [(file, line, included)]}
files = []
for dirpath, dirnames, filenames in os.walk(root):
    dirnames.sort()
    for name in sorted(filenames):
        if name.endswith(SOURCE_SUFFIXES):
            files.append(os.path.relpath(os.path.join(dirpath, name), root))

for path in files:
    room = room_of(path)
    if room not in RANK:
        findings.append(f"{root}/{path}: room {room} has no place in the include order")
        continue
    edges.setdefault(unit_of(path), {})
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        for number, text in enumerate(f, 1):
            m = INCLUDE.match(text)
            if not m or not os.path.isfile(os.path.join(root, m.group(1))):
                continue
            included = os.path.normpath(m.group(1))
            target = room_of(included)
            if target in RANK and RANK[target] < RANK[room]:
                findings.append(f"{root}/{path}:{number}: includes {included}: room {target} is above {room}")
            if unit_of(included) != unit_of(path):
                edges[unit_of(path)].setdefault(unit_of(included), []).append((path, number, included))


def loops(graph):
    """The strongly connected components of more than one unit (Tarjan)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(start):
        work = [(start, iter(sorted(graph.get(start, {}))))]
        index[start] = low[start] = len(index)
        stack.append(start)
        on_stack.add(start)
        while work:
            unit, successors = work[-1]
            advanced = False
            for nxt in successors:
                if nxt not in index:
                    index[nxt] = low[nxt] = len(index)
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(graph.get(nxt, {})))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[unit] = min(low[unit], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[unit])
            if low[unit] == index[unit]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == unit:
                        break
                if len(component) > 1:
                    found.append(sorted(component))

    for unit in sorted(graph):
        if unit not in index:
            visit(unit)
    return found


for component in loops(edges):
    members = set(component)
    rooms = sorted({room_of(unit) for unit in component})
    if len(rooms) < 2:
        continue
    findings.append(f"include loop spanning rooms {', '.join(rooms)} through {', '.join(component)}:")
    for unit in component:
        for target, sites in sorted(edges[unit].items()):
            if target in members and room_of(target) != room_of(unit):
                for path, number, included in sites:
                    findings.append(f"  {root}/{path}:{number}: includes {included}")

for finding in findings:
    print(finding)
if findings:
    problems = sum(1 for f in findings if not f.startswith("  "))
    print(f"check-includes: {problems} finding(s) in {root}", file=sys.stderr)
    sys.exit(1)
print(f"check-includes: {len(files)} files under {root}, includes run one way")
PY
