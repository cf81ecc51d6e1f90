#!/usr/bin/env python3
"""The host's side of the RPC server test: an ONC RPC version 2 client
written from the protocol's public definition (RFC 5531), calling the box's
test service (program 0x20000123, versions 2 and 3) over UDP and TCP.

It checks replies of every shape (success, program, version and procedure
errors, garbage arguments, RPC version and authentication errors), AUTH_UNIX
credentials at and past their limits, the caller's domain and groups as the
box's daemon answered them, one-way procedures, TCP record marking with
fragments of every size, and then throws malformed calls and absurd record
markers at the server, which must keep answering. Exits non-zero on any
failure; tells the box it is done with a connection to port 7000.
"""
import os
import random
import socket
import struct
import subprocess
import sys
import threading
import time

BOX = os.environ.get("NETBED_BOX", "192.0.2.2")
TAP = os.environ.get("NETBED_TAP", "tap0")
PORT = 7777
PROG = 0x20000123
OTHER = "192.0.2.3"  # a second host address the box's daemon gives no domain
SLOW = "192.0.2.4"  # one whose domain the daemon answers only after 8 s
BOX2 = "192.0.2.9"  # the box's second address

checks = 0
failed = 0


def check(name, ok, detail=""):
    global checks, failed
    checks += 1
    if not ok:
        failed += 1
        print(f"FAIL {name}: {detail}", flush=True)


def opaque(b):
    return struct.pack(">I", len(b)) + b + b"\0" * (-len(b) % 4)


def auth_unix(uid=1000, gid=1000, gids=(), machine=b"host", stamp=1, name_len=None):
    body = struct.pack(">I", stamp)
    if name_len is None:
        body += opaque(machine)
    else:
        body += struct.pack(">I", name_len) + machine + b"\0" * (-len(machine) % 4)
    body += struct.pack(">III", uid, gid, len(gids)) + b"".join(struct.pack(">I", g) for g in gids)
    return 1, body


def call(xid, proc, args=b"", prog=PROG, vers=2, cred=(0, b""), verf=(0, b""), rpcvers=2, direction=0):
    return (struct.pack(">IIIIII", xid, direction, rpcvers, prog, vers, proc)
            + struct.pack(">I", cred[0]) + opaque(cred[1])
            + struct.pack(">I", verf[0]) + opaque(verf[1]) + args)


class Reply:
    def __init__(self, data):
        self.raw = data
        w = lambda i: struct.unpack_from(">I", data, 4 * i)[0]
        self.xid, self.mtype, self.stat = w(0), w(1), w(2)
        self.words = [w(i) for i in range(len(data) // 4)]
        self.accept = self.reject = self.verf = None
        if self.stat == 0:  # accepted: verifier, then accept status
            vlen = w(4)
            at = 5 + (vlen + 3) // 4
            self.verf = (w(3), vlen)
            self.accept = w(at)
            self.body = data[4 * (at + 1):]
        else:
            self.reject = w(3)
            self.body = data[16:]

    def __repr__(self):
        return f"reply({self.words[:12]})"


def udp_call(msg, src=None, timeout=3.0, tries=3):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    if src:
        s.bind((src, 0))
    s.settimeout(timeout)
    try:
        for _ in range(tries):
            s.sendto(msg, (BOX, PORT))
            try:
                data, _ = s.recvfrom(65536)
                return Reply(data)
            except socket.timeout:
                continue
        return None
    finally:
        s.close()


def tcp_connect(src=None):
    s = socket.create_connection((BOX, PORT), timeout=10, source_address=(src, 0) if src else None)
    s.settimeout(10)
    return s


def recv_exact(s, n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            raise EOFError
        b += c
    return b


def tcp_recv_record(s):
    out = b""
    while True:
        (m,) = struct.unpack(">I", recv_exact(s, 4))
        out += recv_exact(s, m & 0x7FFFFFFF)
        if m & 0x80000000:
            return Reply(out)


def tcp_send(s, msg, frags=None):
    """Sends one record, split into fragments of the given sizes."""
    frags = frags or [len(msg)]
    at = 0
    for i, n in enumerate(frags):
        piece = msg[at:at + n]
        at += n
        last = 0x80000000 if i == len(frags) - 1 else 0
        s.sendall(struct.pack(">I", last | len(piece)) + piece)


def tcp_call(msg, s=None, frags=None):
    own = s is None
    s = s or tcp_connect()
    try:
        tcp_send(s, msg, frags)
        return tcp_recv_record(s)
    finally:
        if own:
            s.close()


def closed_soon(s, seconds=10):
    s.settimeout(seconds)
    try:
        while True:
            if not s.recv(4096):
                return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False


def wait_for_service():
    deadline = time.time() + 240
    while time.time() < deadline:
        r = udp_call(call(1, 0), timeout=1.0, tries=1)
        if r:
            return True
    return False


def transports():
    return (("udp", udp_call), ("tcp", tcp_call))


def main():
    for a in (OTHER, SLOW):
        subprocess.run(["ip", "addr", "add", f"{a}/24", "dev", TAP], check=False)
    if not wait_for_service():
        print("rpcsvc-peer: the box's service never answered", flush=True)
        return 1
    unix = auth_unix(gids=(1, 2))

    # A call to the box's second address is answered from that address: a
    # client's connected socket takes nothing from any other.
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.connect((BOX2, PORT))
    s.settimeout(2.0)
    r = None
    for _ in range(3):
        s.send(call(0x170, 0))
        try:
            r = Reply(s.recv(65536))
            break
        except socket.timeout:
            continue
    s.close()
    check("udp reply from the address called", r and r.xid == 0x170 and r.accept == 0, r)

    for tname, rpc in transports():
        r = rpc(call(0x100, 0))
        check(f"{tname} null", r and r.xid == 0x100 and r.mtype == 1 and r.stat == 0 and r.accept == 0
              and r.verf == (0, 0) and r.body == b"", r)
        payload = bytes(random.Random(7).randrange(256) for _ in range(1000))
        r = rpc(call(0x101, 1, opaque(payload), vers=3))
        check(f"{tname} echo", r and r.accept == 0 and r.body == opaque(payload), r)
        r = rpc(call(0x102, 6, struct.pack(">I", 3000)))
        check(f"{tname} 3000-byte reply", r and r.accept == 0 and r.body[:4] == struct.pack(">I", 3000)
              and r.body[4:3004] == bytes(i & 0xFF for i in range(3000)), r)

        # Reply shapes of the dispatcher.
        table = [
            ("rpc version 3", call(0x110, 0, prog=999, rpcvers=3), lambda r: r.words[1:] == [1, 1, 0, 2, 2]),
            ("bad credential before unknown program", call(0x111, 0, prog=999, cred=(9, b"")),
             lambda r: r.words[1:] == [1, 1, 1, 1]),
            ("unknown program", call(0x112, 0, prog=999), lambda r: r.stat == 0 and r.accept == 1),
            ("version 5", call(0x113, 0, vers=5), lambda r: r.accept == 2 and r.body == struct.pack(">II", 2, 3)),
            ("version 0 (an empty slot)", call(0x114, 0, vers=0), lambda r: r.accept == 2),
            ("unknown procedure", call(0x115, 9), lambda r: r.accept == 3 and r.body == b""),
            ("echo longer than allowed", call(0x116, 1, opaque(b"x" * 2000)), lambda r: r.accept == 4),
            ("echo cut short", call(0x117, 1, struct.pack(">I", 100) + b"abcd"), lambda r: r.accept == 4),
            ("failing handler", call(0x118, 4), lambda r: r.accept == 5 and r.body == b""),
            ("null credential with a body", call(0x119, 0, cred=(0, b"abcd")), lambda r: r.words[1:] == [1, 1, 1, 1]),
            ("null verifier of flavour 1", call(0x11A, 0, verf=(1, b"")), lambda r: r.words[1:] == [1, 1, 1, 3]),
        ]
        for name, msg, ok in table:
            r = rpc(msg)
            check(f"{tname} {name}", r is not None and ok(r), r)

        # AUTH_UNIX at its limits.
        def who(cred, src=None):
            m = call(0x120, 2, cred=cred)
            return udp_call(m, src=src) if tname == "udp" else (tcp_call(m) if not src else tcp_call(m, tcp_connect(src)))
        r = who(auth_unix(uid=1000, gid=1000, gids=tuple(range(16))))
        if r and r.stat == 0 and r.accept == 0:
            uid, gid, n = struct.unpack_from(">III", r.body)
            groups = list(struct.unpack_from(f">{n}I", r.body, 12))
            (dlen,) = struct.unpack_from(">I", r.body, 12 + 4 * n)
            dom = r.body[16 + 4 * n:16 + 4 * n + dlen]
            check(f"{tname} who am I", (uid, gid, groups, dom) == (1000, 1000, [100, 200, 300], b"host.test"),
                  (uid, gid, groups, dom))
        else:
            check(f"{tname} who am I", False, r)
        r = who(auth_unix(uid=2000, gids=(5, 6)))
        check(f"{tname} groups replaced by the daemon's (none)", r and r.accept == 0
              and struct.unpack_from(">III", r.body) == (2000, 1000, 0), r)
        bad = [
            ("17 gids", auth_unix(gids=tuple(range(17))), 1),
            ("machine name of 257 bytes", auth_unix(machine=b"m" * 257), 1),
            ("machine name length 0xffffffff", auth_unix(machine=b"m", name_len=0xFFFFFFFF), 1),
            ("credential flavour 9", (9, b""), 1),
        ]
        for name, cred, stat in bad:
            r = rpc(call(0x121, 2, cred=cred))
            check(f"{tname} {name}", r and r.words[1:4] == [1, 1, 1] and r.reject == 1 and r.words[4] == stat, r)
        r = rpc(call(0x122, 0, cred=auth_unix(machine=b"m" * 256)))
        check(f"{tname} machine name of 256 bytes", r and r.stat == 0 and r.accept == 0, r)
        r = rpc(call(0x123, 0, cred=unix, verf=(1, b"")))
        check(f"{tname} unix verifier of flavour 1", r and r.words[1:] == [1, 1, 1, 3], r)
        # A caller the daemon gave no domain: denied, except for the NULL
        # procedure, which looks nothing up.
        r = who(unix, src=OTHER)
        check(f"{tname} caller without a domain", r and r.words[1:] == [1, 1, 1, 1], r)
        m = call(0x124, 0, cred=unix)
        r = udp_call(m, src=OTHER) if tname == "udp" else tcp_call(m, tcp_connect(OTHER))
        check(f"{tname} null from a caller without a domain", r and r.stat == 0 and r.accept == 0, r)

    # A call whose caller's domain comes late is deferred and replayed:
    # its one datagram gets its answer once the daemon has spoken.
    start = time.time()
    r = udp_call(call(0x125, 2, cred=unix), src=SLOW, timeout=30.0, tries=1)
    took = time.time() - start
    ok = r is not None and r.xid == 0x125 and r.accept == 0
    if ok:
        (n,) = struct.unpack_from(">I", r.body, 8)
        (dlen,) = struct.unpack_from(">I", r.body, 12 + 4 * n)
        ok = r.body[16 + 4 * n:16 + 4 * n + dlen] == b"slow.test"
    check("a deferred call is replayed with the late answer", ok and took > 5, (r, took))

    # One-way calls are run and never answered.
    r = udp_call(call(0x130, 3), timeout=1.0, tries=1)
    check("one-way call gets no reply", r is None, r)
    s = tcp_connect()
    tcp_send(s, call(0x131, 3))
    r = tcp_call(call(0x132, 5), s)
    check("one-way calls were run", r and r.xid == 0x132 and struct.unpack(">I", r.body)[0] >= 2, r)

    # Record marking: fragments of every size, and three of 100 bytes.
    payload = bytes(range(256)) * 3
    msg = call(0x140, 1, opaque(payload[:256]))
    assert len(msg) == 300
    r = tcp_call(msg, s, frags=[100, 100, 100])
    check("three fragments of 100 bytes make one record", r and r.xid == 0x140 and r.accept == 0
          and r.body == opaque(payload[:256]), r)
    msg = call(0x141, 1, opaque(payload[:700]))
    for size in range(1, 64):
        frags = [size] * (len(msg) // size) + ([len(msg) % size] if len(msg) % size else [])
        r = tcp_call(msg, s, frags=frags)
        if not (r and r.xid == 0x141 and r.body == opaque(payload[:700])):
            check(f"fragments of {size} bytes", False, r)
            break
    else:
        check("fragments of every size from 1 to 63 bytes", True)
    # A reply on the server's connection is dropped; the connection lives on.
    tcp_send(s, call(0x142, 0, direction=1))
    r = tcp_call(call(0x143, 0), s)
    check("a reply record is discarded", r and r.xid == 0x143, r)
    s.close()

    # Records that close the connection: 4 bytes, and a marker claiming 2 GiB
    # (the server must not wait for, nor allocate, what it claims).
    s = tcp_connect()
    s.sendall(struct.pack(">I", 0x80000004) + b"abcd")
    check("a 4-byte record closes the connection", closed_soon(s))
    s.close()
    for marker in (0xFFFFFFFF, 0x7FFFFFFF, 0x80000000 | (1 << 24)):
        s = tcp_connect()
        s.sendall(struct.pack(">I", marker))
        check(f"marker {marker:#x} closes the connection", closed_soon(s))
        s.close()

    # A pool of threads: connections in parallel, each with its own calls.
    results = []

    def worker(n):
        ok = 0
        try:
            c = tcp_connect()
            for i in range(40):
                r = tcp_call(call(0x1000 * (n + 1) + i, 1, opaque(bytes([n, i]))), c)
                ok += bool(r and r.body == opaque(bytes([n, i])))
            c.close()
        except Exception as e:  # noqa: BLE001 - any failure is a failed check
            print(f"worker {n}: {e!r}", flush=True)
        results.append(ok)
    ts = [threading.Thread(target=worker, args=(n,)) for n in range(6)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    check("six connections at once", sum(results) == 6 * 40, results)

    # Hostile input: cut calls of every length, random words, and a flood of
    # random datagrams and records; the service answers throughout.
    rnd = random.Random(94)
    good = call(0x150, 1, opaque(b"hello"), cred=auth_unix(gids=(1, 2, 3)))
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for cut in range(len(good)):
        sock.sendto(good[:cut], (BOX, PORT))
    for _ in range(2000):
        n = rnd.choice((0, 4, 8, 24, 40, 60, 200, 1400))
        junk = bytearray(rnd.randbytes(n))
        if n >= 12 and rnd.random() < 0.5:
            junk[4:12] = struct.pack(">II", 0, 2)  # a call header, garbage after
        sock.sendto(bytes(junk), (BOX, PORT))
        if _ % 200 == 0:
            time.sleep(0.05)
    sock.close()
    for cut in range(0, len(good), 7):
        c = tcp_connect()
        c.sendall(struct.pack(">I", 0x80000000 | cut) + good[:cut])
        c.close()
    for _ in range(60):
        c = tcp_connect()
        c.sendall(rnd.randbytes(rnd.randrange(1, 300)))
        c.close()
    r = udp_call(call(0x160, 0), timeout=3.0, tries=5)
    check("udp still answers after the flood", r and r.xid == 0x160 and r.accept == 0, r)
    r = tcp_call(call(0x161, 1, opaque(b"after")))
    check("tcp still answers after the flood", r and r.body == opaque(b"after"), r)

    print(f"rpcsvc-peer: {checks} checks, {failed} failed", flush=True)
    for _ in range(30):
        try:
            socket.create_connection((BOX, 7000), timeout=5).close()
            break
        except OSError:
            time.sleep(1)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
