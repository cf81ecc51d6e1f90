#!/usr/bin/env python3
"""Compares the extents the box reported by FIEMAP (console lines "fiemap
PATH LOGICAL PHYSICAL LENGTH", in blocks) with the block map debugfs reads
from the same volume on the host. Runs that continue each other are joined
on both sides first.

usage: fiemap-compare.py CONSOLE IMAGE PREFIX   (PREFIX: the line's start)
"""
import re
import subprocess
import sys


def join(runs):
    out = []
    for lo, ph, n in sorted(runs):
        if out and out[-1][0] + out[-1][2] == lo and out[-1][1] + out[-1][2] == ph:
            out[-1][2] += n
        else:
            out.append([lo, ph, n])
    return [tuple(r) for r in out]


def host_runs(image, paths):
    """Each path's runs, from one debugfs for them all (a debugfs a file
    cost more than the comparison)."""
    script = "".join("stat %s\n" % p for p in paths)
    text = subprocess.run(["debugfs", "-f", "-", image], input=script, capture_output=True, text=True).stdout
    found = {p: [] for p in paths}
    for part in re.split(r"^debugfs: stat ", text, flags=re.M)[1:]:
        path, _, out = part.partition("\n")
        m = re.search(r"(EXTENTS|BLOCKS):\n(.*?)(\n\n|\Z)", out, re.S)
        if path not in found or not m:
            continue
        runs = []
        for piece in re.split(r"[,\n]", m.group(2)):
            piece = piece.strip()
            r = re.match(r"\((\d+)(?:-(\d+))?\):(\d+)(?:-(\d+))?$", piece)
            if not r:
                continue  # index and indirect blocks, and "TOTAL"
            lo = int(r.group(1))
            hi = int(r.group(2) or lo)
            runs.append((lo, int(r.group(3)), hi - lo + 1))
        found[path] = join(runs)
    return found


def main():
    console, image = sys.argv[1], sys.argv[2]
    box = {}
    for line in open(console, errors="replace"):
        m = re.search(r"fiemap (\S+) (\d+) (\d+) (\d+)\s*$", line)
        if m:
            box.setdefault(m.group(1), []).append((int(m.group(2)), int(m.group(3)), int(m.group(4))))
    if not box:
        print("no fiemap lines on the console")
        return 1
    bad = 0
    host = host_runs(image, sorted(box))
    for path, runs in sorted(box.items()):
        mine, theirs = join(runs), host[path]
        if mine != theirs:
            print("FIEMAP of %s: box %s, host %s" % (path, mine, theirs))
            bad += 1
    print("fiemap: %d files compared, %d differ" % (len(box), bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
