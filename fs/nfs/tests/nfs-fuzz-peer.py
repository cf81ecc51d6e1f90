#!/usr/bin/env python3
"""The NFS client's mutation fuzzer, the host's side (fs/nfs/tests/nfs-fuzz-box.sh
is the box's). Written from the protocol standards (ONC RPC, NFS version 3
with MOUNT version 3, NFS version 4.0 and 4.1).

  nfs-fuzz-peer.py --record SEEDS
      On the bed beside nfs-ganesha (fs/nfs/tests/nfs-peer.sh --v4): ports
      3049 and 3050 pass the box's MOUNT calls to the server's 20048 and the rest
      to its 2049, and keeps the first reply to each distinct call in
      SEEDS (one JSON record a line: the call's key and the reply).
  nfs-fuzz-peer.py SEEDS SEED [RATE]
      Serves the box's calls from SEEDS alone: each call is answered with
      the recorded reply to the same call, else one to a call of its kind (the XID and, over 4.1, the SEQUENCE
      slot and sequence taken from the call), and a RATE share (default
      0.3) of the replies on port 3049 changed by a random.Random seeded
      from SEED and the reply's number: lengths, counts, handles,
      attributes, cookies, status codes and result lists of the body, the
      reply header (verifiers, RPCSEC_GSS tokens, accept states), the
      record marking. Port 3050 answers the same way, unchanged: the
      well-behaved peer the box is still served by after the fuzz.

The key of a call is its program, version and procedure; for COMPOUND the
minor version and its operations (as far as their arguments can be
skipped). A call with no recorded reply of its kind gets the one whose
operations agree longest, else an error. Each changed reply is logged
with its number and what was changed, so a failing run can be replayed
from its seed alone. Ends with a line "nfsfuzz-peer: N replies, M mutated".
"""
import os
import signal
import socket
import struct
import sys
import threading

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
sys.path[:0] = [os.path.dirname(os.path.abspath(__file__)), os.path.join(TOP, "net", "sunrpc", "tests"),
                os.path.join(TOP, "tests", "net")]
import rpcfuzz  # noqa: E402
from fuzzpeer import HOST, SeedBook, SeedRecorder, count, rng, serve_ports, shut  # noqa: E402
from xdrpeer import Unpacker  # noqa: E402
NFS_PROG, MOUNT_PROG = 100003, 100005
MAX_SEED_REPLY = 16384


def skip_fattr(u):
    u.bitmap()
    u.opaque()


def skip_owner(u):
    u.u64()
    u.opaque()


def skip_open(u):
    u.u32(), u.u32(), u.u32()
    skip_owner(u)
    if u.u32() == 1:
        mode = u.u32()
        if mode in (0, 1):
            skip_fattr(u)
        elif mode == 2:
            u.fixed(8)
        else:
            u.fixed(8)
            skip_fattr(u)
    claim = u.u32()
    if claim in (0, 3):
        u.opaque()
    elif claim == 1:
        u.u32()
    elif claim == 2:
        u.fixed(16)
        u.opaque()
    elif claim == 5:
        u.fixed(16)


def skip_create(u):
    t = u.u32()
    if t == 5:
        u.opaque()
    elif t in (3, 4):
        u.u32(), u.u32()
    u.opaque()
    skip_fattr(u)


def skip_lock(u):
    u.u32(), u.u32(), u.u64(), u.u64()
    if u.u32():
        u.u32(), u.fixed(16), u.u32()
        skip_owner(u)
    else:
        u.fixed(16), u.u32()


def fixed_args(*sizes):
    def skip(u):
        for s in sizes:
            if s == "o":
                u.opaque()
            elif s == "b":
                u.bitmap()
            elif s == "f":
                skip_fattr(u)
            else:
                u.fixed(s)
    return skip


# Operation number: how to step over its arguments.
ARGS = {
    3: fixed_args(4), 4: fixed_args(4, 16), 5: fixed_args(8, 4), 6: skip_create, 7: fixed_args(8),
    8: fixed_args(16), 9: fixed_args("b"), 10: fixed_args(), 11: fixed_args("o"), 12: skip_lock,
    13: lambda u: (u.u32(), u.u64(), u.u64(), skip_owner(u)), 14: fixed_args(4, 4, 16, 8, 8), 15: fixed_args("o"),
    16: fixed_args(), 17: fixed_args("f"), 18: skip_open, 19: fixed_args(4), 20: fixed_args(16, 4),
    21: fixed_args(16, 4, 4, 4), 22: fixed_args("o"), 23: fixed_args(), 24: fixed_args(), 25: fixed_args(16, 8, 4),
    26: fixed_args(8, 8, 4, 4, "b"), 27: fixed_args(), 28: fixed_args("o"), 29: fixed_args("o", "o"),
    30: fixed_args(8), 31: fixed_args(), 32: fixed_args(), 33: fixed_args("o"), 34: fixed_args(16, "f"),
    36: fixed_args(8, 8), 37: fixed_args("f"), 38: fixed_args(16, 8, 4, "o"), 39: lambda u: skip_owner(u),
    41: fixed_args(16, 4, 4), 44: fixed_args(16), 45: fixed_args(16), 52: fixed_args(4),
    53: fixed_args(16, 4, 4, 4, 4), 57: fixed_args(8), 58: fixed_args(4), 65: fixed_args(16, 8, 4),
}


def call_key(rec):
    """(key, xid, details) of a call record, or None for anything else."""
    if len(rec) < 40:
        return None
    u = Unpacker(rec)
    xid, mtype = u.u32(), u.u32()
    if mtype != 0:
        return None
    u.u32()
    prog, vers, proc = u.u32(), u.u32(), u.u32()
    u.u32(), u.opaque(), u.u32(), u.opaque()
    info = {"xid": xid}
    if prog != NFS_PROG or vers != 4 or proc != 1:
        return ("%d/%d/%d" % (prog, vers, proc), info, rec[u.pos:])
    args = u.pos
    minor, ops = 0, []
    try:
        u.opaque()
        minor, n = u.u32(), u.u32()
        for _ in range(min(n, 64)):
            op = u.u32()
            ops.append(op)
            if op == 53 and len(ops) == 1:
                info["seq"] = rec[u.pos:u.pos + 28]
            if op not in ARGS:
                break
            ARGS[op](u)
            if op == 53 and len(ops) == 1:
                args = u.pos
    except struct.error:
        pass
    return ("4/%d/%s" % (minor, ",".join(map(str, ops))), info, rec[args:])


def reply_xid(rec):
    if len(rec) < 8 or struct.unpack_from(">I", rec, 4)[0] != 1:
        return None
    return struct.unpack_from(">I", rec, 0)[0]


def read_record(sock, buf):
    """(record, rest of buf) from a record-marked stream, or (None, b"")."""
    record = b""
    while True:
        while len(buf) < 4:
            d = sock.recv(65536)
            if not d:
                return None, b""
            buf += d
        mark = struct.unpack(">I", buf[:4])[0]
        n = mark & 0x7FFFFFFF
        while len(buf) < 4 + n:
            d = sock.recv(65536)
            if not d:
                return None, b""
            buf += d
        record += buf[4:4 + n]
        buf = buf[4 + n:]
        if mark & 0x80000000:
            return record, buf


def marked(rec):
    return struct.pack(">I", 0x80000000 | len(rec)) + rec


# ---- recording: a proxy in front of the real server ----

def record_connection(down, rec):
    """Passes MOUNT calls to the server's 20048 and the rest to its 2049,
    keeping each reply under its call's key."""
    ups, pending, send, seen = {}, {}, threading.Lock(), {}

    def to_box(up):
        buf = b""
        try:
            while True:
                r, buf = read_record(up, buf)
                if r is None:
                    break
                x = reply_xid(r)
                if x is not None and x in pending:
                    k, n = pending.pop(x)
                    rec.keep(k[0], k[2], r, n)
                with send:
                    down.sendall(marked(r))
        except OSError:
            pass
        shut(down, *ups.values())

    buf = b""
    try:
        while True:
            r, buf = read_record(down, buf)
            if r is None:
                break
            k = call_key(r)
            port = 20048 if len(r) > 16 and struct.unpack_from(">I", r, 12)[0] == MOUNT_PROG else 2049
            if port not in ups:
                ups[port] = socket.create_connection((HOST, port))
                threading.Thread(target=to_box, args=(ups[port],), daemon=True).start()
            if k:
                pending[k[1]["xid"]] = (k, count(seen, k[0], k[2]))
            ups[port].sendall(marked(r))
    except OSError:
        pass
    shut(down, *ups.values())


def record(path):
    rec = SeedRecorder(path, MAX_SEED_REPLY)

    def stop(*_):
        rec.save()
        os._exit(0)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    serve_ports((3049, 3050), record_connection, rec)
    while True:
        threading.Event().wait(5)
        rec.save()


# ---- fuzzing: answers from the seeds ----

class Replayer:
    def __init__(self, path, seed, rate):
        self.book = SeedBook(path)
        self.seed, self.rate = seed, rate
        self.lock = threading.Lock()
        self.replies = self.mutated = 0

    def pick(self, k, seen):
        key = k[0]
        if key not in self.book.kinds and key.startswith("4/"):
            # The recorded compound whose operations agree longest.
            pre, ops = key.rsplit("/", 1)
            want = ops.split(",")
            best, score = None, 0
            for other in sorted(self.book.kinds):
                if not other.startswith(pre + "/"):
                    continue
                have = other.rsplit("/", 1)[1].split(",")
                n = 0
                while n < min(len(have), len(want)) and have[n] == want[n]:
                    n += 1
                if n > score:
                    best, score = other, n
            if best and score >= (2 if want[0] == "53" else 1):
                key = best
        return self.book.find(key, k[2], count(seen, k[0], k[2]) if key == k[0] else 0)

    def answer(self, rec, seen):
        k = call_key(rec)
        if not k:
            return None
        info = k[1]
        reply = self.pick(k, seen)
        if reply is None:
            # No such call recorded: a server fault, its results empty.
            reply = struct.pack(">IIIIIII", 0, 1, 0, 0, 0, 0, 10006) + b"\0" * 16
        reply = bytearray(reply)
        struct.pack_into(">I", reply, 0, info["xid"])
        if "seq" in info:
            self.patch_sequence(reply, info["seq"])
        return bytes(reply)

    @staticmethod
    def patch_sequence(reply, seq):
        """The SEQUENCE result answers the call's slot and sequence."""
        off = rpcfuzz.results_offset(reply)
        try:
            u = Unpacker(bytes(reply))
            u.pos = off
            u.u32()
            u.opaque()
            u.u32()
            if u.u32() != 53 or u.u32() != 0:
                return
            reply[u.pos:u.pos + 16] = seq[:16]
            reply[u.pos + 16:u.pos + 24] = seq[16:24]
        except struct.error:
            pass

    def serve(self, c, fuzz):
        buf, seen = b"", {}
        try:
            while True:
                r, buf = read_record(c, buf)
                if r is None:
                    break
                reply = self.answer(r, seen)
                if reply is None:
                    continue
                close = False
                if fuzz:
                    with self.lock:
                        n = self.replies
                        self.replies += 1
                    g = rng(self.seed, n)
                    if g.random() < self.rate:
                        reply, what = rpcfuzz.mutate_reply(g, reply, rpcfuzz.results_offset(reply))
                        out, close, mark = rpcfuzz.frame(g, reply, True)
                        with self.lock:
                            self.mutated += 1
                        print("nfsfuzz-peer: reply %d (%s): %s%s" % (n, call_key(r)[0], " ".join(what),
                              " mark " + mark if mark else ""), flush=True)
                    else:
                        out = marked(reply)
                else:
                    out = marked(reply)
                c.sendall(out)
                if close:
                    break
        except OSError:
            pass
        finally:
            c.close()


def fuzz(path, seed, rate):
    rp = Replayer(path, seed, rate)

    def stop(*_):
        print("nfsfuzz-peer: %d replies, %d mutated" % (rp.replies, rp.mutated), flush=True)
        os._exit(0)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    serve_ports((3049,), rp.serve, True)
    serve_ports((3050,), rp.serve, False)
    threading.Event().wait()


if __name__ == "__main__":
    if sys.argv[1] == "--record":
        record(sys.argv[2])
    else:
        fuzz(sys.argv[1], sys.argv[2], float(sys.argv[3]) if len(sys.argv) > 3 else 0.3)
