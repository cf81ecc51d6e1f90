#!/usr/bin/env python3
"""A hostile NLM client for the box's lock manager, written from the
protocol's public definition (XNFS versions 1 and 3, RFC 1813 version 4):
ranges no lock can hold (a version 4 start at or past 2^63, a range that
wraps past 2^64, a negative 32-bit start, a 32-bit end below its start)
are refused in LOCK, TEST, CANCEL and UNLOCK and leave nothing behind, so
that FREE_ALL still frees the client and the lock manager still answers;
the largest ranges a lock can hold are still granted. Ends holding one
lock and tells the box (port 7000), which drops it and unmounts.
Exits non-zero on any failure.
"""
import importlib.util
import os
import socket
import struct
import sys
import time

spec = importlib.util.spec_from_file_location("peer", os.path.join(os.path.dirname(__file__), "nfsd-peer.py"))
peer = importlib.util.module_from_spec(spec)
spec.loader.exec_module(peer)
u32, u64, opaque, check = peer.u32, peer.u64, peer.opaque, peer.check
NLM, NFS = 100021, 100003
FBIG, NOLOCKS = 8, 2
LOCK, TEST, CANCEL, UNLOCK, FREE_ALL = 2, 1, 3, 4, 23


def main():
    for _ in range(120):
        try:
            fh2 = peer.mount1("/mnt/disk/pub")
            break
        except (AssertionError, OSError):
            time.sleep(1)
    else:
        check("the export mounts", False)
        return 1
    c = peer.Rpc()
    acc, body = c.call(NFS, 2, 9, fh2 + opaque(b"ranges") + u32(0o100644) + u32(0xffffffff) * 7)
    fh32 = body[4:36]
    acc, body = c.call(NFS, 3, 3, opaque(peer.mount3("/mnt/disk/pub")) + opaque(b"ranges"))
    fh = body[8:8 + struct.unpack(">I", body[4:8])[0]]
    n = peer.Rpc(peer.getport(NLM, 4), privileged=True)

    def obj(vers, off, length, caller):
        if vers == 4:
            return opaque(caller) + opaque(fh) + opaque(caller + b"-owner") + u32(7) + u64(off) + u64(length)
        return opaque(caller) + opaque(fh32) + opaque(caller + b"-owner") + u32(7) + u32(off) + u32(length)

    def call(vers, proc, off, length, caller=b"hostile", block=0):
        lock = obj(vers, off, length, caller)
        args = {TEST: u32(1) + lock, LOCK: u32(block) + u32(1) + lock + u32(0) + u32(0),
                CANCEL: u32(0) + u32(1) + lock, UNLOCK: lock}[proc]
        acc, body = n.call(NLM, vers, proc, opaque(b"ck") + args)
        return struct.unpack(">I", body[8:12])[0] if acc == 0 and len(body) >= 12 else ("acc", acc)

    def free_all(vers):
        return n.call(NLM, vers, FREE_ALL, opaque(b"hostile") + u32(1))[0] if vers != 1 else 0

    # The box ends its grace period as it starts; wait until it is over.
    for _ in range(30):
        if call(4, LOCK, 0, 1) == 0:
            break
        time.sleep(1)
    call(4, UNLOCK, 0, 1)

    # The server keeps one client per address and version: another
    # version is another client, whose whole-file lock shows what is left.
    def other(vers):
        return 3 if vers == 4 else 4

    def whole_file_free(vers):
        s = call(other(vers), LOCK, 0, 0, b"other")
        call(other(vers), UNLOCK, 0, 0, b"other")
        return s

    bad = [
        (4, 1 << 63, 0, FBIG), (4, (1 << 63) + 5, 10, FBIG), (4, (1 << 64) - 1, 1, FBIG),
        (4, 10, (1 << 64) - 5, FBIG),  # the end wraps below the start
        (3, 0x80000000, 0, NOLOCKS), (1, 0xfffffff0, 4, NOLOCKS), (3, 0x80000000, 0x7fffffff, NOLOCKS),
        (3, 100, 0xffffffff, NOLOCKS),  # a length of -1: the end below the start
    ]
    for vers, off, length, want in bad:
        what = f"v{vers} range {off:#x}+{length:#x}"
        got = {p: call(vers, p, off, length) for p in (LOCK, TEST, CANCEL)}
        # A lock granted here would be one FREE_ALL never frees.
        acc = free_all(vers)
        check(f"{what}: FREE_ALL answered", acc == 0, acc)
        if acc is None:
            break  # the lock manager is gone: the rest would only time out
        s = whole_file_free(vers)
        check(f"{what}: another client locks the whole file", s == 0, s)
        got[UNLOCK] = call(vers, UNLOCK, off, length)
        check(f"{what} refused in LOCK, TEST, CANCEL and UNLOCK", all(s == want for s in got.values()), got)

    # The largest ranges a lock can hold are granted and freed.
    for vers, off, length in [(4, (1 << 63) - 1, 2), (4, 0, (1 << 64) - 1), (3, 0x7fffffff, 2), (3, 0, 0)]:
        what = f"v{vers} range {off:#x}+{length:#x}"
        s = call(vers, LOCK, off, length)
        check(f"{what} granted", s == 0, s)
        s = call(4, TEST, (1 << 63) - 1, 1, b"other") if vers != 4 else call(3, TEST, 0x7fffffff, 0, b"other")
        check(f"{what} holds to the end of the file", s == 1, s)
        acc = free_all(vers)
        s = whole_file_free(vers)
        check(f"{what}: FREE_ALL frees it", acc == 0 and s == 0, (acc, s))
    check("the lock manager still answers", n.call(NLM, 4, 0)[0] == 0)

    # A waiting LOCK sent again while the first waits (a client's poll, or
    # a retransmission) is the same parked request: BLOCKED again, and a
    # CANCEL takes it away.
    s = call(4, LOCK, 200, 100, b"holder2")
    check("a lock for a waiter to wait on", s == 0, s)
    # Another version: another client of the box, whose lock conflicts.
    got = [call(3, LOCK, 200, 100, b"waiter", block=1) for _ in range(2)]
    check("a waiting LOCK sent twice is BLOCKED twice", got == [3, 3], got)
    s = call(3, CANCEL, 200, 100, b"waiter")
    check("the waiting LOCK cancelled", s == 0, s)
    s = call(4, UNLOCK, 200, 100, b"holder2")
    check("the lock waited on released", s == 0 and n.call(NLM, 4, 0)[0] == 0, s)

    # A lock left for the box to drop with unlock_filesystem.
    s = call(4, LOCK, 0, 100, b"holder")
    check("a lock held for the unmount", s == 0, s)
    socket.create_connection((peer.BOX, 7000), timeout=5).close()
    print(f"peer: {peer.failed} failed", flush=True)
    return 1 if peer.failed else 0


if __name__ == "__main__":
    sys.exit(main())
