#!/usr/bin/env python3
"""A man in the middle between the box and the bed's smbd: it forwards each
connection to one of the servers of fs/cifs/tests/smb-peer.sh and changes
what the server answers, as anyone on the path could. Per listening port:

  4461, 4462, 4463  to port 4445 (signing required): the data of the 1st,
        3rd, 4th and 5th READ answers of the port has its last byte
        flipped, the signature left as it was (the box mounts 1.0, 2.1 and
        3.0 through them);
  4464, 4467  to port 4445: the 1st READ answer also names another
        command besides its flipped byte: SMB2 NEGOTIATE, whose answers are
        not signed, or an SMB1 LOCKING_ANDX that looks like the server's
        own break notice, which is not signed either (3.0 and 1.0);
  4465, 4466  to port 445 (no signing): on the port's first connection,
        from the second CREATE answer on (the first opens the share's
        root at the mount), every answer grants 0 credits;
  4468  to port 445: the first CREATE answer of the port comes after 40,000
        interim answers (STATUS_PENDING) that grant 65,535 credits each;
  4469, 4470  to port 4445: the 1st READ answer of the port that another
        READ follows in flight is relabelled with that READ's message id,
        its signature left as it was (3.0 and 2.1);
  4471, 4472  to port 445: on the port's first connection, once the box
        sent 100,000 bytes, nothing more is taken from it (a server that
        stopped reading; small socket buffers, so that the box's sends
        soon find no room), until the box gives the connection up;
  4473  to port 445: on the port's first two connections, READ and
        WRITE answers never reach the box (echoes and the rest still do),
        so that its readers and writers wait on a server that has stalled;
  4474  to port 4445: on the port's first connection, the answer to the
        box's first CREATE of a path ending in "forged" has its last byte
        flipped, the signature left as it was, and a frame that is no
        session message follows it at once (so that the box connects
        afresh while the answer's waiter has yet to run);
  4475, 4476  to port 4445: the port's first READ answer becomes an
        END_OF_FILE error (its header otherwise as it was, the signature
        left as it was), as if the file ended there.
  4477  to port 4445: the port's first QUERY_DIRECTORY answer becomes an
        unsigned NO_MORE_FILES, as if the directory were empty.
  4478  to port 445: the answer to the port's first SMB1 TRANSACTION2
        naming "lostname" (a stat of it) never reaches the box, nor the
        port's first SMB1 CREATE_DIRECTORY naming "lostdir" the server,
        while everything else goes through.
  4479  to port 445: the share's Unix capabilities (the SMB1 file-system
        query of level 0x200) are answered without the POSIX path
        operations (bit 0x20), as a server with Unix extensions but no
        POSIX opens answers.

Counts are per port, across connections, so that a reconnect does not
start them again. Reads the frames of the server's direction whole (a
4-byte length, then the SMB message); the box's direction goes through
untouched.
    fs/cifs/tests/smb-tamper-proxy.py [ADDRESS]
"""
import socket
import struct
import sys
import threading
import time

HOST = sys.argv[1] if len(sys.argv) > 1 else "192.0.2.1"
PORTS = {4461: ("sign", 4445), 4462: ("sign", 4445), 4463: ("sign", 4445), 4464: ("command", 4445),
         4465: ("credits", 445), 4466: ("credits", 445), 4467: ("command", 4445), 4468: ("flood", 445),
         4469: ("relabel", 4445), 4470: ("relabel", 4445),
         4471: ("stall", 445), 4472: ("stall", 445), 4473: ("hold", 445),
         4474: ("forge", 4445), 4475: ("eof", 4445), 4476: ("eof", 4445), 4477: ("nomore", 4445),
         4478: ("lose", 445), 4479: ("nopathops", 445)}
STALL_AFTER = 100000
FLOOD = 40000
SIGN_TAMPERED = {1, 3, 4, 5}
SMB2_CREATE, SMB2_READ, SMB2_WRITE, SMB2_QUERY_DIRECTORY, SMB1_READ_ANDX = 5, 8, 9, 0x0E, 0x2E
STATUS_END_OF_FILE, STATUS_NO_MORE_FILES = 0xC0000011, 0x80000006
SMB2_FLAGS_SIGNED = 0x8
SMB1_TRANSACTION2 = 0x32
SMB1_CREATE_DIRECTORY = 0x00


class Port:
    def __init__(self, mode):
        self.mode = mode
        self.lock = threading.Lock()
        self.reads = 0
        self.connections = 0
        self.dropped = False


def read_exact(sock, n):
    buf = b""
    while len(buf) < n:
        more = sock.recv(n - len(buf))
        if not more:
            return None
        buf += more
    return buf


def command(msg):
    """(SMB2?, command) of a message."""
    if msg[:4] == b"\xfeSMB":
        return True, struct.unpack_from("<H", msg, 12)[0]
    return False, msg[4] if len(msg) > 4 else None


def is_read_answer(msg):
    smb2, cmd = command(msg)
    if smb2:
        return cmd == SMB2_READ and struct.unpack_from("<I", msg, 8)[0] == 0
    return cmd == SMB1_READ_ANDX and struct.unpack_from("<I", msg, 5)[0] == 0


def interim(msg):
    """An interim answer to the request MSG answers, granting all it can."""
    h = bytearray(msg[:64])
    struct.pack_into("<IHH", h, 8, 0x103, struct.unpack_from("<H", msg, 12)[0], 65535)
    body = struct.pack("<HBBI", 9, 0, 0, 0) + b"\0"
    return struct.pack(">I", 64 + len(body)) + bytes(h) + body


def forged(port, state, msg):
    """The answer to the CREATE of "...forged" on the port's first
    connection, changed, and a frame that makes the box reconnect."""
    smb2, cmd = command(msg)
    if not smb2 or cmd != SMB2_CREATE or state["conn"] != 1:
        return None
    mid = struct.unpack_from("<Q", msg, 24)[0]
    with port.lock:
        if mid not in state["forge"] or port.reads:
            return None
        port.reads = 1
    msg = bytearray(msg)
    msg[-1] ^= 0xFF
    return struct.pack(">I", len(msg)) + bytes(msg) + b"\x99\0\0\0"


def before(port, msg):
    """Frames the box gets ahead of MSG."""
    if port.mode != "flood":
        return b""
    smb2, cmd = command(msg)
    with port.lock:
        first = smb2 and cmd == SMB2_CREATE and not port.reads
        port.reads += first
    return interim(msg) * FLOOD if first else b""


def tamper(port, state, msg):
    msg = bytearray(msg)
    smb2, cmd = command(msg)
    if port.mode == "flood":
        return bytes(msg)
    if port.mode == "credits":
        # (The mount's own CREATE, of the share's root to ask what the
        # share is, still grants its credits.)
        if smb2 and cmd == SMB2_CREATE:
            state["creates"] += 1
        if smb2 and state["conn"] == 1 and (state["zero"] or (cmd == SMB2_CREATE and state["creates"] > 1)):
            state["zero"] = True
            struct.pack_into("<H", msg, 14, 0)
        return bytes(msg)
    if port.mode == "nomore":
        if not smb2 or cmd != SMB2_QUERY_DIRECTORY or struct.unpack_from("<I", msg, 8)[0] != 0:
            return bytes(msg)
        with port.lock:
            port.reads += 1
            if port.reads > 1:
                return bytes(msg)
        struct.pack_into("<I", msg, 8, STATUS_NO_MORE_FILES)
        struct.pack_into("<I", msg, 16, struct.unpack_from("<I", msg, 16)[0] & ~SMB2_FLAGS_SIGNED)
        msg[48:64] = bytes(16)
        return bytes(msg[:64]) + struct.pack("<HBBIB", 9, 0, 0, 0, 0)
    if not is_read_answer(msg):
        return bytes(msg)
    if port.mode == "relabel":
        return relabel(port, state, msg)
    if port.mode == "eof":
        with port.lock:
            port.reads += 1
            if port.reads > 1:
                return bytes(msg)
        struct.pack_into("<I", msg, 8, STATUS_END_OF_FILE)
        return bytes(msg[:64]) + struct.pack("<HBBIB", 9, 0, 0, 0, 0)
    with port.lock:
        port.reads += 1
        n = port.reads
    if port.mode == "sign" and n in SIGN_TAMPERED or port.mode == "command" and n == 1:
        msg[-1] ^= 0xFF
        if port.mode == "command":
            if smb2:
                struct.pack_into("<H", msg, 12, 0)
            else:
                msg[4] = 0x24
                msg[39] |= 0x02
    return bytes(msg)


def relabel(port, state, msg):
    """The port's first READ answer, for a request another READ followed,
    named as the answer to that one."""
    mid = struct.unpack_from("<Q", msg, 24)[0]
    for _ in range(50):  # the next READ may still be on its way
        with port.lock:
            later = [m for m in state["reads"] if m > mid]
            if port.reads:
                return bytes(msg)
            if later:
                port.reads = 1
                struct.pack_into("<Q", msg, 24, min(later))
                return bytes(msg)
        time.sleep(0.02)
    return bytes(msg)


def close_both(up, down):
    """Either side gone ends the other's direction too."""
    for s in (up, down):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def server_to_box(port, state, up, down):
    try:
        while True:
            head = read_exact(up, 4)
            if head is None:
                break
            n = struct.unpack(">I", head)[0] & 0xFFFFFF
            msg = read_exact(up, n) if n else b""
            if msg is None:
                break
            if port.mode == "hold" and state["conn"] <= 2 and command(msg)[1] in (SMB2_READ, SMB2_WRITE):
                continue
            if port.mode == "lose" and head[0] == 0 and command(msg) == (False, SMB1_TRANSACTION2):
                mid = struct.unpack_from("<H", msg, 30)[0]
                with port.lock:
                    if mid in state["forge"] and not port.reads:
                        port.reads = 1
                        continue
            if port.mode == "nopathops" and head[0] == 0:
                msg = hide_path_ops(state, msg)
            changed = forged(port, state, msg) if port.mode == "forge" and head[0] == 0 and n >= 64 else None
            if changed:
                down.sendall(changed)
                continue
            if head[0] == 0 and n >= 32:
                out = tamper(port, state, msg)
                down.sendall(before(port, msg) + struct.pack(">I", len(out)) + out)
            else:
                down.sendall(head + msg)
    except OSError:
        pass
    close_both(up, down)


def note_forge_creates(port, state, data):
    """The message ids of the box's CREATEs of a path ending in "forged"
    (before the data go on, so that the answer finds them)."""
    state["buf"] += data
    buf = state["buf"]
    while len(buf) >= 4 and len(buf) >= 4 + (struct.unpack(">I", buf[:4])[0] & 0xFFFFFF):
        n = struct.unpack(">I", buf[:4])[0] & 0xFFFFFF
        msg, buf = buf[4:4 + n], buf[4 + n:]
        if len(msg) >= 64 + 48 and msg[:4] == b"\xfeSMB" and struct.unpack_from("<H", msg, 12)[0] == SMB2_CREATE:
            off, length = struct.unpack_from("<HH", msg, 64 + 44)
            if msg[off:off + length].decode("utf-16-le", "replace").endswith("forged"):
                with port.lock:
                    state["forge"].add(struct.unpack_from("<Q", msg, 24)[0])
    state["buf"] = buf


def note_lost_stats(port, state, data):
    """The message ids of the box's SMB1 TRANSACTION2s naming "lostname"."""
    state["buf"] += data
    buf = state["buf"]
    while len(buf) >= 4 and len(buf) >= 4 + (struct.unpack(">I", buf[:4])[0] & 0xFFFFFF):
        n = struct.unpack(">I", buf[:4])[0] & 0xFFFFFF
        msg, buf = buf[4:4 + n], buf[4 + n:]
        if len(msg) >= 32 and command(msg) == (False, SMB1_TRANSACTION2) and "lostname".encode("utf-16-le") in msg:
            with port.lock:
                state["forge"].add(struct.unpack_from("<H", msg, 30)[0])
    state["buf"] = buf


def without_lost_mkdir(port, pending):
    """The whole frames of PENDING but the port's first SMB1
    CREATE_DIRECTORY of "lostdir", and what is left of a frame."""
    out = b""
    while len(pending) >= 4 and len(pending) >= 4 + (struct.unpack(">I", pending[:4])[0] & 0xFFFFFF):
        n = 4 + (struct.unpack(">I", pending[:4])[0] & 0xFFFFFF)
        frame, pending = pending[:n], pending[n:]
        msg = frame[4:]
        if (not port.dropped and len(msg) >= 32 and command(msg) == (False, SMB1_CREATE_DIRECTORY)
                and "lostdir".encode("utf-16-le") in msg):
            port.dropped = True
            continue
        out += frame
    return out, pending


def note_unix_info(port, state, data):
    """The message ids of the box's SMB1 TRANSACTION2 file-system queries
    of the Unix capabilities (subcommand 3, level 0x200)."""
    state["buf"] += data
    buf = state["buf"]
    while len(buf) >= 4 and len(buf) >= 4 + (struct.unpack(">I", buf[:4])[0] & 0xFFFFFF):
        n = struct.unpack(">I", buf[:4])[0] & 0xFFFFFF
        msg, buf = buf[4:4 + n], buf[4 + n:]
        if len(msg) >= 33 + 30 and command(msg) == (False, SMB1_TRANSACTION2):
            w = msg[33:]
            poff = struct.unpack_from("<H", w, 20)[0]
            if struct.unpack_from("<H", w, 28)[0] == 3 and msg[poff:poff + 2] == b"\x00\x02":
                with port.lock:
                    state["forge"].add(struct.unpack_from("<H", msg, 30)[0])
    state["buf"] = buf


def hide_path_ops(state, msg):
    """A Unix capabilities answer without the POSIX path operations."""
    if len(msg) < 33 + 16 or command(msg) != (False, SMB1_TRANSACTION2):
        return msg
    if struct.unpack_from("<H", msg, 30)[0] not in state["forge"]:
        return msg
    count, off = struct.unpack_from("<HH", msg, 33 + 12)
    if count < 12 or off + 12 > len(msg):
        return msg
    msg = bytearray(msg)
    struct.pack_into("<Q", msg, off + 4, struct.unpack_from("<Q", msg, off + 4)[0] & ~0x20)
    return bytes(msg)


def box_to_server(port, state, up, down):
    sent = 0
    buf = b""
    pending = b""
    try:
        while True:
            if port.mode == "stall" and state["conn"] == 1 and sent >= STALL_AFTER:
                # Taking nothing more; the box's shutdown ends the wait.
                if not down.recv(1, socket.MSG_PEEK):
                    break
                threading.Event().wait(0.2)
                continue
            data = down.recv(4096 if port.mode == "stall" else 65536)
            if not data:
                break
            sent += len(data)
            if port.mode == "forge":
                note_forge_creates(port, state, data)
            if port.mode == "lose":
                note_lost_stats(port, state, data)
                data, pending = without_lost_mkdir(port, pending + data)
            if port.mode == "nopathops":
                note_unix_info(port, state, data)
            up.sendall(data)
            if port.mode != "relabel":
                continue
            # The message ids of the box's READ requests, in order.
            buf += data
            while len(buf) >= 4 and len(buf) >= 4 + (struct.unpack(">I", buf[:4])[0] & 0xFFFFFF):
                n = struct.unpack(">I", buf[:4])[0] & 0xFFFFFF
                msg, buf = buf[4:4 + n], buf[4 + n:]
                if msg[:4] == b"\xfeSMB" and struct.unpack_from("<H", msg, 12)[0] == SMB2_READ:
                    with port.lock:
                        state["reads"].append(struct.unpack_from("<Q", msg, 24)[0])
    except OSError:
        pass
    close_both(up, down)


def serve(listen_port, upstream):
    port = Port(PORTS[listen_port][0])
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if port.mode == "stall":
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
    ls.bind((HOST, listen_port))
    ls.listen(8)
    while True:
        down, _ = ls.accept()
        try:
            up = socket.create_connection((HOST, upstream))
        except OSError:
            down.close()
            continue
        for s in (up, down):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with port.lock:
            port.connections += 1
            state = {"conn": port.connections, "zero": False, "creates": 0, "reads": [], "forge": set(), "buf": b""}
        threading.Thread(target=server_to_box, args=(port, state, up, down), daemon=True).start()
        threading.Thread(target=box_to_server, args=(port, state, up, down), daemon=True).start()


for p, (_, upstream) in PORTS.items():
    threading.Thread(target=serve, args=(p, upstream), daemon=True).start()
threading.Event().wait()
