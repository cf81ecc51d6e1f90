#!/usr/bin/env python3
"""Figures of the sequencer on the box: guest instructions per event sent
to a subscriber and read back (writes and reads of 100 events), from two
boots that differ only in the number of events (the simulator's counts are
exact and the runs deterministic); and how late queued events arrive.
usage: seq-bench.py SIM IMAGE
"""
import re
import subprocess
import sys

sim, image = sys.argv[1:3]


def run(args):
    cmd = ("noflash panic=1 rdinit=/bin/busybox -- sh -c \"mount -t proc p /proc; mount -t devtmpfs d /dev; "
           "/usr/lib/ulvek-tests/seq %s; poweroff -f\"" % args)
    p = subprocess.run([sim, "--stats", "--timeout", "120", "--append", cmd, image], capture_output=True, text=True)
    m = re.search(r"(\d+) instructions \(tp0 \d+, tp1 \d+; (\d+) in skipped loops\)", p.stderr)
    if "FAILED" in p.stdout or not m:
        sys.exit("bench run failed:\n" + p.stdout[-2000:] + p.stderr[-2000:])
    return int(m.group(1)) - int(m.group(2)), p.stdout


a, _ = run("bench 1000")
b, _ = run("bench 5000")
print("1000 events: %d instructions; 5000 events: %d instructions" % (a, b))
print("instructions per event through a subscription: %.0f" % ((b - a) / 4000))
_, out = run("latency 50")
print(re.search(r"seq latency: .*", out).group(0))
