#!/usr/bin/env python3
"""The frame-buffer suites on a board with the display block, then the frame
it showed last, as the simulator dumped it: the box program leaves the second
half of a 640x960 virtual screen on display, in quadrants red, green, blue and
white; a display panned wrong, or drawing that never reached memory, shows
the blue first half or black.

usage: fb-dump.py RUN-SIM-COMMAND... -- SIM-ARGS... IMAGE
"""
import os
import subprocess
import sys
import tempfile

QUADRANTS = {(10, 10): (255, 0, 0), (630, 10): (0, 255, 0), (10, 470): (0, 0, 255), (630, 470): (255, 255, 255),
             (319, 239): (255, 0, 0), (320, 240): (255, 255, 255)}


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    magic, size, depth, pixels = data.split(b"\n", 3)
    if magic != b"P6" or depth != b"255":
        raise ValueError("not a binary PPM")
    w, h = (int(v) for v in size.split())
    return w, h, pixels


def main():
    split = sys.argv.index("--")
    runner, sim_args = sys.argv[1:split], sys.argv[split + 1:]
    with tempfile.TemporaryDirectory() as tmp:
        dump = os.path.join(tmp, "frame.ppm")
        run = subprocess.run(runner + ["--"] + sim_args[:-1] + ["--display-dump", dump, sim_args[-1]])
        if run.returncode:
            return run.returncode
        w, h, px = read_ppm(dump)
        bad = [] if (w, h) == (640, 480) else [f"size {w}x{h}"]
        for (x, y), want in QUADRANTS.items():
            i = (y * w + x) * 3
            got = tuple(px[i:i + 3])
            if got != want:
                bad.append(f"pixel ({x},{y}) is {got}, not {want}")
        for b in bad:
            print("FAIL:", b)
        print("frame", "FAIL" if bad else "PASS")
        return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
