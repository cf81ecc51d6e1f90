#!/usr/bin/env python3
"""Synthetic multi-image XC4000 firmware files for the bench model.

mkfw-xc4000.py OUTDIR: xc4000-test.fw (version 1.4: a base image whose
data runs over one 64-byte message, an init image, the four digital
images, PAL-B/G NICAM and A2, M/N BTSC and FM images, S-code tables for
the IFs 4560, 5740, 4500 and 10700 kHz), xc4000-v12.fw (the same with
version 1.2, which the chip reads back as 0x12), and the broken ones:
xc4000-long.fw (one byte too many), xc4000-short.fw (cut in its last
image), xc4000-incomplete.fw (says one image more than it holds).

An image is a command sequence: big-endian length words, a word with bit
15 set is a wait, 0 does nothing, 0xFFFF ends it; other words are the
length of the bytes that follow (a 2-byte prefix and data). The model
starts the firmware at A0 01 VV, VV being the version it reads back.
"""
import struct
import sys

BASE, DTV6, DTV7, DTV78, DTV8, FM, INIT1, INPUT2, SCODE, HAS_IF = (
    0x1, 0x20, 0x80, 0x100, 0x200, 0x400, 0x4000, 0x10000000, 0x20000000, 0x40000000)


def program(*steps):
    out = b""
    for s in steps:
        out += struct.pack(">H", s) if isinstance(s, int) else struct.pack(">H", len(s)) + s
    return out + b"\xff\xff"


def record(type_, mask, data, int_freq=None):
    head = struct.pack("<IQ", type_, mask)
    if type_ & HAS_IF:
        head += struct.pack("<H", int_freq)
    return head + struct.pack("<I", len(data)) + data


def scode(int_freq):
    return b"".join(bytes([int_freq >> 8, int_freq & 0xFF, k]) + bytes(range(0x11, 0x9A, 0x11)) for k in range(16))


def images(version):
    return [
        record(BASE, 0, program(0x0000, b"\xa0\x00" + bytes(range(70)), 0x8005, bytes([0xA0, 0x01, version]))),
        record(BASE | INIT1, 0, program(b"\xa0\x02\x01\x02")),
        record(DTV6, 0, program(b"\xa0\x10\x06")),
        record(DTV7, 0, program(b"\xa0\x10\x07")),
        record(DTV78, 0, program(b"\xa0\x10\x78")),
        record(DTV8, 0, program(b"\xa0\x10\x08")),
        record(0, 0x7 | 1 << 34, program(b"\xa0\x20\x5b")),
        record(0, 0x7 | 1 << 32, program(b"\xa0\x20\x5a")),
        record(0, 0xB700 | 1 << 37, program(b"\xa0\x20\x4d")),
        record(FM | INPUT2, 0, program(b"\xa0\x30\x02")),
        record(SCODE | HAS_IF, 0, scode(4560), 4560),
        record(SCODE | HAS_IF, 0, scode(5740), 5740),
        record(SCODE | HAS_IF, 0, scode(4500), 4500),
        record(SCODE | HAS_IF, 0, scode(10700), 10700),
    ]


def header(count, version):
    return b"synthetic xc4000 test images".ljust(32, b"\0") + struct.pack("<HH", version, count)


def file(version, extra=0):
    im = images((version >> 8) << 4 | (version & 0xF))
    return header(len(im) + extra, version) + b"".join(im)


out = sys.argv[1]
good = file(0x0104)
open(out + "/xc4000-test.fw", "wb").write(good)
open(out + "/xc4000-v12.fw", "wb").write(file(0x0102))
open(out + "/xc4000-long.fw", "wb").write(good + b"\0")
open(out + "/xc4000-short.fw", "wb").write(good[:-100])
open(out + "/xc4000-incomplete.fw", "wb").write(file(0x0104, extra=1))
