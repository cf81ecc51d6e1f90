#!/usr/bin/python3
"""Which stateid the box's version-4 WRITEs go under, as the wire shows
them. The box connects to TCP port 7004 once per request:
  "capture\\n"  the host starts capturing the box's NFS traffic (TCP port
                2049 on the bed's TAP) and answers "capturing" once it does;
  "report\\n"   the capture ends; the host reassembles each connection,
                takes the lock stateids that LOCK and LOCKU replies gave
                and the stateid of every WRITE call, and answers, per minor
                version that wrote, "4.M: U of N under a lock stateid,
                attributes asked by A" (N WRITEs, U of them under one of
                those lock stateids, A followed by a GETATTR), joined by
                "; ", or "no WRITE seen".
Stateids are compared by their twelve opaque bytes alone (from 4.1 the
box sends a sequence id of 0). Written from RFC 5531 (RPC) and RFC 7530
and 5661 (NFSv4.0 and 4.1); only the operations that come before WRITE
and LOCK in the box's compounds are decoded."""
import os
import socket
import struct
import threading

from scapy.all import IP, TCP, AsyncSniffer

from xdrpeer import Unpacker

tap = os.environ.get("NETBED_TAP", "tap0")
host = os.environ.get("NETBED_HOST", "192.0.2.1")
NFS_PORT = 2049
OP_GETATTR, OP_LOCK, OP_LOCKU, OP_PUTFH, OP_WRITE, OP_SEQUENCE = 9, 12, 14, 22, 38, 53


def streams(packets):
    """Each direction's bytes in sequence order, retransmissions dropped."""
    flows = {}
    for pkt in packets:
        if IP not in pkt or TCP not in pkt:
            continue
        data = bytes(pkt[TCP].payload)
        if not data:
            continue
        key = (pkt[IP].src, pkt[TCP].sport, pkt[IP].dst, pkt[TCP].dport)
        flows.setdefault(key, {})[pkt[TCP].seq] = data
    out = {}
    for key, segs in flows.items():
        buf, nxt = b"", None
        for seq in sorted(segs):
            if nxt is None:
                nxt = seq
            if seq > nxt:
                break  # a gap the capture missed: what follows cannot be framed
            data = segs[seq][nxt - seq:]
            buf += data
            nxt += len(data)
        out[key] = buf
    return out


def records(buf):
    """The RPC messages of one direction (record marking, RFC 5531 11)."""
    p, msg = 0, b""
    while p + 4 <= len(buf):
        mark = struct.unpack_from(">I", buf, p)[0]
        n = mark & 0x7FFFFFFF
        msg += buf[p + 4:p + 4 + n]
        p += 4 + n
        if mark & 0x80000000:
            yield msg
            msg = b""


def calls(msg):
    """(xid, minor version, [(op, stateid or None)]) of a COMPOUND call,
    decoded up to its WRITE (whose stateid is given) and the number of the
    operation after it, or up to an operation that does not come before
    a WRITE."""
    x = Unpacker(msg)
    xid, mtype = x.u32(), x.u32()
    if mtype != 0:
        return None
    rpcvers, prog, vers, proc = x.u32(), x.u32(), x.u32(), x.u32()
    if (rpcvers, prog, vers, proc) != (2, 100003, 4, 1):
        return None
    for _ in range(2):  # credential and verifier
        x.u32()
        x.opaque()
    x.opaque()  # tag
    minor, n = x.u32(), x.u32()
    ops = []
    for _ in range(n):
        op = x.u32()
        if op == OP_SEQUENCE:
            x.fixed(32)
            ops.append((op, None))
        elif op == OP_PUTFH:
            x.opaque()
            ops.append((op, None))
        elif op == OP_WRITE:
            ops.append((op, x.fixed(16)))
            x.u64()  # offset
            x.u32()  # stable
            x.opaque()  # data
            if len(ops) < n:
                ops.append((x.u32(), None))  # what follows the WRITE
            break
        else:
            ops.append((op, None))
            break
    return xid, minor, ops


def lock_stateid(msg):
    """(xid, stateid) of a reply holding a LOCK or LOCKU that succeeded
    after SEQUENCE and PUTFH, else None."""
    x = Unpacker(msg)
    xid, mtype = x.u32(), x.u32()
    if mtype != 1 or x.u32() != 0:
        return None
    x.u32()
    x.opaque()  # verifier
    if x.u32() != 0:
        return None
    x.u32()  # compound status
    x.opaque()  # tag
    for _ in range(x.u32()):
        op, status = x.u32(), x.u32()
        if status:
            return None
        if op == OP_SEQUENCE:
            x.fixed(36)
        elif op in (OP_LOCK, OP_LOCKU):
            return xid, x.fixed(16)
        elif op != OP_PUTFH:
            return None
    return None


def report(packets):
    writes, locks = [], set()
    for key, buf in streams(packets).items():
        to_server = key[3] == NFS_PORT
        for msg in records(buf):
            try:
                if to_server:
                    c = calls(msg)
                    if c is None:
                        continue
                    _, minor, ops = c
                    codes = [op for op, _ in ops]
                    if OP_WRITE in codes:
                        k = codes.index(OP_WRITE)
                        writes.append((minor, ops[k][1][4:], OP_GETATTR in codes[k + 1:]))
                else:
                    r = lock_stateid(msg)
                    if r:
                        locks.add(r[1][4:])
            except (ValueError, struct.error):
                continue
    if not writes:
        return "no WRITE seen"
    parts = []
    for minor in sorted({w[0] for w in writes}):
        mine = [w for w in writes if w[0] == minor]
        parts.append("4.%d: %d of %d under a lock stateid, attributes asked by %d" % (
            minor, sum(w[1] in locks for w in mine), len(mine), sum(w[2] for w in mine)))
    return "; ".join(parts)


def main():
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((host, 7004))
    srv.listen(4)
    sniffer = None
    while True:
        c, _ = srv.accept()
        try:
            line = c.makefile().readline().strip()
            if line == "capture":
                ready = threading.Event()
                sniffer = AsyncSniffer(iface=tap, filter="tcp port %d" % NFS_PORT, store=True,
                                       started_callback=ready.set)
                sniffer.start()
                ready.wait(10)
                answer = "capturing"
            elif line == "report" and sniffer:
                answer = report(sniffer.stop())
                sniffer = None
            else:
                answer = "unknown request"
            print("nfs4-wire-peer: %s: %s" % (line, answer), flush=True)
            c.sendall((answer + "\n").encode())
        finally:
            c.close()


if __name__ == "__main__":
    main()
