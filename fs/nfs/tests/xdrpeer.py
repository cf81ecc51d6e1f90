"""XDR and ONC RPC record framing for the scripted NFS peers of the
tests (nfs2-peer.py, nfs4-hostile-peer.py), written from the protocol
standards."""
import socket
import struct
import threading


class Unpacker:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def u32(self):
        v = struct.unpack_from(">I", self.data, self.pos)[0]
        self.pos += 4
        return v

    def u64(self):
        v = struct.unpack_from(">Q", self.data, self.pos)[0]
        self.pos += 8
        return v

    def fixed(self, n):
        v = self.data[self.pos:self.pos + n]
        self.pos += (n + 3) & ~3
        return v

    def opaque(self):
        return self.fixed(self.u32())

    def bitmap(self):
        return [self.u32() for _ in range(self.u32())]


def u32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def u64(v):
    return struct.pack(">Q", v & 0xFFFFFFFFFFFFFFFF)


def opaque(b):
    return u32(len(b)) + b + b"\0" * ((4 - len(b) % 4) % 4)


def read_record(sock, buf):
    """(record, rest of buf) from a record-marked stream, or (None, b"")
    once the peer closes."""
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


# What the serving thread has read past the record it is answering.
read_ahead = threading.local()


def waiting_records(c):
    """The whole records that have arrived on c after the one the calling
    thread is answering (in its read-ahead or still in the socket)."""
    try:
        buf = getattr(read_ahead, "buf", b"") + c.recv(1 << 20, socket.MSG_PEEK | socket.MSG_DONTWAIT)
    except BlockingIOError:
        buf = getattr(read_ahead, "buf", b"")
    out, cur = [], b""
    while len(buf) >= 4:
        mark = struct.unpack(">I", buf[:4])[0]
        if len(buf) < 4 + (mark & 0x7FFFFFFF):
            break
        cur += buf[4:4 + (mark & 0x7FFFFFFF)]
        if mark >> 31:
            out.append(cur)
            cur = b""
        buf = buf[4 + (mark & 0x7FFFFFFF):]
    return out


def records_waiting(c):
    """How many whole records are waiting on c (see waiting_records)."""
    return len(waiting_records(c))


def serve_records(c, dispatch):
    """Answers the RPC records arriving on the TCP connection c with
    dispatch(record) (None: no answer) until the peer closes."""
    buf = b""
    try:
        while True:
            record, buf = read_record(c, buf)
            if record is None:
                return
            read_ahead.buf = buf
            reply = dispatch(record)
            if reply:
                c.sendall(u32(0x80000000 | len(reply)) + reply)
    finally:
        c.close()
