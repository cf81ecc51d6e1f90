#!/usr/bin/env python3
"""Writes the simulated Wi-Fi adapter's firmware image: "MWXF", the payload
length, a payload of deterministic bytes and the payload's CRC-32."""
import struct
import sys
import zlib

size = int(sys.argv[2]) if len(sys.argv) > 2 else 40000
payload = bytes((i * 131 + (i >> 8)) & 0xFF for i in range(size))
with open(sys.argv[1], "wb") as f:
    f.write(b"MWXF" + struct.pack("<I", len(payload)) + payload + struct.pack("<I", zlib.crc32(payload)))
