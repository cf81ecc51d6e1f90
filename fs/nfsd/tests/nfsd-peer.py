#!/usr/bin/env python3
"""The host's scripted NFS client for the box's server, written from the
protocols' public definitions (RFC 5531, 1094, 1813): version 2 reads and
writes, the reply cache (a REMOVE and an exclusive CREATE sent twice),
stale handles, squashing, a read-only export, the port check, export
boundaries, and a sample of malformed calls from an unprivileged and a
privileged port, after which the server must still answer. Exits non-zero
on any failure.

  nfsd-peer.py [--hostile N] [--bench]    (N also from NFSD_HOSTILE_CALLS, default 1000)
"""
import os
import random
import socket
import struct
import sys
import time

BOX = os.environ.get("NETBED_BOX", "192.0.2.2")
NFS, MOUNT = 100003, 100005
failed = 0


def check(name, ok, detail=""):
    global failed
    if ok:
        print(f"peer: ok {name}", flush=True)
    else:
        failed += 1
        print(f"peer: FAILED {name} {detail}", flush=True)


def u32(v):
    return struct.pack(">I", v & 0xffffffff)


def u64(v):
    return struct.pack(">Q", v)


def opaque(b):
    return u32(len(b)) + b + b"\0" * (-len(b) % 4)


def auth_unix(uid=0, gid=0, gids=()):
    body = u32(1) + opaque(b"host") + u32(uid) + u32(gid) + u32(len(gids)) + b"".join(u32(g) for g in gids)
    return u32(1) + opaque(body)


class Rpc:
    """One UDP socket, optionally from a privileged port."""

    def __init__(self, port=None, privileged=False):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        if privileged:
            for p in range(600, 1000):
                try:
                    self.s.bind(("", p))
                    break
                except OSError:
                    continue
        self.s.settimeout(2)
        self.port = port or 2049
        self.xid = random.randrange(1 << 30)

    def raw(self, msg, wait=True):
        self.s.sendto(msg, (BOX, self.port))
        if not wait:
            return None
        try:
            return self.s.recv(70000)
        except socket.timeout:
            return None

    def call(self, prog, vers, proc, args=b"", cred=None, xid=None, timeout=2):
        if xid is None:
            self.xid += 1
            xid = self.xid
        msg = u32(xid) + u32(0) + u32(2) + u32(prog) + u32(vers) + u32(proc)
        msg += (cred or auth_unix()) + u32(0) + u32(0) + args
        self.s.settimeout(timeout)
        for _ in range(3):
            self.s.sendto(msg, (BOX, self.port))
            try:
                while True:
                    r = self.s.recv(70000)
                    if struct.unpack(">I", r[:4])[0] == xid:
                        break
            except socket.timeout:
                continue
            # xid, REPLY, MSG_ACCEPTED, verifier, accept status
            acc = struct.unpack(">I", r[20:24])[0] if len(r) >= 24 else None
            return acc, r[24:]
        return None, b""


def st(body):
    return struct.unpack(">I", body[:4])[0] if len(body) >= 4 else None


def mount3(path):
    r = Rpc(20048)
    acc, body = r.call(MOUNT, 3, 1, opaque(path.encode()))
    assert acc == 0 and st(body) == 0, (path, acc, body[:8])
    n = struct.unpack(">I", body[4:8])[0]
    return body[8:8 + n]


def mount1(path):
    r = Rpc(20048)
    acc, body = r.call(MOUNT, 1, 1, opaque(path.encode()))
    assert acc == 0 and st(body) == 0, (path, acc)
    return body[4:36]


def lookup3(c, dfh, name, cred=None):
    acc, body = c.call(NFS, 3, 3, opaque(dfh) + opaque(name), cred)
    if acc != 0 or st(body) != 0:
        return None, st(body)
    n = struct.unpack(">I", body[4:8])[0]
    return body[8:8 + n], 0


def create3(c, dfh, name, mode=0o644, cred=None, how=0, verf=b"", xid=None):
    args = opaque(dfh) + opaque(name) + u32(how)
    args += verf if how == 2 else u32(1) + u32(mode) + u32(0) * 5
    acc, body = c.call(NFS, 3, 8, args, cred, xid=xid)
    if acc != 0:
        return None, ("acc", acc)
    if st(body) != 0:
        return None, st(body)
    n = struct.unpack(">I", body[8:12])[0]
    return body[12:12 + n], 0


def write3(c, fh, off, data, cred=None):
    acc, body = c.call(NFS, 3, 7, opaque(fh) + u64(off) + u32(len(data)) + u32(2) + opaque(data), cred)
    return st(body) if acc == 0 else ("acc", acc)


def read3(c, fh, off, count):
    acc, body = c.call(NFS, 3, 6, opaque(fh) + u64(off) + u32(count))
    if acc != 0 or st(body) != 0:
        return None
    p = 4 + (4 + 84 if struct.unpack(">I", body[4:8])[0] else 4)
    cnt = struct.unpack(">I", body[p:p + 4])[0]
    return body[p + 12:p + 12 + cnt]


def getattr3(c, fh):
    acc, body = c.call(NFS, 3, 1, opaque(fh))
    return (st(body), body[4:]) if acc == 0 else (("acc", acc), b"")


def functional():
    c = Rpc()
    pub = mount3("/mnt/disk/pub")
    check("root handle of the export has file-id type 0", pub[0] == 1 and pub[3] == 0, pub.hex())
    s, attrs = getattr3(c, pub)
    check("GETATTR of the export root", s == 0 and struct.unpack(">I", attrs[:4])[0] == 2)
    # ".." of the export root is the root itself.
    up, s = lookup3(c, pub, b"..")
    check("LOOKUP .. at the export root stays in it", up == pub, f"{s} {up and up.hex()}")
    for bad in (b"a/b", b"x\0y", b"n" * 256):
        acc, _ = c.call(NFS, 3, 3, opaque(pub) + opaque(bad))
        check(f"LOOKUP of a bad name {bad[:8]!r} is garbage", acc == 4, acc)
    hello, s = lookup3(c, pub, b"hello.txt")
    check("v3 READ of a box file", read3(c, hello, 0, 100) == b"hello from the box\n")
    # The export's device fsid in the older form (type 2: major and minor
    # apart): accepted, and the handles made from it are of the encoded-
    # device form (type 3), never of the older one.
    t2 = None
    if pub[2] == 0:
        w = struct.unpack(">I", pub[4:8])[0]
        t2 = bytes([1, 0, 2, pub[3]]) + struct.pack(">II", w >> 16, w & 0xFFFF) + pub[8:]
    elif pub[2] == 3:
        e = struct.unpack("<I", pub[4:8])[0]
        t2 = bytes([1, 0, 2, pub[3]]) + struct.pack(">II", (e >> 8) & 0xFFF, (e & 0xFF) | ((e >> 12) & 0xFFF00)) + pub[8:]
    s, _ = getattr3(c, t2) if t2 else (None, b"")
    h2, s2 = lookup3(c, t2, b"hello.txt") if t2 else (None, None)
    check("a handle with the older device fsid is accepted and begets encoded-device handles",
          s == 0 and s2 == 0 and h2[2] == 3 and read3(c, h2, 0, 100) == b"hello from the box\n",
          (pub.hex(), s, s2, h2 and h2.hex()))
    # Version 2 against the same export.
    fh2 = mount1("/mnt/disk/pub")
    acc, body = c.call(NFS, 2, 4, fh2 + opaque(b"hello.txt"))
    check("v2 LOOKUP", acc == 0 and st(body) == 0, (acc, st(body)))
    h2 = body[4:36]
    acc, body = c.call(NFS, 2, 6, h2 + u32(0) + u32(100) + u32(0))
    n = struct.unpack(">I", body[72:76])[0] if len(body) >= 76 else -1
    check("v2 READ", acc == 0 and st(body) == 0 and body[76:76 + n] == b"hello from the box\n", body[:8].hex())
    acc, body = c.call(NFS, 2, 9, fh2 + opaque(b"v2.txt") + u32(0o100644) + u32(0xffffffff) * 7)
    check("v2 CREATE", acc == 0 and st(body) == 0, (acc, st(body)))
    v2 = body[4:36]
    data = bytes(range(256)) * 20
    acc, body = c.call(NFS, 2, 8, v2 + u32(0) + u32(0) + u32(0) + opaque(data))
    check("v2 WRITE", acc == 0 and st(body) == 0, (acc, st(body)))
    check("v2 written data reads back through v3", read3(c, lookup3(c, pub, b"v2.txt")[0], 0, 8192) == data)
    acc, body = c.call(NFS, 2, 8, v2 + u32(0) + u32(0) + u32(0) + opaque(b"z" * 8193))
    check("v2 WRITE over 8192 bytes is garbage", acc == 4, acc)
    acc, body = c.call(NFS, 2, 16, fh2 + u32(0) + u32(4096))
    check("v2 READDIR", acc == 0 and st(body) == 0 and b"hello.txt" in body and b"v2.txt" in body)
    acc, body = c.call(NFS, 2, 3, b"")
    check("v2 ROOT is unavailable", acc == 3, acc)

    # Reply cache: a REMOVE and an exclusive CREATE sent twice with one XID.
    create3(c, pub, b"gone.txt")
    xid = 0x5eed0001
    args = opaque(pub) + opaque(b"gone.txt")
    a1, b1 = c.call(NFS, 3, 12, args, xid=xid)
    time.sleep(0.5)
    a2, b2 = c.call(NFS, 3, 12, args, xid=xid)
    check("retransmitted REMOVE gets the first reply", a1 == 0 and st(b1) == 0 and b2 == b1, (st(b1), st(b2)))
    a3, b3 = c.call(NFS, 3, 12, args)
    check("a new REMOVE of it finds nothing", st(b3) == 2, st(b3))
    verf = b"\x01\x02\x03\x04\x05\x06\x07\x08"
    f1, s1 = create3(c, pub, b"excl.txt", how=2, verf=verf, xid=0x5eed0002)
    time.sleep(0.5)
    f2, s2 = create3(c, pub, b"excl.txt", how=2, verf=verf, xid=0x5eed0002)
    check("retransmitted exclusive CREATE succeeds again", s1 == 0 and s2 == 0 and f1 == f2, (s1, s2))
    f3, s3 = create3(c, pub, b"excl.txt", how=2, verf=b"\x09" * 8)
    check("exclusive CREATE with another verifier: exist", s3 == 17, s3)
    f4, s4 = create3(c, pub, b"excl.txt", how=1)
    check("guarded CREATE of an existing name: exist", s4 == 17, s4)

    # Stale handles: a removed file, and handles of every length.
    tmp, _ = create3(c, pub, b"stale.txt")
    c.call(NFS, 3, 12, opaque(pub) + opaque(b"stale.txt"))
    s, _ = getattr3(c, tmp)
    check("GETATTR of a removed file: stale", s == 70, s)
    bad = set()
    for n in range(0, 65):
        s, _ = getattr3(c, bytes([1, 0, 0, 1]) + bytes(n))
        bad.add(s)
    # Up to 64 bytes the handle is read and refused; past that the call is garbage.
    check("handles of every length are refused, not crashed", bad <= {70, 10001, ("acc", 4)} and ("acc", 4) in bad, bad)
    s, _ = getattr3(c, b"\x01\x00\x07\x00" + pub[4:])
    check("a handle of another fsid type: stale or bad", s in (70, 10001), s)
    # Squashing and the read-only export.
    sq = mount3("/mnt/disk/squash")
    pc = Rpc(privileged=True)
    # The subtree-checked export's fsid with the file id of the disk's root.
    above = bytes([1, 0, sq[2], 1]) + sq[4:4 + len(sq) - 4] + struct.pack("<II", 2, 0)
    s, _ = getattr3(pc, above)
    check("a crafted handle of the directory above the export is refused", s not in (0, None), s)
    other = bytes([1, 0, 1, 1]) + struct.pack("<I", 7) + struct.pack("<II", 12, 0)
    s, _ = getattr3(pc, other)
    check("a crafted handle of another file system's inode is refused", s not in (0, None), s)
    fh, s = create3(pc, sq, b"root-made")
    check("root creates in a root_squash export", s == 0, s)
    s, attrs = getattr3(pc, fh)
    check("root_squash maps root to 65534", s == 0 and struct.unpack(">II", attrs[12:20]) == (65534, 65534), attrs[12:20].hex())
    fh, s = create3(c, sq, b"from-high-port")
    check("a port above 1023 to an export without insecure: perm", s == 1, s)
    al = mount3("/mnt/disk/all")
    fh, s = create3(c, al, b"any-made", cred=auth_unix(4321, 4321, (4321,)))
    check("all_squash creates", s == 0, s)
    ro = mount3("/mnt/disk/ro")
    fh, s = create3(c, ro, b"nope")
    check("CREATE in a read-only export: rofs", s == 30, s)
    tmpfs = mount3("/tmp/export")
    check("the tmpfs export's handle carries its fsid number", tmpfs[2] == 1 and struct.unpack("<I", tmpfs[4:8])[0] == 7, tmpfs.hex())
    fh, s = create3(c, tmpfs, b"host.txt")
    check("CREATE and WRITE on tmpfs", s == 0 and write3(c, fh, 0, b"written on tmpfs\n") == 0)

    # A full file system: no space, and what was written before stays.
    small = mount3("/tmp/small")
    keep, _ = create3(c, small, b"keep.bin")
    first = os.urandom(32768)
    write3(c, keep, 0, first)
    fill, _ = create3(c, small, b"fill.bin")
    statuses = [write3(c, fill, 32768 * i, os.urandom(32768)) for i in range(16)]
    check("writes past a full file system get no space", 28 in statuses, statuses)
    check("a file written before the file system filled reads back", read3(c, keep, 0, 32768) == first)
    acc, body = c.call(NFS, 3, 21, opaque(keep) + u64(1 << 63) + u32(0))
    check("COMMIT at offset 2^63: inval without attributes", st(body) == 22 and body[4:8] == b"\0\0\0\0" and body[8:12] == b"\0\0\0\0", body[:12].hex())
    acc, body = c.call(NFS, 3, 11, opaque(pub) + opaque(b"dev") + u32(4) + u32(0) * 6 + u32(4096) + u32(0))
    check("MKNOD of a major of 4096: inval", st(body) == 22, st(body))
    fat = mount3("/mnt/fat")
    acc, body = c.call(NFS, 3, 19, opaque(fat))
    props = struct.unpack(">I", body[-4:])[0] if acc == 0 and st(body) == 0 else None
    check("FSINFO of FAT: no links", props == 0x18, props)

    # A box process holds bytes 0-99 of this file under mandatory locking:
    # a size change across them is refused for now (JUKEBOX), also when it
    # spans more than 4 GiB, and the size stays.
    mand = mount3("/tmp/mand")
    held, s = lookup3(c, mand, b"f")
    for size in (0, 5 << 30):
        sattr = u32(0) * 3 + u32(1) + u64(size) + u32(0) * 2
        acc, body = c.call(NFS, 3, 2, opaque(held) + sattr + u32(0))
        check(f"SETATTR to size {size} across a box's mandatory lock: jukebox", acc == 0 and st(body) == 10008,
              (acc, st(body)))
    s, attrs = getattr3(c, held)
    size = struct.unpack(">Q", attrs[20:28])[0] if s == 0 else None
    check("the locked file keeps its size", size == 2, size)
    # The server would not hold other clients' I/O back: it refuses it.
    acc, body = c.call(NFS, 3, 6, opaque(held) + u64(0) + u32(2))
    check("READ of a file under mandatory locking: perm", acc == 0 and st(body) == 1, (acc, st(body)))

    nlm_tests(c, pub)

    # The export table reloaded: handles given out stay good.
    socket.create_connection((BOX, 7001), timeout=5).close()
    time.sleep(3)
    s, _ = getattr3(c, hello)
    check("a handle stays good across an export reload", s == 0, s)
    socket.create_connection((BOX, 7004), timeout=5).close()
    time.sleep(3)
    s, _ = getattr3(c, hello)
    check("a handle stays good across a server restart", s == 0, s)
    return c, pub


NLM = 100021


def getport(prog, vers, prot=17, host=None):
    r = Rpc(111)
    if host:
        r.s.close()
        r.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        r.s.settimeout(2)
    acc, body = r.call(100000, 2, 3, u32(prog) + u32(vers) + u32(prot) + u32(0))
    return st(body) if acc == 0 else 0


def nlm_lock_obj(fh, owner, svid, off, length, caller=b"host"):
    return opaque(caller) + opaque(fh) + opaque(owner) + u32(svid) + u64(off) + u64(length)


class Callbacks:
    """The client's NLM service, registered with the host's rpcbind, that
    the server's GRANTED_MSG calls reach."""

    def __init__(self):
        import threading
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.bind(("", 0))
        self.port = self.s.getsockname()[1]
        self.granted = []
        reg = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        reg.bind(("127.0.0.1", 0))
        reg.settimeout(2)
        for vers in (4,):
            msg = u32(7) + u32(0) + u32(2) + u32(100000) + u32(2) + u32(1) + auth_unix() + u32(0) + u32(0)
            msg += u32(NLM) + u32(vers) + u32(17) + u32(self.port)
            reg.sendto(msg, ("127.0.0.1", 111))
            try:
                reg.recv(100)
            except socket.timeout:
                pass
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            m, addr = self.s.recvfrom(9000)
            xid, _, _, prog, vers, proc = struct.unpack(">6I", m[:24])
            off = 24
            for _ in range(2):
                off += 8 + ((struct.unpack(">I", m[off + 4:off + 8])[0] + 3) & ~3)
            args = m[off:]
            self.s.sendto(u32(xid) + u32(1) + u32(0) + u32(0) + u32(0) + u32(0), addr)
            if proc == 10:  # GRANTED_MSG: cookie, exclusive, lock
                n = struct.unpack(">I", args[:4])[0]
                cookie = args[4:4 + n]
                self.granted.append((cookie, args))


def nlm_tests(c, pub):
    port = getport(NLM, 4)
    check("the lock manager is registered", port > 0, port)
    if not port:
        return
    cb = Callbacks()
    fh, _ = create3(c, pub, b"lockme")
    n = Rpc(port, privileged=True)

    def lock(owner, svid, off, length, block=0, reclaim=0, excl=1, cookie=b"c1"):
        acc, body = n.call(NLM, 4, 2, opaque(cookie) + u32(block) + u32(excl) + nlm_lock_obj(fh, owner, svid, off, length) + u32(reclaim) + u32(0))
        return struct.unpack(">I", body[-4:])[0] if acc == 0 else ("acc", acc)

    def test(owner, svid, off, length):
        acc, body = n.call(NLM, 4, 1, opaque(b"t") + u32(1) + nlm_lock_obj(fh, owner, svid, off, length))
        return body if acc == 0 else None

    def unlock(owner, svid, off, length):
        acc, body = n.call(NLM, 4, 4, opaque(b"u") + nlm_lock_obj(fh, owner, svid, off, length))
        return struct.unpack(">I", body[-4:])[0] if acc == 0 else ("acc", acc)

    check("a new lock in the grace period: denied (grace)", lock(b"A", 1, 0, 100) == 4)
    check("a reclaim in the grace period: granted", lock(b"A", 1, 0, 100, reclaim=1) == 0)
    socket.create_connection((BOX, 7005), timeout=5).close()
    time.sleep(1)
    check("a reclaim after the grace period: denied (grace)", lock(b"A", 1, 200, 10, reclaim=1) == 4)
    check("another owner's overlapping lock: denied", lock(b"B", 2, 50, 100) == 1)
    check("another owner's lock on other bytes: granted", lock(b"B", 2, 100, 50) == 0)
    body = test(b"B", 2, 10, 10)
    ok = body is not None and struct.unpack(">I", body[8:12])[0] == 1 and struct.unpack(">I", body[16:20])[0] == 1
    check("TEST names the holder's svid", ok, body and body.hex())
    # An owner handle longer than the call's own buffer goes back whole.
    long_owner = bytes(range(200))
    check("a blocking lock on held bytes: blocked", lock(long_owner, 2, 0, 10, block=1, cookie=b"blk") == 3)
    check("the holder unlocks", unlock(b"A", 1, 0, 100) == 0)
    for _ in range(50):
        if cb.granted:
            break
        time.sleep(0.1)
    check("the blocked lock is granted by callback", len(cb.granted) == 1, cb.granted)
    if cb.granted:
        cookie, args = cb.granted[0]
        def skip_opaque(off):
            return off + 4 + ((struct.unpack_from(">I", args, off)[0] + 3) & ~3)
        off = skip_opaque(0) + 4  # cookie, exclusive
        off = skip_opaque(skip_opaque(off))  # caller, handle
        n_oh = struct.unpack_from(">I", args, off)[0]
        oh = args[off + 4:off + 4 + n_oh]
        svid, start, length = struct.unpack_from(">IQQ", args, skip_opaque(off))
        got = (oh, svid, start, length)
        check("the callback carries the owner handle, svid and range asked for", got == (long_owner, 2, 0, 10), got)
        # Granted but not yet confirmed: the request no longer waits, so a
        # CANCEL of it is refused (and ends the callbacks); one of a request
        # that never waited is granted.
        def cancel(owner, svid, off, length):
            acc, body = n.call(NLM, 4, 3, opaque(b"x") + u32(1) + u32(1) + nlm_lock_obj(fh, owner, svid, off, length))
            return struct.unpack(">I", body[-4:])[0] if acc == 0 else ("acc", acc)
        check("CANCEL of a granted request: denied; of none: granted", (cancel(long_owner, 2, 0, 10), cancel(b"B", 2, 60, 5)) == (1, 0))
        n.call(NLM, 4, 15, opaque(cookie) + u32(0))
    check("the granted lock holds against the first owner", lock(b"A", 1, 5, 1) == 1)
    check("the second owner unlocks", unlock(b"B", 2, 0, 150) == 0)
    check("the first owner locks again", lock(b"A", 1, 0, 0) == 0)
    check("a version 4 lock on a directory handle fails", n.call(NLM, 4, 2, opaque(b"d") + u32(0) + u32(1) + nlm_lock_obj(pub, b"A", 1, 0, 1) + u32(0) + u32(0))[1][-4:] == u32(9))
    check("a lock with a stale handle: stale", n.call(NLM, 4, 2, opaque(b"s") + u32(0) + u32(1) + nlm_lock_obj(bytes([1, 0, 0, 0]) + bytes(8), b"A", 1, 0, 1) + u32(0) + u32(0))[1][-4:] == u32(7))
    acc, _ = n.call(NLM, 4, 2, opaque(b"x" * 33) + u32(0))
    check("a cookie over 32 bytes is garbage", acc == 4, acc)
    # What a client can make the server keep is bounded: blocked requests
    # (one per svid waiting on the whole-file lock above) and shares (one
    # per owner handle) past 1024 are refused as if memory had run out.
    def share(owner, deny=0, access=1):
        acc, body = n.call(NLM, 4, 20, opaque(b"sh") + opaque(b"host") + opaque(fh) + opaque(owner) + u32(deny) + u32(access) + u32(0))
        return struct.unpack(">I", body[-8:-4])[0] if acc == 0 else ("acc", acc)
    got = [lock(b"W", 100 + k, 0, 1, block=1, cookie=b"w%d" % k) for k in range(1030)]
    check("1024 blocked requests kept, the rest refused", (got.count(3), got.count(2)) == (1024, 6), (got.count(3), got.count(2)))
    got = [share(b"s%d" % k) for k in range(1030)]
    check("1024 shares kept, the rest refused", (got.count(0), got.count(2)) == (1024, 6), (got.count(0), got.count(2)))
    acc, body = n.call(NLM, 4, 23, opaque(b"host") + u32(5))
    check("FREE_ALL drops the client's locks", acc == 0 and lock(b"C", 3, 0, 0) == 0, acc)
    check("FREE_ALL drops the client's blocks and shares", (lock(b"W", 99, 0, 1, block=1), share(b"s")) == (3, 0))
    unlock(b"W", 99, 0, 1)  # cancels the blocked request; C keeps its lock for the reboot below
    def unshare(owner):
        acc, body = n.call(NLM, 4, 21, opaque(b"sh") + opaque(b"host") + opaque(fh) + opaque(owner) + u32(0) + u32(0) + u32(0))
        return struct.unpack(">I", body[-8:-4])[0] if acc == 0 else ("acc", acc)
    unshare(b"s")
    # Reading while denying writes keeps another owner from writing; the
    # same owner's SHARE replaces its modes; an UNSHARE of nothing is granted.
    got = (share(b"r", deny=2, access=1), share(b"w", deny=0, access=2), share(b"r", deny=0, access=1),
           share(b"w", deny=0, access=2), unshare(b"none"))
    check("shares: deny-write refuses a writer, replaced modes let it in", got == (0, 1, 0, 0, 0), got)
    unshare(b"r"), unshare(b"w")
    # The status monitor reports this client rebooted: its locks go.
    socket.create_connection((BOX, 7006), timeout=5).close()
    time.sleep(2)
    check("a reported reboot drops the client's locks", lock(b"D", 4, 0, 0) == 0)
    # A client gone for good sends no notice: the administrator drops its
    # locks by its address (the lock manager keeps a host holding locks).
    check("the vanished owner's lock holds", lock(b"E", 5, 0, 10) == 1)
    socket.create_connection((BOX, 7007), timeout=5).close()
    time.sleep(1)
    check("unlock_ip drops the client's locks", lock(b"E", 5, 0, 10) == 0)
    unlock(b"E", 5, 0, 10)
    acc, body = n.call(NLM, 4, 16, opaque(b"host") + u32(9) + bytes(16))
    check("a reboot notice from a host port is refused", acc == 5, acc)
    # NLM garbage from both kinds of port.
    rng = random.Random(5)
    for i in range(300):
        sock = n if i % 2 else Rpc(port)
        proc = rng.randrange(0, 24)
        args = b"".join(rng.choice([opaque(os.urandom(rng.randrange(0, 40))), u32(rng.randrange(1 << 32)), opaque(fh), u64(rng.randrange(1 << 64))]) for _ in range(rng.randrange(0, 10)))
        sock.xid += 1
        sock.raw(u32(sock.xid) + u32(0) + u32(2) + u32(NLM) + u32(rng.choice((1, 3, 4))) + u32(proc) + auth_unix() + u32(0) + u32(0) + args, wait=False)
    time.sleep(1)
    check("the lock manager still answers after malformed calls", n.call(NLM, 4, 0)[0] == 0)


def hostile(c, pub, rounds):
    rng = random.Random(97)
    procs3 = list(range(0, 22))
    hello, _ = lookup3(c, pub, b"hello.txt")
    fhs = [pub, hello, b"", b"\x01" * 64, bytes([1, 0, 0, 0]) + bytes(8)]
    names = [b"..", b".", b"/", b"../secret", b"a/../../secret", b"x" * 255, b"", b"\xff\xfe", b"keep.txt"]
    for i in range(rounds):
        priv = i % 2
        sock = c if not priv else hostile.priv
        vers = rng.choice((2, 3, 3, 3))
        proc = rng.choice(procs3 if vers == 3 else list(range(0, 18)))
        fh = rng.choice(fhs)
        parts = [opaque(fh) if vers == 3 else (fh + bytes(32))[:32], opaque(rng.choice(names)),
                 u32(rng.choice((0, 1, 2, 3, 0xffffffff, 0x7fffffff))), u64(rng.choice((0, 1 << 63, (1 << 64) - 1))),
                 u32(rng.randrange(1 << 32)), opaque(os.urandom(rng.randrange(0, 64)))]
        args = b"".join(rng.choice(parts) for _ in range(rng.randrange(0, 8)))
        if rng.random() < 0.3:
            args = args[:rng.randrange(0, len(args) + 1)]
        if rng.random() < 0.1:
            args += u32(0xfffffff0)  # an absurd count or length
        sock.xid += 1
        msg = u32(sock.xid) + u32(0) + u32(2) + u32(NFS) + u32(vers) + u32(proc) + auth_unix(rng.choice((0, 1000))) + u32(0) + u32(0) + args
        sock.raw(msg, wait=False)
        if i % 64 == 0:
            time.sleep(0.05)
    time.sleep(1)
    s, _ = getattr3(c, pub)
    check(f"the server still answers after {rounds} malformed calls", s == 0, s)
    up, _ = lookup3(c, pub, b"..")
    acc, body = c.call(NFS, 3, 3, opaque(up or b"") + opaque(b"secret"))
    check("no name escapes the export", up == pub and st(body) == 2, (up == pub, st(body)))


def phase(name, fn):
    import threading
    s = socket.create_connection((BOX, 7002), timeout=30)
    s.sendall(name.encode())
    s.close()
    time.sleep(0.5)
    threads = [threading.Thread(target=fn, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    socket.create_connection((BOX, 7003), timeout=30).close()
    time.sleep(0.5)


def bench(seconds):
    """Four clients at once, each a call at a time, for each phase."""
    for _ in range(120):
        try:
            pub = mount3("/mnt/disk/pub")
            break
        except (AssertionError, OSError):
            time.sleep(1)
    c = Rpc()
    small, _ = lookup3(c, pub, b"4k.bin")
    rng = random.Random(1)

    def until(fn):
        def run(k):
            cc = Rpc()
            end = time.time() + seconds
            i = 0
            while time.time() < end:
                fn(cc, k, i)
                i += 1
        return run

    phase("GETATTR", until(lambda cc, k, i: getattr3(cc, pub)))
    phase("4 KiB READ", until(lambda cc, k, i: read3(cc, small, 4096 * rng.randrange(256), 4096)))
    files = [create3(c, pub, f"w{k}.bin".encode())[0] for k in range(4)]
    blk = os.urandom(4096)
    phase("4 KiB WRITE", until(lambda cc, k, i: cc.call(NFS, 3, 7, opaque(files[k]) + u64(4096 * (i % 256)) + u32(4096) + u32(0) + opaque(blk))))
    big = [create3(c, pub, f"seq{k}.bin".encode())[0] for k in range(4)]
    chunk = os.urandom(32768)

    def seqwrite(k):
        cc = Rpc()
        for i in range(64):
            cc.call(NFS, 3, 7, opaque(big[k]) + u64(32768 * i) + u32(32768) + u32(0) + opaque(chunk))
        cc.call(NFS, 3, 21, opaque(big[k]) + u64(0) + u32(0))

    phase("sequential 32 KiB WRITE", seqwrite)
    def seqread(k):
        cc = Rpc()
        for i in range(64):
            read3(cc, big[k], 32768 * i, 32768)

    phase("sequential 32 KiB READ", seqread)
    s = socket.create_connection((BOX, 7002), timeout=30)
    s.sendall(b"end")
    s.close()
    return 0


def main():
    if "--bench" in sys.argv:
        return bench(float(os.environ.get("NFSD_BENCH_SECONDS", "5")))
    # make check sends a sample; make fuzz-nfsd the full run.
    rounds = int(os.environ.get("NFSD_HOSTILE_CALLS", "1000"))
    if "--hostile" in sys.argv:
        rounds = int(sys.argv[sys.argv.index("--hostile") + 1])
    c, pub = functional()
    hostile.priv = Rpc(privileged=True)
    hostile(c, pub, rounds)
    print(f"peer: {failed} failed", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
