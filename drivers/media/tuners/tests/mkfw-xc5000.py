#!/usr/bin/env python3
"""Synthetic XC5000-family firmware files for the bench model.

mkfw-xc5000.py SIZE OUT [--extra N | --cut N]: a command sequence of
exactly SIZE bytes (N bytes more, or N fewer): a reset, a 10 ms wait, the
image in blocks (prefix A0 00; the last block A0 01 starts it) and the end
word. Image byte k is (7k + 3) & 0xFF, which the model checks.
"""
import argparse

ap = argparse.ArgumentParser()
ap.add_argument("size", type=int)
ap.add_argument("out")
ap.add_argument("--extra", type=int, default=0)
ap.add_argument("--cut", type=int, default=0)
a = ap.parse_args()

block = 1000
rest = a.size - 6  # reset, wait and end words
full = (rest - 5) // (block + 4)
last = rest - full * (block + 4) - 4
out = bytearray(b"\x00\x00\x80\x0a")
k = 0
for i in range(full + 1):
    n = block if i < full else last
    out += (n + 2).to_bytes(2, "big") + bytes([0xA0, 0x01 if i == full else 0x00])
    out += bytes((7 * (k + j) + 3) & 0xFF for j in range(n))
    k += n
out += b"\xff\xff"
assert len(out) == a.size, len(out)
out += b"\xff" * a.extra
if a.cut:
    out = out[: -a.cut]
open(a.out, "wb").write(out)
