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
      Port 3051 is the lock server (LockServer below): the seeds' replies
      unchanged, every lock granted, and restarts, revocations and lease
      expiries when the box asks for them on port 3052.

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


# ---- the lock flood: a server that grants every lock, then restarts or revokes ----

OK, STALE_CLIENTID, BADSESSION, GRACE, ADMIN_REVOKED, EXPIRED = 0, 10022, 10052, 10013, 10047, 10011
# Operations that carry a stateid the lock server may refuse.
STATEFUL = (12, 14, 25, 34, 38)


def parse_compound(rec):
    """(xid, minor, [(op, args)], SEQUENCE arguments or None) of a version-4
    COMPOUND call, or None; args holds what the lock server reads."""
    k = call_key(rec)
    if not k or not k[0].startswith("4/"):
        return None
    u = Unpacker(rec)
    u.pos = 24
    u.u32(), u.opaque(), u.u32(), u.opaque()
    ops, seq = [], None
    try:
        u.opaque()
        minor, n = u.u32(), u.u32()
        for _ in range(min(n, 64)):
            op, at = u.u32(), u.pos
            a = {}
            if op == 53:
                seq = rec[at:at + 28]
                u.fixed(32)
            elif op == 12:
                a["type"], a["reclaim"], a["offset"], a["length"] = u.u32(), u.u32(), u.u64(), u.u64()
                if u.u32():
                    u.u32(), u.fixed(16), u.u32(), u.u64()
                    a["owner"] = u.opaque()
                else:
                    a["sid"] = u.fixed(16)
                    u.u32()
            elif op == 14:
                u.u32(), u.u32()
                a["sid"], a["offset"], a["length"] = u.fixed(16), u.u64(), u.u64()
            elif op == 39:
                u.u64()
                a["owner"] = u.opaque()
            elif op == 45:
                a["sid"] = u.fixed(16)
            elif op == 55:
                a["sids"] = [u.fixed(16) for _ in range(min(u.u32(), 256))]
            elif op == 18:
                skip_open(u)
            elif op == 43:
                a["seq"] = rec[at + 8:at + 12]
                ops.append((op, a))
                break
            elif op in ARGS:
                ARGS[op](u)
            else:
                ops.append((op, a))
                break
            a["raw"] = rec[at:u.pos]
            ops.append((op, a))
    except struct.error:
        return None
    return (k[1]["xid"], minor, ops, seq) if ops else None


def compound_reply(xid, status, results):
    return (struct.pack(">IIIIII", xid, 1, 0, 0, 0, 0) + struct.pack(">I", status) + rpcopaque(b"") +
            struct.pack(">I", len(results)) + b"".join(results))


def sequence_result(seq, flags=0, status=OK):
    if status:
        return struct.pack(">II", 53, status)
    return struct.pack(">II", 53, 0) + seq[:24] + seq[24:28] + seq[24:28] + struct.pack(">I", flags)


def overlaps(r, off, length):
    end = off + length if length != (1 << 64) - 1 else 1 << 64
    return r[0] < end and off < r[0] + r[1]


class LockServer:
    """The lock state of the lock-flood port (3051): every LOCK is granted
    with a stateid of its own (one per lock owner), LOCKU, LOCKT,
    RELEASE_LOCKOWNER, FREE_STATEID and TEST_STATEID are answered, and the
    rest of each version-4 mount comes from the seeds unchanged. The box
    steers it through its control port (3052), a line each:
      restart   the server restarts: its locks are to be reclaimed; 4.0
                calls get NFS4ERR_STALE_CLIENTID until a new SETCLIENTID is
                confirmed, 4.1 SEQUENCEs NFS4ERR_BADSESSION until a new
                session (under a new client id); the first LOCK that is no
                reclaim then gets NFS4ERR_GRACE
      revoke    every lock is revoked: any call naming its stateid gets
                NFS4ERR_ADMIN_REVOKED (until FREE_STATEID), and 4.1
                SEQUENCE replies carry the admin-revoked status flag until
                TEST_STATEID asks
      expire    the lease expired under every lock: as revoke, with
                NFS4ERR_EXPIRED (4.1: the expired-state status flag; 4.0:
                each call using the lease, RENEW too, gets NFS4ERR_EXPIRED
                until a new SETCLIENTID); RENEW and a SEQUENCE alone are
                answered by the lock server itself
      report    answers "owners N locks L reclaim-left R reclaimed C
                restarts E revoked V released D calls K"
    (each answered "ok" but for report)."""

    def __init__(self, rp):
        self.rp, self.lock = rp, threading.Lock()
        self.owners = {}    # lock stateid's other -> owner bytes
        self.held = {}      # owner bytes -> [(offset, length)]
        self.reclaim = set()  # (owner, offset, length) held before the restart
        self.refused = {}   # lock stateid's other -> the status any use of it gets
        self.down = self.grace = self.stale_session = self.lease_gone = False
        self.flag_revoked = 0  # SEQUENCE status flags until TEST_STATEID asks
        self.epoch = self.next_sid = 0
        self.n = dict(reclaimed=0, revoked=0, released=0, calls=0, granted=0)

    def sid(self, owner):
        self.next_sid += 1
        other = b"lk" + struct.pack(">II", self.epoch, self.next_sid) + b"\0\0"
        self.owners[other] = owner
        return struct.pack(">I", 1) + other

    def forget(self, owner):
        self.held.pop(owner, None)
        for o in [o for o, w in self.owners.items() if w == owner]:
            del self.owners[o]
            self.refused.pop(o, None)

    def refuse(self, status):
        """The server drops every lock and refuses their stateids."""
        for o, w in self.owners.items():
            if o not in self.refused:
                self.refused[o] = status
                self.held.pop(w, None)
                self.n["revoked"] += 1

    def control(self, c):
        try:
            line = c.makefile().readline().strip()
            with self.lock:
                if line == "restart":
                    self.reclaim = {(w, r[0], r[1]) for w, rs in self.held.items() for r in rs}
                    self.held, self.owners, self.refused = {}, {}, {}
                    self.epoch += 1
                    self.down = self.grace = self.stale_session = True
                elif line == "revoke":
                    self.refuse(ADMIN_REVOKED)
                    self.flag_revoked = 0x20  # admin state revoked
                elif line == "expire":
                    self.refuse(EXPIRED)
                    self.flag_revoked, self.lease_gone = 0x8, True  # all state expired
                out = ("owners %d locks %d reclaim-left %d reclaimed %d restarts %d revoked %d released %d calls %d" % (
                    len(set(self.owners) - set(self.refused)), sum(len(v) for v in self.held.values()), len(self.reclaim),
                    self.n["reclaimed"], self.epoch, self.n["revoked"], self.n["released"], self.n["calls"])
                    if line == "report" else "ok")
            print("nfsfuzz-peer: locks: %s: %s" % (line, out), flush=True)
            c.sendall((out + "\n").encode())
        except OSError:
            pass
        finally:
            c.close()

    def answer(self, rec, seen):
        """The reply to one call: the lock server's own, else the seeds'."""
        p = parse_compound(rec)
        if p is None:
            return self.rp.answer(rec, seen)
        xid, minor, ops, seq = p
        codes = [op for op, _ in ops]
        with self.lock:
            self.n["calls"] += 1
            if self.down:
                if minor == 0 and not set(codes) <= {35, 36}:
                    return compound_reply(xid, STALE_CLIENTID, [struct.pack(">II", codes[0], STALE_CLIENTID)])
                if minor and codes[0] == 53:
                    return compound_reply(xid, BADSESSION, [sequence_result(seq, status=BADSESSION)])
                if codes[0] == 43 and self.stale_session:
                    # The old client id is gone with the restart.
                    self.stale_session = False
                    return compound_reply(xid, STALE_CLIENTID, [struct.pack(">II", 43, STALE_CLIENTID)])
                if codes[0] in (36, 43):
                    self.down = False
            if minor == 0 and codes[0] == 35:
                self.lease_gone = False  # a new client id
            for k, (op, a) in enumerate(ops):
                if minor == 0 and self.lease_gone and op in STATEFUL + (4, 30):
                    # 4.0 hears of the lease it lost at each use of it.
                    return compound_reply(xid, EXPIRED, [struct.pack(">II", o, 0) for o, _ in ops[:k]] +
                                          [struct.pack(">II", op, EXPIRED)])
                if op in STATEFUL and self.refused:
                    status = next((v for o, v in self.refused.items() if o in a.get("raw", b"")), 0)
                    if not status:
                        continue
                    head = [sequence_result(seq) if o == 53 else struct.pack(">II", o, 0) for o, _ in ops[:k]]
                    return compound_reply(xid, status, head + [struct.pack(">II", op, status)])
            # The lease probed (RENEW, or SEQUENCE alone) is there.
            if codes in ([30], [53]):
                return compound_reply(xid, OK, [sequence_result(seq, self.flag_revoked) if minor else
                                                struct.pack(">II", 30, 0)])
            mine = self.lock_results(ops, seq)
        if mine is not None:
            return compound_reply(xid, mine[0], mine[1])
        reply = self.rp.answer(rec, seen)
        if reply and codes[0] == 42 and self.epoch:
            # A restarted server: the client id is new.
            reply = bytearray(reply)
            off = rpcfuzz.results_offset(reply) + 8 + 4 + 8
            if off + 8 <= len(reply) and struct.unpack_from(">I", reply, off - 4)[0] == 0:
                struct.pack_into(">Q", reply, off, struct.unpack_from(">Q", reply, off)[0] ^ (self.epoch << 32))
            reply = bytes(reply)
        if reply and codes[0] == 43:
            # The session answers the call's sequence.
            reply = bytearray(reply)
            off = rpcfuzz.results_offset(reply) + 12 + 8 + 16
            if off + 4 <= len(reply) and struct.unpack_from(">I", reply, off - 20)[0] == 0:
                reply[off:off + 4] = ops[0][1]["seq"]
            reply = bytes(reply)
        if reply and minor and codes[0] == 53 and self.flag_revoked:
            reply = bytearray(reply)
            off = rpcfuzz.results_offset(reply) + 12 + 8 + 32
            if off + 4 <= len(reply):
                struct.pack_into(">I", reply, off, struct.unpack_from(">I", reply, off)[0] | self.flag_revoked)
            reply = bytes(reply)
        return reply

    def lock_results(self, ops, seq):
        """(status, results) of a compound of the lock server's operations
        (SEQUENCE and PUTFH before them), else None. Under self.lock."""
        codes = [op for op, _ in ops]
        body = codes[1:] if codes[0] == 53 else codes
        # An open by handle asks for attributes after it: none are given.
        open_getattr = body == [22, 18, 9]
        if open_getattr:
            ops, body = ops[:-1], body[:-1]
        if not body or body[-1] not in (12, 13, 14, 39, 45, 55, 18) or not set(body[:-1]) <= {22}:
            return None
        if body[-1] == 18 and body != [22, 18]:
            return None
        out = []
        for op, a in ops[:-1]:
            out.append(sequence_result(seq, self.flag_revoked) if op == 53 else struct.pack(">II", op, 0))
        op, a = ops[-1]
        if op == 12:
            owner = a.get("owner") or self.owners.get(a.get("sid", b"")[4:])
            if owner is None:
                return 10025, out + [struct.pack(">II", 12, 10025)]
            if a["reclaim"]:
                if (owner, a["offset"], a["length"]) in self.reclaim:
                    self.reclaim.discard((owner, a["offset"], a["length"]))
                    self.n["reclaimed"] += 1
            elif self.grace:
                self.grace = False
                return GRACE, out + [struct.pack(">II", 12, GRACE)]
            self.held.setdefault(owner, []).append((a["offset"], a["length"]))
            self.n["granted"] += 1
            sid = a.get("sid")
            return OK, out + [struct.pack(">II", 12, 0) + (sid if sid and sid[4:] in self.owners else self.sid(owner))]
        if op == 14:
            owner = self.owners.get(a["sid"][4:])
            if owner is None:
                return 10025, out + [struct.pack(">II", 14, 10025)]
            self.held[owner] = [r for r in self.held.get(owner, []) if not overlaps(r, a["offset"], a["length"])]
            sid = struct.pack(">I", struct.unpack(">I", a["sid"][:4])[0] + 1) + a["sid"][4:]
            return OK, out + [struct.pack(">II", 14, 0) + sid]
        if op == 39:
            if a["owner"] in self.held or a["owner"] in self.owners.values():
                self.n["released"] += 1
            self.forget(a["owner"])
        elif op == 45:
            owner = self.owners.get(a["sid"][4:])
            if owner is not None:
                self.n["released"] += 1
                self.forget(owner)
        elif op == 55:
            self.flag_revoked = 0
            return OK, out + [struct.pack(">III", 55, 0, len(a["sids"])) + b"".join(
                struct.pack(">I", self.refused.get(s[4:], OK)) for s in a["sids"])]
        elif op == 18:
            # An open taken again in recovery (by its handle or its name).
            self.next_sid += 1
            sid = struct.pack(">I", 1) + b"op" + struct.pack(">II", self.epoch, self.next_sid) + b"\0\0"
            return OK, out + [struct.pack(">II", 18, 0) + sid + struct.pack(">IQQIII", 1, 0, 0, 4, 0, 0)] + (
                [struct.pack(">IIII", 9, 0, 0, 0)] if open_getattr else [])
        return OK, out + [struct.pack(">II", op, 0)]

    def serve(self, c):
        seen, buf = {}, b""
        try:
            while True:
                r, buf = read_record(c, buf)
                if r is None:
                    break
                reply = self.answer(r, seen)
                if reply is not None:
                    c.sendall(marked(reply))
        except OSError:
            pass
        finally:
            c.close()


def fuzz(path, seed, rate, flood):
    rp = Replayer(path, seed, rate)
    rp.flood = flood
    rp.delegations = 0
    locks = LockServer(rp)
    fuzzpeer.serve_ports((3051,), locks.serve)
    fuzzpeer.serve_ports((3052,), locks.control)
    rp.run("nfsfuzz-peer", (3049,), (3050,))


if __name__ == "__main__":
    if sys.argv[1] == "--record":
        fuzzpeer.record_seeds(sys.argv[2], MAX_SEED_REPLY, (3049, 3050), record_connection)
    else:
        fuzz(sys.argv[1], sys.argv[2], float(sys.argv[3]) if len(sys.argv) > 3 else 0.3,
             int(sys.argv[4]) if len(sys.argv) > 4 else 0)
