"""Mutations of ONC RPC replies and of their TCP record marking, for the
hostile-peer fuzzers of the network file systems (fs/nfs/tests,
fs/cifs/tests), written from the protocol standards. Every choice comes
from the random.Random the caller passes (one seeded by the run's seed and
the reply's index), so that one seed gives the same mutants again."""
import struct

# Values that sit on the edges of what a length, count or status allows.
EDGES = (0, 1, 2, 3, 4, 7, 8, 0x7F, 0x80, 0xFF, 0x100, 0x3FF, 0x400, 0xFFF, 0x1000, 0x1001, 0x7FFF, 0x8000,
         0xFFFF, 0x10000, 0x100000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF)
# Record marks: a last fragment of a length other than the data's, one that
# never ends, an empty fragment, one bigger than any reply.
MARKS = ("short", "long", "notlast", "empty", "huge", "split")


def body_mutation(r, data, start):
    """One change to data (a bytearray) from start on, on XDR's 4-byte grid
    mostly; returns a description."""
    n = len(data)
    words = max((n - start) // 4, 1)
    off = start + 4 * r.randrange(words)
    kind = r.choice(("edge", "edge", "edge", "near", "flip", "cut", "grow", "dup", "drop", "byte"))
    if kind in ("edge", "near") and off + 4 <= n:
        old = struct.unpack_from(">I", data, off)[0]
        v = r.choice(EDGES) if kind == "edge" else (old + r.choice((-4, -1, 1, 4, 8, 0x100))) & 0xFFFFFFFF
        struct.pack_into(">I", data, off, v)
        return "%s@%d=%#x" % (kind, off, v)
    if kind == "flip" and n > start:
        bit = r.randrange((n - start) * 8)
        data[start + bit // 8] ^= 1 << (bit % 8)
        return "flip@%d.%d" % (start + bit // 8, bit % 8)
    if kind == "cut" and off < n:
        del data[off:]
        return "cut@%d" % off
    if kind == "grow":
        extra = bytes(r.randrange(256) for _ in range(4 * r.randrange(1, 16)))
        data[off:off] = extra
        return "grow@%d+%d" % (off, len(extra))
    if kind == "dup" and off < n:
        chunk = data[off:off + 4 * r.randrange(1, 17)]
        data[off:off] = chunk
        return "dup@%d+%d" % (off, len(chunk))
    if kind == "drop" and off < n:
        k = 4 * r.randrange(1, 9)
        del data[off:off + k]
        return "drop@%d-%d" % (off, k)
    if n > start:
        i = r.randrange(start, n)
        data[i] = r.randrange(256)
        return "byte@%d" % i
    return "none"


def header_mutation(r, data):
    """A change to the reply header after the XID: the reply's state, the
    verifier's flavour and length (RPCSEC_GSS tokens too), the accept
    state and its mismatch range."""
    kind = r.choice(("denied", "accept", "verf", "verflen", "gsstoken", "mismatch"))
    if len(data) < 24:
        return "short-header"
    vlen = struct.unpack_from(">I", data, 16)[0]
    after = 20 + ((vlen + 3) & ~3) if vlen < 400 else 20
    if kind == "denied":
        # MSG_DENIED: RPC_MISMATCH with a range, or AUTH_ERROR with a status.
        how = r.randrange(3)
        del data[8:]
        data += struct.pack(">II", 1, how) + struct.pack(">II", r.choice(EDGES), r.choice(EDGES))
        return "denied-%d" % how
    if kind == "accept" and after + 4 <= len(data):
        v = r.choice((1, 2, 3, 4, 5, 6, 7, 0xFFFFFFFF))
        struct.pack_into(">I", data, after, v)
        return "accept=%d" % v
    if kind == "verf":
        v = r.choice((1, 2, 3, 6, 0x7FFFFFFF))
        struct.pack_into(">I", data, 12, v)
        return "verf=%d" % v
    if kind == "verflen":
        v = r.choice((4, 400, 401, 0x10000, 0xFFFFFFFF))
        struct.pack_into(">I", data, 16, v)
        return "verflen=%#x" % v
    if kind == "gsstoken":
        # An RPCSEC_GSS verifier: a checksum token of some length in place
        # of the flavour the call asked for.
        tok = bytes(r.randrange(256) for _ in range(r.choice((0, 1, 28, 37, 64, 399))))
        data[12:after] = struct.pack(">II", 6, len(tok)) + tok + b"\0" * ((4 - len(tok) % 4) % 4)
        return "gss-verf-%d" % len(tok)
    if after + 12 <= len(data):
        struct.pack_into(">III", data, after, 2, r.choice(EDGES), r.choice(EDGES))
        return "prog-mismatch"
    return "none"


def mutate_reply(r, reply, body_start):
    """reply (bytes) changed once to three times; body_start is where the
    procedure's results begin. Returns (bytes, [descriptions])."""
    data = bytearray(reply)
    what = []
    for _ in range(r.choice((1, 1, 1, 2, 3))):
        if r.random() < 0.12:
            what.append(header_mutation(r, data))
        else:
            what.append(body_mutation(r, data, min(body_start, len(data))))
    return bytes(data), what


def frame(r, reply, fuzz_marks):
    """The record-marked bytes for reply, and whether the connection must
    close after them (a mark that lies leaves the stream out of step)."""
    mark = struct.pack(">I", 0x80000000 | len(reply))
    if not fuzz_marks or r.random() >= 0.06:
        return mark + reply, False, None
    kind = r.choice(MARKS)
    n = len(reply)
    if kind == "split":
        # Many fragments, some empty: a receiver must join them.
        out, pos = b"", 0
        while pos < n:
            k = r.choice((0, 1, 3, 4, 17, 512))
            k = min(k, n - pos)
            last = pos + k >= n
            out += struct.pack(">I", (0x80000000 if last and k else 0) | k) + reply[pos:pos + k]
            pos += k
        return out + (b"" if n == 0 else b""), False, kind
    if kind == "short":
        return struct.pack(">I", 0x80000000 | max(n - r.randrange(1, 9), 0)) + reply, True, kind
    if kind == "long":
        return struct.pack(">I", 0x80000000 | (n + r.randrange(1, 4096))) + reply, True, kind
    if kind == "notlast":
        return struct.pack(">I", n) + reply, True, kind
    if kind == "empty":
        return struct.pack(">I", 0x80000000) + mark + reply, False, kind
    return struct.pack(">I", r.choice((0x7FFFFFFF, 0xFFFFFFFF, 0x80100000))) + reply[:64], True, kind


def results_offset(reply):
    """Where an accepted reply's results begin (after the verifier and the
    accept state), or len(reply)."""
    if len(reply) < 24:
        return len(reply)
    vlen = struct.unpack_from(">I", reply, 16)[0]
    return min(24 + ((vlen + 3) & ~3), len(reply))
