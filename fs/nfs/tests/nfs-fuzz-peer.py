#!/usr/bin/env python3
"""The NFS client's mutation fuzzer, the host's side (fs/nfs/tests/nfs-fuzz-box.sh
is the box's). Written from the protocol standards (ONC RPC, NFS version 3
with MOUNT version 3, NFS version 4.0 and 4.1).

  nfs-fuzz-peer.py --record SEEDS
      On the bed beside nfs-ganesha (fs/nfs/tests/nfs-peer.sh --v4): ports
      3049 and 3050 pass the box's MOUNT calls to the server's 20048 and the rest
      to its 2049, and keeps the first reply to each distinct call in
      SEEDS (one JSON record a line: the call's key and the reply).
  nfs-fuzz-peer.py SEEDS SEED [RATE [FLOOD]]
      Serves the box's calls from SEEDS alone: each call is answered with
      the recorded reply to the same call, else one to a call of its kind (the XID and, over 4.1, the SEQUENCE
      slot and sequence taken from the call), and a RATE share (default
      0.3) of the replies on port 3049 changed by a random.Random seeded
      from SEED and the reply's number: lengths, counts, handles,
      attributes, cookies, status codes and result lists of the body, the
      reply header (verifiers, RPCSEC_GSS tokens, accept states), the
      record marking. Port 3050 answers the same way, unchanged: the
      well-behaved peer the box is still served by after the fuzz.
      FLOOD > 0: each SETCLIENTID on port 3049 sets off FLOOD callbacks to
      the callback address it names (over eight connections at a time),
      each CREATE_SESSION FLOOD callbacks down the new session's back
      channel: CB_NULL, CB_RECALL and CB_GETATTR of handles and stateids
      the client never had, operations it does not know, counts that lie,
      calls cut short, sessions and slots that are not its own; none waits
      for its answer. Each OPEN on port 3049 meanwhile is granted a read
      delegation with a stateid of its own, on a file handle of its own
      (the handle GETFH answers is numbered), so the box gets a new
      delegation on a new inode every time it opens a file, and each
      DELEGRETURN is answered as done.

The key of a call is its program, version and procedure; for COMPOUND the
minor version and its operations (as far as their arguments can be
skipped). A call with no recorded reply of its kind gets the one whose
operations agree longest, else an error. Each changed reply is logged
with its number and what was changed, so a failing run can be replayed
from its seed alone. Ends with a line "nfsfuzz-peer: N replies, M mutated".
"""
import os
import socket
import struct
import sys
import threading

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
sys.path[:0] = [os.path.dirname(os.path.abspath(__file__)), os.path.join(TOP, "net", "sunrpc", "tests"),
                os.path.join(TOP, "tests", "net")]
import rpcfuzz  # noqa: E402
import fuzzpeer  # noqa: E402
from fuzzpeer import HOST, count, pump, rng, shut  # noqa: E402
from xdrpeer import Unpacker, read_record  # noqa: E402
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


def marked(rec):
    return struct.pack(">I", 0x80000000 | len(rec)) + rec


# ---- recording: a proxy in front of the real server ----

def record_connection(down, rec):
    """Passes MOUNT calls to the server's 20048 and the rest to its 2049,
    keeping each reply under its call's key."""
    ups, pending, send, seen = {}, {}, threading.Lock(), {}

    def answer(r):
        x = reply_xid(r)
        if x is not None and x in pending:
            k, n = pending.pop(x)
            rec.keep(k[0], k[2], r, n)
        with send:
            down.sendall(marked(r))

    def to_box(up):
        pump(up, read_record, answer)
        shut(down, *ups.values())

    def call(r):
        k = call_key(r)
        port = 20048 if len(r) > 16 and struct.unpack_from(">I", r, 12)[0] == MOUNT_PROG else 2049
        if port not in ups:
            ups[port] = socket.create_connection((HOST, port))
            threading.Thread(target=to_box, args=(ups[port],), daemon=True).start()
        if k:
            pending[k[1]["xid"]] = (k, count(seen, k[0], k[2]))
        ups[port].sendall(marked(r))

    pump(down, read_record, call)
    shut(down, *ups.values())


# ---- fuzzing: answers from the seeds ----

class Replayer(fuzzpeer.Replayer):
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
        # The seeds hold no DELEGRETURN (the real server granted none);
        # the delegations granted here are taken back as given.
        reply = self.delegreturn_reply(k) if self.flood else None
        if reply is None:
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
    def delegreturn_reply(k):
        """Success for a (SEQUENCE,) PUTFH, DELEGRETURN compound: the
        sequence result's session, slot and sequence id come from the call
        (patch_sequence), its highest slots are the call's."""
        pre, ops = k[0].rsplit("/", 1)
        if ops not in ("22,8", "53,22,8"):
            return None
        reply = struct.pack(">IIIIII", 0, 1, 0, 0, 0, 0) + struct.pack(">III", 0, 0, len(ops.split(",")))
        if ops.startswith("53"):
            high = k[1]["seq"][24:28] if "seq" in k[1] else b"\0" * 4
            reply += struct.pack(">II", 53, 0) + b"\0" * 24 + high + high + struct.pack(">I", 0)
        return reply + struct.pack(">IIII", 22, 0, 8, 0)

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
        buf, seen, send = b"", {}, threading.Lock()
        try:
            while True:
                r, buf = read_record(c, buf)
                if r is None:
                    break
                reply = self.answer(r, seen)
                if reply is None:
                    continue
                if fuzz and self.flood:
                    self.start_flood(r, reply, c, send)
                    reply = self.grant_delegation(reply)
                close = False
                if fuzz:
                    g, n = self.next_rng()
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
                with send:
                    c.sendall(out)
                if close:
                    break
        except OSError:
            pass
        finally:
            c.close()

    def grant_delegation(self, reply):
        """An OPEN's reply that gave no delegation gives a read one, and its
        GETFH a handle no other open had."""
        u = Unpacker(reply)
        try:
            u.pos = rpcfuzz.results_offset(reply)
            if u.u32() != 0:
                return reply
            u.opaque()
            out, n, opened = None, u.u32(), False
            for _ in range(min(n, 16)):
                op, status = u.u32(), u.u32()
                if status:
                    break
                if op == 53:
                    u.fixed(36)
                elif op == 18:
                    u.fixed(16 + 20 + 4)
                    u.bitmap()
                    at = u.pos
                    if u.u32() != 0:
                        return reply
                    with self.lock:
                        self.delegations += 1
                        k = self.delegations
                    if k == 1 or k % 100 == 0:
                        print("nfsfuzz-peer: %d delegations granted" % k, flush=True)
                    sid = struct.pack(">I", k) + b"dlg" + struct.pack(">I", k) + b"\0" * 5
                    # READ, the stateid, no recall, an ACE allowing EVERYONE@.
                    grant = struct.pack(">I", 1) + sid + struct.pack(">IIII", 0, 0, 0, 0) + rpcopaque(b"EVERYONE@")
                    out = bytearray(reply[:at] + grant + reply[at + 4:])
                    u = Unpacker(bytes(out))
                    u.pos = at + len(grant)
                    opened = True
                elif op == 10 and opened:
                    fh = u.pos
                    ln = u.u32()
                    if ln >= 8:
                        struct.pack_into(">I", out, fh + ln, k)
                    break
                elif op not in (22, 3, 32):
                    break
            return bytes(out) if out else reply
        except struct.error:
            return reply

    def start_flood(self, call, reply, c, send):
        """A client id's callback address (SETCLIENTID) or a session's back
        channel (CREATE_SESSION) sets off a flood of callbacks there."""
        k = call_key(call)
        try:
            u = Unpacker(call)
            u.pos = len(call) - len(k[2])
            u.opaque(), u.u32(), u.u32()
            if u.u32() == 35:
                u.fixed(8), u.opaque()
                prog, _, addr = u.u32(), u.opaque(), u.opaque().decode()
                a = addr.rsplit(".", 2)
                target = (a[0], int(a[1]) * 256 + int(a[2]))
                threading.Thread(target=callback_flood, args=(self.flood, prog, target), daemon=True).start()
            elif k[0].startswith("4/1/43"):
                u.fixed(8), u.u32(), u.u32()
                for _ in range(2):
                    [u.u32() for _ in range(6)]
                    [u.u32() for _ in range(u.u32())]
                prog = u.u32()
                # The session the reply creates.
                u = Unpacker(reply)
                u.pos = rpcfuzz.results_offset(reply)
                u.u32(), u.opaque(), u.u32(), u.u32()
                if u.u32() == 0:
                    session = u.fixed(16)
                    threading.Thread(target=backchannel_flood, args=(self.flood, prog, session, c, send),
                                     daemon=True).start()
        except (struct.error, ValueError, IndexError, UnicodeDecodeError):
            pass


# ---- callback floods ----

def callback_call(r, prog, xid, minor, session=None):
    """A callback call: CB_NULL, or a CB_COMPOUND recalling or asking the
    attributes of things the client never had, now and then cut short."""
    head = struct.pack(">IIIIII", xid, 0, 2, prog, 1, 0 if r.random() < 0.1 else 1)
    head += struct.pack(">IIII", 0, 0, 0, 0)
    if head[20:24] == b"\0\0\0\0":
        return head
    ops = b""
    n = r.randrange(1, 4)
    if session is not None:
        ops += struct.pack(">I", 11) + session + struct.pack(">IIIII", r.randrange(1, 1 << 20), r.randrange(4), 3, 0, 0)
        n += 1
    for _ in range(n - (session is not None)):
        fh = bytes(r.randrange(256) for _ in range(r.choice((0, 8, 28, 64, 129))))
        op = r.choice((3, 4, 4, 99))
        if op == 4:
            ops += struct.pack(">I", 4) + bytes(r.randrange(256) for _ in range(16)) + struct.pack(">I", r.randrange(2))
            ops += rpcopaque(fh)
        elif op == 3:
            ops += struct.pack(">I", 3) + rpcopaque(fh) + struct.pack(">III", 2, 0x18, 0)
        else:
            ops += struct.pack(">I", 99)
    body = struct.pack(">IIII", 0, minor, r.randrange(4), r.choice((n, n, 0xFFFF))) + ops
    call = head + body
    return call[:r.randrange(24, len(call))] if r.random() < 0.05 else call


def rpcopaque(b):
    return struct.pack(">I", len(b)) + b + b"\0" * ((4 - len(b) % 4) % 4)


def drain(sock):
    try:
        while sock.recv(65536):
            pass
    except OSError:
        pass


def callback_flood(count, prog, target):
    """count callbacks to a 4.0 client's callback service, over eight
    connections at a time, none waiting for its answers."""
    r = rng("callbacks", count)
    sent = 0
    while sent < count:
        socks = []
        for _ in range(8):
            try:
                s = socket.create_connection(target, timeout=5)
            except OSError:
                continue
            threading.Thread(target=drain, args=(s,), daemon=True).start()
            socks.append(s)
        if not socks:
            return
        for i in range(min(count - sent, 400)):
            try:
                socks[i % len(socks)].sendall(marked(callback_call(r, prog, 0x7000000 + sent + i, 0)))
            except OSError:
                pass
        sent += 400
        shut(*socks)
    print("nfsfuzz-peer: %d callbacks sent to %s:%d" % (count, target[0], target[1]), flush=True)


def backchannel_flood(count, prog, session, c, send):
    """count callbacks down a 4.1 session's back channel, the box's own
    connection, for the session the client thinks it has."""
    r = rng("backchannel", count)
    other = bytes(r.randrange(256) for _ in range(16))
    i = 0
    while i < count:
        # Most name the session; a few name another.
        sid = other if r.random() < 0.1 else session
        try:
            with send:
                c.sendall(marked(callback_call(r, prog, 0x7100000 + i, 1, sid)))
        except OSError:
            break
        i += 1
    print("nfsfuzz-peer: %d back-channel callbacks sent of %d" % (i, count), flush=True)


def fuzz(path, seed, rate, flood):
    rp = Replayer(path, seed, rate)
    rp.flood = flood
    rp.delegations = 0
    rp.run("nfsfuzz-peer", (3049,), (3050,))


if __name__ == "__main__":
    if sys.argv[1] == "--record":
        fuzzpeer.record_seeds(sys.argv[2], MAX_SEED_REPLY, (3049, 3050), record_connection)
    else:
        fuzz(sys.argv[1], sys.argv[2], float(sys.argv[3]) if len(sys.argv) > 3 else 0.3,
             int(sys.argv[4]) if len(sys.argv) > 4 else 0)
