#!/usr/bin/env python3
"""The SMB client's mutation fuzzer, the host's side (fs/cifs/tests/smb-fuzz-box.sh
is the box's). Written from the protocol definitions (SMB 1.0, SMB 2 and
3, the direct-TCP transport's 4-byte frame header).

  smb-fuzz-peer.py --record SEEDS
      On the bed beside Samba (fs/cifs/tests/smb-peer.sh): ports 4450 and
      4451 pass the box's requests to smbd's port 445 (a connection whose
      NEGOTIATE asks for no extended security, for the bare NTLM and NTLMv2
      logons, to its port 1445) and keep the answers
      to each distinct request (interim answers with the final one) in
      SEEDS (one JSON record a line: the request's key and bytes and the
      answer's frames).
  smb-fuzz-peer.py SEEDS SEED [RATE]
      Serves the box from SEEDS alone: each request (a chain of compounded
      SMB2 requests, or one SMB1 request) gets the answer recorded for it,
      else for the request of its kind most like it, else "not supported";
      message ids (SMB1: the multiplex and process ids) are the request's.
      A RATE share (default 0.2) of the answers on port 4450 are changed by
      a random.Random seeded from SEED and the answer's number: status
      codes, credits, flags, NextCommand chains, message and session ids,
      signatures, the offsets and lengths in the bodies (data and security
      buffers, negotiate contexts), the frame's length. Port 4451 answers
      unchanged: the well-behaved server the box is still served by.
      Port 4452 floods sessions (SessionFlood below): new session and
      tree ids at every setup, sessions and trees expired and the
      connection dropped over and over.

A connection is closed 3 s after its first answer changed where the box
could lose it (ids, status, flags, lengths): the box waits for an answer
it dropped as long as the server is heard from. Each changed answer is logged with its number and what was changed. Ends
with a line "smbfuzz-peer: N answers, M mutated".
"""
import os
import socket
import struct
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "net"))
import fuzzpeer  # noqa: E402
from fuzzpeer import HOST, count, pump, shut  # noqa: E402

MAX_SEED_REPLY = 20000
BARE_LOGON_PORT = 1445  # smb-peer.sh with SMB_PEER_NTLM=1
STATUS_PENDING = 0x103
EDGES16 = (0, 1, 2, 8, 0x3F, 0x40, 0x41, 0x48, 0x7F, 0x80, 0xFF, 0x100, 0x1000, 0x7FFF, 0x8000, 0xFFFE, 0xFFFF)
EDGES32 = (0, 1, 4, 8, 0x40, 0x48, 0x1000, 0x10000, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFF8, 0xFFFFFFFF)
# Changes after which the box may not know the answer for its request's.
LOSSY = ("status", "flags", "next", "msgid", "cut", "drop", "dup", "grow")
STATUSES = (0, STATUS_PENDING, 0x80000005, 0x80000006, 0xC0000016, 0xC000000D, 0xC0000022, 0xC0000034,
            0xC000006D, 0xC00000BB, 0xC0000203, 0xC000035C, 0x00000104)


def read_frame(sock, buf):
    """(frame with its 4-byte header, rest) or (None, b"")."""
    while len(buf) < 4:
        d = sock.recv(65536)
        if not d:
            return None, b""
        buf += d
    n = struct.unpack(">I", buf[:4])[0] & 0xFFFFFF
    while len(buf) < 4 + n:
        d = sock.recv(65536)
        if not d:
            return None, b""
        buf += d
    return buf[:4 + n], buf[4 + n:]


def messages(frame):
    """Offsets of the SMB2 messages of a frame's NextCommand chain."""
    out, off = [], 4
    while off + 64 <= len(frame) and frame[off:off + 4] == b"\xfeSMB" and len(out) < 32:
        out.append(off)
        nxt = struct.unpack_from("<I", frame, off + 20)[0]
        if not nxt:
            break
        off += nxt
    return out


def request_key(frame):
    """(kind, the bytes that tell requests apart, ids) of a request, or None."""
    if len(frame) < 36 or frame[0] != 0:
        return None
    if frame[4:8] == b"\xfeSMB":
        msgs = messages(frame)
        cmds = [struct.unpack_from("<H", frame, o + 12)[0] for o in msgs]
        ids = [frame[o + 24:o + 32] for o in msgs]
        body = b"".join(frame[o + 64:o + 64 + (struct.unpack_from("<I", frame, o + 20)[0] or len(frame)) - 64]
                        for o in msgs)
        return "2/" + ",".join(map(str, cmds)), body, ids
    if frame[4:8] == b"\xffSMB":
        # A NEGOTIATE or SESSION_SETUP_ANDX without extended security is
        # the bare NTLM and NTLMv2 logon's: answered by its own seeds.
        kind = "1/%d%s" % (frame[8], "/bare" if bare_logon(frame) else "")
        return kind, frame[36:], [frame[16:18] + frame[30:32] + frame[34:36]]
    return None


def bare_logon(frame):
    """An SMB1 NEGOTIATE or SESSION_SETUP_ANDX that asks for no extended
    security (Flags2 lacks 0x0800)."""
    return (frame[4:8] == b"\xffSMB" and frame[8] in (0x72, 0x73) and len(frame) >= 16
            and not struct.unpack_from("<H", frame, 14)[0] & 0x0800)


def answer_id(frame):
    """The id an answer is matched to its request by."""
    if frame[4:8] == b"\xfeSMB" and len(frame) >= 36:
        return frame[28:36]
    if frame[4:8] == b"\xffSMB" and len(frame) >= 36:
        return frame[16:18] + frame[30:32] + frame[34:36]
    return None


def interim(frame):
    return frame[4:8] == b"\xfeSMB" and struct.unpack_from("<I", frame, 12)[0] == STATUS_PENDING


def split_frames(blob):
    out, pos = [], 0
    while pos + 4 <= len(blob):
        n = struct.unpack(">I", blob[pos:pos + 4])[0] & 0xFFFFFF
        out.append(bytearray(blob[pos:pos + 4 + n]))
        pos += 4 + n
    return out


def patch_ids(frames, ids):
    """The answers carry the request's ids: SMB2 message ids by their place
    in the chain, SMB1 process and multiplex ids."""
    for f in frames:
        if f[4:8] == b"\xfeSMB":
            for j, o in enumerate(messages(f)[:len(ids)]):
                f[o + 24:o + 32] = ids[j]
        elif f[4:8] == b"\xffSMB" and len(f) >= 36:
            f[16:18], f[30:32], f[34:36] = ids[0][0:2], ids[0][2:4], ids[0][4:6]


def not_supported(frame):
    """An error answer to each request of a frame that no recording answers
    (an echo gets its success)."""
    if frame[4:8] != b"\xfeSMB":
        h = bytearray(frame[4:36])
        struct.pack_into("<I", h, 5, 0xC00000BB)
        h[9] |= 0x80
        return struct.pack(">I", 35) + bytes(h) + b"\0\0\0"
    out = b""
    for o in messages(frame):
        h = bytearray(frame[o:o + 64])
        cmd = struct.unpack_from("<H", h, 12)[0]
        struct.pack_into("<I", h, 8, 0 if cmd == 13 else 0xC00000BB)
        struct.pack_into("<H", h, 14, 1)
        struct.pack_into("<I", h, 16, struct.unpack_from("<I", h, 16)[0] | 1)
        struct.pack_into("<I", h, 20, 0)
        h[48:64] = b"\0" * 16
        body = struct.pack("<HH", 4, 0) if cmd == 13 else struct.pack("<HBBI", 9, 0, 0, 0) + b"\0"
        msg = bytes(h) + body
        out += struct.pack(">I", len(msg)) + msg
    return out


# ---- mutations ----

def mutate_frame(r, f):
    """One change to an answer frame (bytearray, with its header); returns
    a description."""
    msgs = messages(f) or [4]
    o = r.choice(msgs)
    smb2 = f[o:o + 4] == b"\xfeSMB"
    kind = r.choice(("header", "header", "field16", "field32", "field32", "flip", "cut", "grow", "dup", "drop"))
    n = len(f)
    if kind == "header" and smb2 and o + 64 <= n:
        what = r.choice(("status", "credits", "flags", "next", "msgid", "session", "signature", "tree"))
        if what == "status":
            v = r.choice(STATUSES)
            struct.pack_into("<I", f, o + 8, v)
        elif what == "credits":
            v = r.choice(EDGES16)
            struct.pack_into("<H", f, o + 14, v)
        elif what == "flags":
            v = struct.unpack_from("<I", f, o + 16)[0] ^ r.choice((1, 2, 4, 8, 0x10000000))
            struct.pack_into("<I", f, o + 16, v)
        elif what == "next":
            v = r.choice(EDGES32 + (n - o - 4, n - o, n - o + 8, 8, 64, 72))
            struct.pack_into("<I", f, o + 20, v & 0xFFFFFFFF)
        elif what == "msgid":
            v = r.choice((0, 1, 0xFFFFFFFFFFFFFFFF, struct.unpack_from("<Q", f, o + 24)[0] + 1))
            struct.pack_into("<Q", f, o + 24, v)
        elif what == "session":
            v = r.choice((0, 1, 0xFFFFFFFFFFFFFFFF))
            struct.pack_into("<Q", f, o + 40, v)
        elif what == "tree":
            v = r.choice((0, 1, 0xFFFFFFFF))
            struct.pack_into("<I", f, o + 36, v)
        else:
            f[o + 48:o + 64] = bytes(r.randrange(256) for _ in range(16))
            v = 0
        return "%s@%d=%#x" % (what, o, v)
    start = o + (64 if smb2 else 32)
    if start >= n:
        start = 4
    if kind == "field16" and n - start >= 2:
        off = start + 2 * r.randrange((n - start) // 2)
        v = r.choice(EDGES16 + (n - o, n - o + 1, n - o - 1))
        struct.pack_into("<H", f, off, v & 0xFFFF)
        return "u16@%d=%#x" % (off, v & 0xFFFF)
    if kind in ("field16", "field32") and n - start >= 4:
        off = start + 2 * r.randrange((n - start - 2) // 2)
        v = r.choice(EDGES32 + (n - o, n - o + 1, n - o - 1))
        struct.pack_into("<I", f, off, v & 0xFFFFFFFF)
        return "u32@%d=%#x" % (off, v & 0xFFFFFFFF)
    if kind == "flip" and n > start:
        bit = r.randrange((n - start) * 8)
        f[start + bit // 8] ^= 1 << (bit % 8)
        return "flip@%d.%d" % (start + bit // 8, bit % 8)
    off = r.randrange(start, n + 1)
    if kind == "cut":
        del f[off:]
        return "cut@%d" % off
    if kind == "grow":
        extra = bytes(r.randrange(256) for _ in range(r.randrange(1, 64)))
        f[off:off] = extra
        return "grow@%d+%d" % (off, len(extra))
    if kind == "dup":
        chunk = f[off:off + r.randrange(1, 64)]
        f[off:off] = chunk
        return "dup@%d+%d" % (off, len(chunk))
    del f[off:off + r.randrange(1, 32)]
    return "drop@%d" % off


def framed(r, f):
    """The frame's bytes with its length set again (or, now and then, not):
    (bytes, close the connection after them, what was done)."""
    body = bytes(f[4:])
    good = struct.pack(">I", len(body)) + body
    if r.random() >= 0.06:
        return good, False, None
    kind = r.choice(("short", "long", "huge", "keepalive", "type"))
    if kind == "short":
        return struct.pack(">I", max(len(body) - r.randrange(1, 64), 0)) + body, True, kind
    if kind == "long":
        return struct.pack(">I", len(body) + r.randrange(1, 4096)) + body, True, kind
    if kind == "huge":
        return struct.pack(">I", 0xFFFFFF) + body[:64], True, kind
    if kind == "keepalive":
        return b"\x85\0\0\0" + good, False, kind
    return b"\x82\0\0\0" + good, True, kind


# ---- recording ----

def record_connection(down, rec):
    # The bare logons need the smbd that still takes NTLM and NTLMv2
    # outside NTLMSSP; the connection's NEGOTIATE says which it is.
    first, rest = read_frame(down, b"")
    if first is None:
        down.close()
        return
    up = socket.create_connection((HOST, BARE_LOGON_PORT if bare_logon(first) else 445))
    pending, lock, seen = {}, threading.Lock(), {}

    def answer(f):
        i = answer_id(f)
        with lock:
            p = pending.get(i)
            if p is not None:
                p[2].append(f)
                if not interim(f):
                    del pending[i]
                    rec.keep(p[0], p[1], b"".join(p[2]), p[3])
        down.sendall(f)

    def to_box():
        pump(up, read_frame, answer)
        shut(up, down)

    def request(f):
        k = request_key(f)
        if k:
            with lock:
                pending[k[2][0]] = (k[0], k[1], [], count(seen, k[0], k[1]))
        up.sendall(f)

    threading.Thread(target=to_box, daemon=True).start()
    request(first)
    left = [rest]

    def read(sock, buf):
        return read_frame(sock, (left.pop() if left else b"") + buf)

    pump(down, read, request)
    shut(up, down)


# ---- fuzzing ----

class Replayer(fuzzpeer.Replayer):
    def serve(self, c, fuzz):
        buf, seen, closing = b"", {}, None
        try:
            while True:
                f, buf = read_frame(c, buf)
                if f is None:
                    break
                k = request_key(f)
                if not k:
                    continue
                blob = self.book.find(k[0], k[1], count(seen, k[0], k[1]))
                frames = split_frames(blob) if blob else split_frames(not_supported(f))
                patch_ids(frames, k[2])
                out, close, changed = b"", False, False
                for fr in frames:
                    g, n = self.next_rng()
                    if fuzz and g.random() < self.rate:
                        what = [mutate_frame(g, fr) for _ in range(g.choice((1, 1, 1, 2, 3)))]
                        data, close, how = framed(g, fr)
                        # Answers the box may not match to their request.
                        changed = changed or any(w.split("@")[0] in LOSSY for w in what)
                        with self.lock:
                            self.mutated += 1
                        print("smbfuzz-peer: answer %d (%s): %s%s" % (n, k[0], " ".join(what),
                              " frame " + how if how else ""), flush=True)
                    else:
                        data = struct.pack(">I", len(fr) - 4) + bytes(fr[4:])
                    out += data
                    if close:
                        break
                c.sendall(out)
                if close:
                    break
                if changed and not closing:
                    # The box may not have known the answer for its
                    # request's (an id, a status, a length changed): a request waits
                    # for its answer as long as the server is heard from.
                    # The connection goes 3 s on, as a server's restart
                    # would; the box's requests go again on a new one.
                    closing = threading.Timer(3, shut, (c,))
                    closing.daemon = True
                    closing.start()
        except OSError:
            pass
        finally:
            c.close()


# ---- the sessions flood: new ids at every setup, expiries and drops ----

EXPIRIES = (0xC000035C, 0xC0000203, 0xC00000C9)  # session expired, user session deleted, network name deleted
SMB2_SESSION_SETUP, SMB2_TREE_CONNECT, SMB2_READ = 1, 3, 8


class SessionFlood:
    """The sessions-flood port (4452): answers from the seeds unchanged but
    for their ids: each SESSION_SETUP that starts a session gets a session
    id never given before, each TREE_CONNECT a tree id never given before,
    every other answer the ids its request named; each EVERY-th READ gets
    STATUS_NETWORK_SESSION_EXPIRED, STATUS_USER_SESSION_DELETED or
    STATUS_NETWORK_NAME_DELETED in turn, and a connection is closed at its
    DROP-th request (once the box has read through it), so that the box
    sets its session and tree up again and again. SMB2 only."""

    def __init__(self, rp, every=7, drop=30):
        self.rp, self.every, self.drop = rp, every, drop
        self.lock = threading.Lock()
        self.sessions = self.trees = self.expired = self.drops = self.reads = 0

    def next_id(self, what):
        with self.lock:
            n = getattr(self, what) + 1
            setattr(self, what, n)
        if what != "reads" and (n == 1 or n % 100 == 0):
            print("smbfuzz-peer: sessions flood: %d %s" % (n, what), flush=True)
        return n

    def answer(self, f, seen, count_on_conn):
        k = request_key(f)
        if not k or not k[0].startswith("2/"):
            return None
        blob = self.rp.book.find(k[0], k[1], count(seen, k[0], k[1]))
        frames = split_frames(blob) if blob else split_frames(not_supported(f))
        patch_ids(frames, k[2])
        reqs = messages(f)
        for fr in frames:
            for j, o in enumerate(messages(fr)):
                if j >= len(reqs):
                    break
                q = reqs[j]
                cmd = struct.unpack_from("<H", f, q + 12)[0]
                status = struct.unpack_from("<I", fr, o + 8)[0]
                sid = struct.unpack_from("<Q", f, q + 40)[0]
                if cmd == SMB2_SESSION_SETUP and sid == 0:
                    sid = (0x5e55 << 32) | self.next_id("sessions")
                struct.pack_into("<Q", fr, o + 40, sid)
                tid = struct.unpack_from("<I", f, q + 36)[0]
                if cmd == SMB2_TREE_CONNECT and status == 0:
                    tid = 0x7000 + self.next_id("trees")
                struct.pack_into("<I", fr, o + 36, tid)
                if cmd == SMB2_READ and status == 0 and self.next_id("reads") % self.every == 0:
                    struct.pack_into("<I", fr, o + 8, EXPIRIES[self.next_id("expired") % len(EXPIRIES)])
                    # An error answer's body: structure size 9, no data.
                    del fr[o + 64:]
                    fr[o + 64:] = struct.pack("<HBBI", 9, 0, 0, 0) + b"\0"
                    struct.pack_into("<I", fr, o + 20, 0)
                    del frames[frames.index(fr) + 1:]
                    return frames
        return frames

    def serve(self, c):
        buf, seen, n = b"", {}, 0
        try:
            while True:
                f, buf = read_frame(c, buf)
                if f is None:
                    break
                n += 1
                if n >= self.drop and self.reads:
                    self.next_id("drops")
                    break
                frames = self.answer(f, seen, n)
                if frames:
                    c.sendall(b"".join(struct.pack(">I", len(fr) - 4) + bytes(fr[4:]) for fr in frames))
        except OSError:
            pass
        finally:
            c.close()


def fuzz(path, seed, rate):
    rp = Replayer(path, seed, rate)
    flood = SessionFlood(rp)
    fuzzpeer.serve_ports((4452,), flood.serve)
    rp.run("smbfuzz-peer", (4450,), (4451,))


if __name__ == "__main__":
    if sys.argv[1] == "--record":
        fuzzpeer.record_seeds(sys.argv[2], MAX_SEED_REPLY, (4450, 4451), record_connection)
    else:
        fuzz(sys.argv[1], sys.argv[2], float(sys.argv[3]) if len(sys.argv) > 3 else 0.2)
