#!/usr/bin/env python3
"""Writes the transport-stream fixture of the demux slot test: 64 packets
of PID 0, each carrying one PAT section (pointer field 0) whose version
counts up, every other one with its CRC-32 broken, continuity counters in
order so that the stream loops without a gap.

  dmx-slots-ts.py OUT.ts
"""
import struct
import sys


def crc32_mpeg(data):
    c = 0xffffffff
    for b in data:
        c ^= b << 24
        for _ in range(8):
            c = ((c << 1) ^ 0x04c11db7 if c & 0x80000000 else c << 1) & 0xffffffff
    return c


def pat(version, progs):
    body = struct.pack(">HBBB", 0x1234, 0xc1 | (version & 31) << 1, 0, 0)
    body += b"".join(struct.pack(">HH", i + 1, 0xe000 | (0x100 + i)) for i in range(progs))
    sec = struct.pack(">BH", 0, 0xb000 | (len(body) + 4)) + body
    return sec + struct.pack(">I", crc32_mpeg(sec))


def main():
    out = bytearray()
    for i in range(64):
        sec = bytearray(pat(i, 1 + i % 5))
        if i % 2:
            sec[-1] ^= 0x5a
        payload = bytes([0]) + sec
        out += bytes([0x47, 0x40, 0x00, 0x10 | (i & 15)]) + payload + b"\xff" * (184 - len(payload))
    open(sys.argv[1], "wb").write(out)


if __name__ == "__main__":
    main()
