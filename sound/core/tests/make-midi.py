#!/usr/bin/env python3
"""Writes the sequencer test's Standard MIDI File: three tracks of the same
notes, each with a port prefix (the player sends it to its n-th port), 96 ticks a quarter, a
note every quarter at 500000 us a quarter, then twice as fast from tick
384 (a tempo change in the first track), so notes 60-66 fall at 0, 500,
1000, 1500, 2000, 2250 and 2500 ms.
usage: make-midi.py OUT.mid
"""
import struct
import sys


def vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


def tempo(us):
    return b"\xff\x51\x03" + us.to_bytes(3, "big")


def track(port, with_tempo):
    # The port prefix sends the track to the player's port of that number.
    events = [(0, b"\xff\x21\x01" + bytes([port]))]  # (absolute tick, bytes)
    if with_tempo:
        events.append((0, tempo(500000)))
    for i, note in enumerate(range(60, 67)):
        tick = 96 * i
        if tick == 384 and with_tempo:
            events.append((tick, tempo(250000)))
        events.append((tick, bytes([0x90, note, 100])))
        events.append((tick + 48, bytes([0x80, note, 0])))
    events.sort(key=lambda e: e[0])
    data, last = b"", 0
    for tick, ev in events:
        data += vlq(tick - last) + ev
        last = tick
    data += vlq(0) + b"\xff\x2f\x00"
    return b"MTrk" + struct.pack(">I", len(data)) + data


with open(sys.argv[1], "wb") as f:
    f.write(b"MThd" + struct.pack(">IHHH", 6, 1, 3, 96))
    for n in range(3):
        f.write(track(n, n == 0))
