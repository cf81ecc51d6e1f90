#!/usr/bin/env python3
"""Makes the synthetic zd1201 firmware images the simulator's adapter
accepts: a magic, the kind (S station, A access point), a payload, and the
sum of all bytes before it (32-bit little-endian).
   mkfw-zd1201.py OUT-DIR"""
import os
import sys


def image(kind, payload):
    img = bytearray(b"ZD1201SIMFW") + kind
    img += bytes((i * 7 + 3) & 0xFF for i in range(payload))
    img += (sum(img) & 0xFFFFFFFF).to_bytes(4, "little")
    return bytes(img)


out = sys.argv[1]
os.makedirs(out, exist_ok=True)
with open(os.path.join(out, "zd1201.fw"), "wb") as f:
    f.write(image(b"S", 3000))
with open(os.path.join(out, "zd1201-ap.fw"), "wb") as f:
    f.write(image(b"A", 3000))
