#!/usr/bin/env python3
"""The host's ONC RPC test program (RFC 5531) for the box's kernel RPC
client (tests/modules/rpctest.cpp), on the test bed: program 0x20000777
version 1 on UDP and TCP port 40000.

Procedure 0 is the null call, 1 echoes an opaque (over TCP the reply goes
out in fragments of varied length), 2 answers as its argument asks (MODES
below: cut, misdirected, malformed and hostile replies). With --register
the program is registered with the rpcbind on 127.0.0.1 (rpcbind version
2 SET over UDP). With --restart-after N the TCP side closes every
connection and stops listening for two seconds after each N answered
calls, as a server that restarts.
"""
import argparse
import random
import select
import socket
import struct
import sys
import time

PROG, VERS, PORT = 0x20000777, 1, 40000
PMAP_PORT = 111


def u32(*v):
    return struct.pack('>%dI' % len(v), *v)


def pad(b):
    return b + b'\0' * (-len(b) % 4)


def accepted(xid, results=b'', stat=0, verf=(0, b'')):
    return u32(xid, 1, 0, verf[0], len(verf[1])) + pad(verf[1]) + u32(stat) + results


class Call:
    def __init__(self, msg):
        self.xid, mtype, rpcvers, self.prog, self.vers, self.proc = struct.unpack('>6I', msg[:24])
        off = 24
        for _ in range(2):  # credential, verifier
            _, n = struct.unpack('>2I', msg[off:off + 8])
            off += 8 + n + (-n % 4)
        self.args = msg[off:]


attempts = {}


def hostile(call, mode, tcp):
    """The replies (and actions) for one attempt of a call of procedure 2."""
    seen = attempts.get(call.xid, 0)
    attempts[call.xid] = seen + 1
    ok = accepted(call.xid, u32(mode))
    if mode == 1:  # a short reply is retried at once: answer properly the third time
        return [ok[:8]] if seen < 2 else [ok]
    if mode == 2:
        return [accepted(call.xid ^ 0x5a5a5a5a, u32(mode)), ok]
    if mode == 3:
        return [accepted(call.xid, u32(mode), verf=(5, b''))]
    if mode == 4:  # over TCP a call direction: the client reconnects
        return [u32(call.xid, 0) + ok[8:]] if seen < 2 else [ok]
    if mode == 5:
        return [accepted(call.xid, stat=4)]
    if mode == 6:
        return [u32(call.xid, 1, 1, 0, 2, 2)]
    if mode == 7:
        return [u32(call.xid, 1, 1, 1, 2)]
    if mode == 8:
        return [accepted(call.xid, stat=3)]
    if mode == 9:
        return [accepted(call.xid, u32(mode), verf=(1, b'v' * 500))]
    if mode == 10 and seen == 0:  # junk fills the socket: the reply comes on retransmission
        junk = []
        rnd = random.Random(call.xid)
        for _ in range(2000):
            n = rnd.randrange(0, 160)
            b = bytes(rnd.randrange(256) for _ in range(n))
            if tcp:  # replies to other calls: junk after a reply direction
                b = u32(rnd.randrange(1 << 32), 1) + b
            if b[:4] == ok[:4]:
                b = b'\xff' + b[1:]
            junk.append(b)
        return junk + [ok]
    if mode == 11:
        return [('raw', u32(0x7fffffff) + b'x' * 100), ('close',)] if seen == 0 else [ok]
    if mode == 12:
        return [('raw', u32(0x80000004) + b'abcd')] if seen == 0 else [ok]
    if mode == 13:
        return [('frags', ok, 8)]
    if mode == 14:
        return [u32(call.xid, 1, 0, 0)]
    return [ok]


def answer(msg, tcp):
    """The replies to one call message, or [] for garbage."""
    if len(msg) < 24:
        return []
    try:
        call = Call(msg)
    except struct.error:
        return []
    if call.prog != PROG or call.vers != VERS:
        return [accepted(call.xid, stat=1)]
    if call.proc == 0:
        return [accepted(call.xid)]
    if call.proc == 1:
        n, = struct.unpack('>I', call.args[:4])
        data = call.args[4:4 + n]
        return [('frags', accepted(call.xid, u32(n) + pad(data)), None)]
    if call.proc == 2:
        mode, = struct.unpack('>I', call.args[:4])
        return hostile(call, mode, tcp)
    return [accepted(call.xid, stat=3)]


def record(b, frag=None, rnd=random.Random(7)):
    """b as a record: fragments of frag bytes, or of varied length, none
    shorter than 8 bytes."""
    out = b''
    while True:
        n = frag if frag else rnd.choice([8, 13, 64, 512, 1000, 4096, 9000])
        if len(b) - n < 8:  # a fragment below 8 bytes is a broken stream
            n = len(b)
        piece, b = b[:n], b[n:]
        out += u32((0x80000000 if not b else 0) | len(piece)) + piece
        if not b:
            return out


def register(port):
    """rpcbind version 2 SET for UDP and TCP, over UDP from a reserved port."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for p in range(700, 1000):
        try:
            s.bind(('127.0.0.1', p))
            break
        except OSError:
            continue
    s.settimeout(2)
    ok = True
    for i, prot in enumerate((17, 6)):
        xid = 0x1000 + i
        s.sendto(u32(xid, 0, 2, 100000, 2, 1, 0, 0, 0, 0, PROG, VERS, prot, port), ('127.0.0.1', PMAP_PORT))
        r = s.recv(100)
        ok = ok and len(r) >= 28 and struct.unpack('>I', r[24:28])[0] == 1
    print('rpc-peer: registered' if ok else 'rpc-peer: registration refused', flush=True)
    return ok


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--register', action='store_true')
    ap.add_argument('--restart-after', type=int, default=0)
    a = ap.parse_args()
    if a.register:
        for _ in range(100):  # rpcbind may still be starting
            try:
                if register(PORT):
                    break
            except OSError:
                pass
            time.sleep(0.1)

    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    udp.bind(('0.0.0.0', PORT))

    def listen():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(('0.0.0.0', PORT))
        s.listen(8)
        return s

    lst = listen()
    conns = {}  # socket -> (buffer, fragments so far)
    answered = 0
    while True:
        rd, _, _ = select.select([udp, lst] + list(conns), [], [], 1.0)
        for s in rd:
            if s is udp:
                msg, peer = udp.recvfrom(70000)
                for r in answer(msg, False):
                    if isinstance(r, tuple):
                        r = r[1]
                    udp.sendto(r, peer)
            elif s is lst:
                c, _ = lst.accept()
                c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                conns[c] = [b'', b'']
            else:
                data = s.recv(65536)
                if not data:
                    s.close()
                    del conns[s]
                    continue
                st = conns[s]
                st[0] += data
                closed = False
                while len(st[0]) >= 4 and not closed:
                    marker, = struct.unpack('>I', st[0][:4])
                    n = marker & 0x7fffffff
                    if len(st[0]) < 4 + n:
                        break
                    st[1] += st[0][4:4 + n]
                    st[0] = st[0][4 + n:]
                    if not marker & 0x80000000:
                        continue
                    msg, st[1] = st[1], b''
                    for r in answer(msg, True):
                        if isinstance(r, tuple) and r[0] == 'close':
                            s.close()
                            del conns[s]
                            closed = True
                            break
                        if isinstance(r, tuple) and r[0] == 'raw':
                            s.sendall(r[1])
                        elif isinstance(r, tuple):
                            s.sendall(record(r[1], r[2]))
                        else:
                            s.sendall(record(r, len(r) or 8))
                    answered += 1
                if a.restart_after and answered >= a.restart_after and not closed:
                    answered = 0
                    for c in list(conns):
                        c.close()
                    conns.clear()
                    lst.close()
                    print('rpc-peer: restarting', flush=True)
                    time.sleep(2)
                    lst = listen()
                    break


if __name__ == '__main__':
    sys.exit(main())
