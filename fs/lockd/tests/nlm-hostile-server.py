#!/usr/bin/env python3
"""A hostile NLM server for the box's lock client, written from the
protocol's public definition (XNFS versions 1 and 3, RFC 1813 version 4),
over UDP, registered with the bed's port mapper. Every TEST is refused
with a holder whose range depends on the file (found by the inode number
at the start of the NFS handle the scripted NFS peer hands out): for
"v1-neg" a negative 32-bit start, "v1-wrap" a 32-bit end below its start,
"v4-big" a start of 2^63, "v4-wrap" a 64-bit end that wraps below its
start, "good" bytes 5-14. Everything else is granted.

  nlm-hostile-server.py EXPORT
"""
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "nfs", "tests"))
from xdrpeer import Unpacker, opaque, u32  # noqa: E402

NLM = 100021
RANGES = {"v1-neg": (0x80000000, 0), "v1-wrap": (100, 0xffffffff), "v4-big": (1 << 63, 0),
          "v4-wrap": (10, (1 << 64) - 5), "good": (5, 10)}


def register(port):
    """PMAP_SET of versions 1, 3 and 4 over UDP; the port mapper may still be starting."""
    reg = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    reg.settimeout(1)
    for vers in (1, 3, 4):
        msg = u32(vers) + u32(0) + u32(2) + u32(100000) + u32(2) + u32(1) + u32(0) * 4
        msg += u32(NLM) + u32(vers) + u32(17) + u32(port)
        for _ in range(60):
            try:
                reg.sendto(msg, ("127.0.0.1", 111))
                reg.recv(100)
                break
            except OSError:
                time.sleep(0.5)


def main():
    export = os.path.realpath(sys.argv[1])
    by_ino = {os.lstat(os.path.join(export, n)).st_ino: r for n, r in RANGES.items()}
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("", 0))
    register(s.getsockname()[1])
    print(f"nlm-hostile: serving on {s.getsockname()[1]}", flush=True)
    while True:
        m, addr = s.recvfrom(9000)
        r = Unpacker(m)
        xid, _, _, prog, vers, proc = (r.u32() for _ in range(6))
        r.u32(), r.opaque(), r.u32(), r.opaque()  # credential, verifier
        reply = u32(xid) + u32(1) + u32(0) + u32(0) + u32(0) + u32(0)
        if proc == 0:
            s.sendto(reply, addr)
            continue
        cookie = r.opaque()
        if proc != 1:  # LOCK, CANCEL, UNLOCK: granted
            s.sendto(reply + opaque(cookie) + u32(0), addr)
            continue
        r.u32()  # exclusive
        r.opaque()  # caller
        fh = r.opaque()
        start, length = by_ino.get(struct.unpack_from(">Q", fh)[0] if len(fh) >= 8 else 0, (0, 0))
        rng = struct.pack(">QQ", start, length) if vers == 4 else u32(start) + u32(length)
        s.sendto(reply + opaque(cookie) + u32(1) + u32(1) + u32(99) + opaque(b"evil") + rng, addr)


if __name__ == "__main__":
    main()
