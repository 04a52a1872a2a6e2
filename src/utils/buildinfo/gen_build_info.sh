#!/usr/bin/env bash
# Writes the build facts of the source tree for the version page:
#   <out-dir>/build_info.json          the facts (generated: true)
#   <out-dir>/brindlemo_build_info.inc the same as one C++ raw string literal,
#                                      compiled into the executable
# Usage: gen_build_info.sh <source-dir> <out-dir>
# Without git or outside a checkout it writes nothing and leaves older
# output in place; the executable then shows the built-in defaults.
set -euo pipefail
src=${1:?source dir}
out=${2:?output dir}
command -v git >/dev/null 2>&1 || exit 0
git -C "$src" rev-parse --git-dir >/dev/null 2>&1 || exit 0
mkdir -p "$out"
python3 - "$src" "$out" <<'PY'
import json, os, subprocess, sys, datetime
src, out = sys.argv[1], sys.argv[2]
def git(*args):
    return subprocess.run(["git", "-C", src, *args], check=True, capture_output=True, text=True,
                          errors="replace").stdout
changed = []
for line in git("diff", "--numstat", "HEAD").splitlines():
    added, deleted, path = line.split("\t", 2)
    changed.append({"path": path,
                    "lines_added": None if added == "-" else int(added),
                    "lines_deleted": None if deleted == "-" else int(deleted)})
untracked = [p for p in git("ls-files", "--others", "--exclude-standard").splitlines() if p]
info = {"generated": True,
        "commit": git("rev-parse", "HEAD").strip(),
        "commit_short": git("rev-parse", "--short", "HEAD").strip(),
        "branch": git("rev-parse", "--abbrev-ref", "HEAD").strip(),
        "commit_date": git("log", "-1", "--format=%cI").strip(),
        "commit_subject": git("log", "-1", "--format=%s").strip(),
        "build_time": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "dirty": bool(changed or untracked)}
if changed: info["changed_files"] = changed
if untracked: info["untracked_files"] = untracked
# The same facts as the last run keep that run's build time: an unchanged
# file is not compiled and linked again by every build.
json_path = os.path.join(out, "build_info.json")
try:
    with open(json_path, encoding="utf-8") as f:
        last = json.load(f)
    if {k: v for k, v in last.items() if k != "build_time"} == {k: v for k, v in info.items() if k != "build_time"}:
        info["build_time"] = last.get("build_time", info["build_time"])
except (OSError, ValueError):
    pass
text = json.dumps(info, indent=2, ensure_ascii=False) + "\n"
delim = "brbuildinfo"
while ")" + delim + '"' in text:
    delim += "x"
def write_if_changed(path, data):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == data:
                return
    except OSError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(data)
write_if_changed(json_path, text)
write_if_changed(os.path.join(out, "brindlemo_build_info.inc"), 'R"' + delim + "(" + text + ")" + delim + '"\n')
PY
