#!/usr/bin/env python3
"""Synthetic multi-image XC2028/XC3028 firmware files for the bench.

mkfw-xc2028.py OUTDIR: xc3028-test.fw (version 3.2: base images for TV and
FM, a DVB-T image, a PAL-B/G, an all-PAL and an FM image, two S-code
tables) and the
broken ones: xc3028-short.fw (35 bytes), xc3028-incomplete.fw (says 3
images, holds 2), xc3028-corrupt.fw (an image of size 0).
"""
import struct
import sys

BASE, F8MHZ, D2620, DTV8, FM, SCODE = 0x1, 0x2, 0x8, 0x200, 0x400, 0x20000000


def program(*steps):
    out = b""
    for s in steps:
        out += struct.pack("<H", s) if isinstance(s, int) else struct.pack("<H", len(s)) + s
    return out + struct.pack("<H", 0xFFFF)


def record(type_, mask, data):
    return struct.pack("<IQI", type_, mask, len(data)) + data


def header(count):
    return b"synthetic xc3028 test images".ljust(32, b"\0") + struct.pack("<HH", 0x0302, count)


def scode_table(first):
    return b"".join(struct.pack("<H", 12) + bytes(range(first + i, first + i + 12)) for i in range(16))


scode = scode_table(0)
images = [
    record(BASE | F8MHZ, 0, program(0x0000, bytes([0x2A, 1, 2, 3, 4]), 0x8001)),
    record(BASE | FM, 0, program(0x0000, bytes([0x2A, 5, 6, 7, 8]))),
    record(D2620 | DTV8, 0, program(bytes([0x0F, 0xD2, 0x08]))),
    record(0, 0x07, program(bytes([0x10, 0xB6, 0x00]))),
    record(0, 0xFF, program(bytes([0x10, 0xFF, 0x00]))),
    record(FM, 0, program(bytes([0x10, 0xF0, 0x00]))),
    record(SCODE, 0, scode),
    record(SCODE, 0xFF, scode_table(0x40)),
]
out = sys.argv[1]
good = header(len(images)) + b"".join(images)
open(out + "/xc3028-test.fw", "wb").write(good)
open(out + "/xc3028-short.fw", "wb").write(good[:35])
open(out + "/xc3028-incomplete.fw", "wb").write(header(3) + images[0] + images[1])
open(out + "/xc3028-corrupt.fw", "wb").write(header(2) + images[0] + struct.pack("<IQI", D2620 | DTV8, 0, 0))
