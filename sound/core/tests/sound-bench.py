#!/usr/bin/env python3
"""Figures of the sound core on the box: guest instructions per period
interrupt and per frame moved by write() or through a mapping of the ring,
and the share of the box's time that 48 kHz stereo playback takes,
from boots that differ in one
thing only (the simulator's instruction counts are exact and the runs
deterministic).

usage: sound-bench.py SIM IMAGE
"""
import re
import subprocess
import sys

sim, image = sys.argv[1:3]


def run(frames, period, rate=48000, mode="bench"):
    cmd = ("noflash panic=1 rdinit=/bin/busybox -- sh -c \"mount -t proc p /proc; mount -t devtmpfs d /dev; "
           "insmod /lib/modules/*/sndtest_card.ko; /usr/lib/ulvek-tests/sound %s %d %d %d; "
           "grep sndtest /proc/interrupts; poweroff -f\"" % (mode, frames, period, rate))
    p = subprocess.run([sim, "--stats", "--timeout", "120", "--append", cmd, image], capture_output=True, text=True)
    irqs = int(re.search(r"44:\s+(\d+)\s+(\d+)", p.stdout).group(1))
    m = re.search(r"(\d+) instructions \(tp0 \d+, tp1 \d+; (\d+) in skipped loops\), ([\d.]+) s virtual", p.stderr)
    if "0 failed" not in p.stdout:
        sys.exit("bench run failed:\n" + p.stdout[-2000:])
    return irqs, int(m.group(1)) - int(m.group(2)), float(m.group(3))


a = run(96000, 1024)
b = run(96000, 256)
print("period 1024: %d interrupts, %d instructions, %.3f s" % a)
print("period  256: %d interrupts, %d instructions, %.3f s" % b)
print("instructions per period interrupt: %.0f" % ((b[1] - a[1]) / (b[0] - a[0])))
# Twice the frames in the same time and the same number of interrupts: the
# difference is what a frame costs in write() and its copy into the ring
# (the program makes its buffer once).
c = run(192000, 2048, 96000)
print("192000 frames at 96 kHz: %d interrupts, %d instructions, %.3f s" % c)
print("instructions per frame written: %.1f" % ((c[1] - a[1]) / 96000))
# Two more seconds of 48 kHz stereo in periods of 1024: the share of the
# box's cycles (one clock of 400 MHz counts both CPUs' instructions) that
# playback takes, the player's writes included.
d = run(192000, 1024)
print("period 1024, 192000 frames: %d interrupts, %d instructions, %.3f s" % d)
print("CPU share of 48 kHz stereo playback: %.2f %%" % (100.0 * (d[1] - a[1]) / ((d[2] - a[2]) * 400e6)))
# The same pair through a mapping of the ring.
am = run(96000, 1024, mode="bench-mmap")
cm = run(192000, 2048, 96000, mode="bench-mmap")
print("mapped, period 1024: %d interrupts, %d instructions, %.3f s" % am)
print("mapped, 192000 frames at 96 kHz: %d interrupts, %d instructions, %.3f s" % cm)
print("instructions per frame through the mapping: %.1f" % ((cm[1] - am[1]) / 96000))
