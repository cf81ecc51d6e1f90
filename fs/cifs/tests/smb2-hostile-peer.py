#!/usr/bin/env python3
"""A scripted SMB2 server that answers the box's client badly, on purpose.

Written from the protocol's public definition; it serves one share of a few
names and breaks the answers the names (or the port) ask for:

  port 4451  NEGOTIATE names a dialect that was never offered
  port 4452  the NTLMSSP CHALLENGE is cut to 20 bytes
  port 4453  the CHALLENGE's target information lies past its end
  port 4454  the SESSION_SETUP security buffer is not where it must be
  port 4455  a working first connection, closed at a CREATE of "drop";
             every later connection is closed at its NEGOTIATE
  port 4450  a working server, but:
    readlen    READ says it carries more data than the frame holds
    readbig    READ carries more than was asked for
    shortinfo  QUERY_INFO returns fewer bytes than the class needs
    badframe   QUERY_INFO's buffer runs past the frame (length mismatch)
    hugeframe  the answer's length prefix is absurd, then the socket closes
               (handles of the connection lost are unknown after it)
    baddir/    the third entry's name runs past the buffer
    longname/  an entry with a 64 KiB name
    loopdir/   entries whose next-entry offset points backwards
  and after the tree connect it sends break notices for handles and leases
  that do not exist, and a frame that is not SMB2 at all.
    fs/cifs/tests/smb2-hostile-peer.py [ADDRESS]
"""
import socket
import struct
import sys
import threading
import time

HOST = sys.argv[1] if len(sys.argv) > 1 else "192.0.2.1"
GOOD = bytes(range(256)) * 40  # 10240 bytes
NAMES = {
    "": ("dir", b""), "good": ("file", GOOD), "readlen": ("file", GOOD), "readbig": ("file", GOOD),
    "shortinfo": ("file", GOOD), "badframe": ("file", GOOD), "hugeframe": ("file", GOOD),
    "baddir": ("dir", b""), "longname": ("dir", b""), "loopdir": ("dir", b""),
}
STATUS_MORE = 0xC0000016
NOT_FOUND = 0xC0000034
NO_MORE_FILES = 0x80000006


def hdr(cmd, mid, status=0, credits=8, tree=1, session=0x1234, flags=1):
    return struct.pack("<4sHHIHHIIQIIQ16s", b"\xfeSMB", 64, 0, status, cmd, credits, flags, 0, mid, 0, tree,
                       session, b"\0" * 16)


def send(sock, data):
    sock.sendall(struct.pack(">I", len(data)) + data)


def err(cmd, mid, status):
    return hdr(cmd, mid, status) + struct.pack("<HHI", 9, 0, 0) + b"\0"


def challenge(mode):
    ti = struct.pack("<HH", 2, 8) + "TEST".encode("utf-16-le") + struct.pack("<HH", 0, 0)
    msg = b"NTLMSSP\0" + struct.pack("<I", 2) + struct.pack("<HHI", 0, 0, 48)
    msg += struct.pack("<I", 0xE2898215) + b"\x11" * 8 + b"\0" * 8
    tioff = 48 if mode != "tipast" else 4000
    msg += struct.pack("<HHI", len(ti), len(ti), tioff) + ti
    return msg[:20] if mode == "cut" else msg


def dir_entry(name, next_off, name_len=None, attrs=0x80, fid=100):
    u = name.encode("utf-16-le")
    n = len(u) if name_len is None else name_len
    e = struct.pack("<II", next_off, 0) + struct.pack("<QQQQQQ", 0, 0, 0, 0, 10, 4096)
    e += struct.pack("<IIIIQ", attrs, n, 0, 0, fid) + u
    return e


def pad8(b):
    return b + b"\0" * (-len(b) % 8)


def chain(entries):
    out = b""
    for k, e in enumerate(entries):
        last = k + 1 == len(entries)
        e = e if last else pad8(e)
        out += struct.pack("<I", 0 if last else len(e)) + e[4:]
    return out


def listing(path):
    if path == "baddir":
        return chain([dir_entry("a", 0), dir_entry("b", 0), dir_entry("c", 0, name_len=400)])
    if path == "longname":
        return dir_entry("x", 0, name_len=65536)
    if path == "loopdir":
        return pad8(dir_entry("p", 8)) + dir_entry("q", 0)
    names = [n for n in NAMES if n]
    return chain([dir_entry(n, 0, attrs=0x10 if NAMES[n][0] == "dir" else 0x80, fid=200 + k)
                  for k, n in enumerate(names)])


def all_info(kind, size, index):
    attrs = 0x10 if kind == "dir" else 0x80
    t = 132223104000000000
    b = struct.pack("<QQQQII", t, t, t, t, attrs, 0) + struct.pack("<QQIBBH", size, size, 1, 0, kind == "dir", 0)
    b += struct.pack("<QIIQIII", index, 0, 0, 0, 0, 0, 2) + b"x\0"
    return b


def serve(conn, mode, index):
    handles = {}
    listed = set()
    buf = b""
    try:
        while True:
            while len(buf) < 4 or len(buf) < 4 + struct.unpack(">I", buf[:4])[0]:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                buf += chunk
            n = struct.unpack(">I", buf[:4])[0]
            frame, buf = buf[4:4 + n], buf[4 + n:]
            cmd = struct.unpack_from("<H", frame, 12)[0]
            mid = struct.unpack_from("<Q", frame, 24)[0]
            sess = struct.unpack_from("<Q", frame, 40)[0]
            body = frame[64:]
            if mode == "negclose" and index and cmd == 0:
                return
            if cmd == 0:  # NEGOTIATE
                dialect = struct.unpack_from("<H", body, 36)[0]
                if mode == "dialect":
                    dialect = 0x0999
                r = struct.pack("<HHHH16sIIIIQQHHI", 65, 1, dialect, 0, b"G" * 16, 0, 65536, 65536, 65536,
                                0, 0, 128, 0, 0)
                send(conn, hdr(0, mid, session=0) + r)
            elif cmd == 1:  # SESSION_SETUP
                if sess == 0:
                    blob = challenge({"cut": "cut", "tipast": "tipast"}.get(mode, ""))
                    off = 72 if mode != "secoff" else 80
                    r = struct.pack("<HHHH", 9, 0, off, len(blob)) + blob
                    send(conn, hdr(1, mid, STATUS_MORE) + r)
                else:
                    send(conn, hdr(1, mid) + struct.pack("<HHHH", 9, 0, 72, 0))
            elif cmd == 3:  # TREE_CONNECT
                send(conn, hdr(3, mid) + struct.pack("<HBBIII", 16, 1, 0, 0, 0, 0x1F01FF))
                # Break notices for nothing this client holds, and noise.
                send(conn, hdr(18, 0xFFFFFFFFFFFFFFFF, tree=0, session=0) +
                     struct.pack("<HBBIQQ", 24, 1, 0, 0, 77, 77))
                send(conn, hdr(18, 0xFFFFFFFFFFFFFFFF, tree=0, session=0) +
                     struct.pack("<HHI16sIIIII", 44, 1, 1, b"K" * 16, 7, 0, 0, 0, 0))
                send(conn, b"\xffSMBgarbage" + b"\0" * 60)
            elif cmd in (2, 4):  # LOGOFF, TREE_DISCONNECT
                send(conn, hdr(cmd, mid) + struct.pack("<HH", 4, 0))
            elif cmd == 5:  # CREATE
                off, ln = struct.unpack_from("<HH", body, 44)
                name = frame[off:off + ln].decode("utf-16-le").replace("\\", "/")
                if mode == "negclose" and name == "drop":
                    return
                if name not in NAMES:
                    send(conn, err(5, mid, NOT_FOUND))
                    continue
                kind, data = NAMES[name]
                fid = len(handles) + 1
                handles[fid] = name
                attrs = 0x10 if kind == "dir" else 0x80
                t = 132223104000000000
                r = struct.pack("<HBBIQQQQQQII", 89, 0, 0, 1, t, t, t, t, len(data), len(data), attrs, 0)
                r += struct.pack("<QQII", fid, fid, 0, 0)
                send(conn, hdr(5, mid) + r)
            elif cmd == 6:  # CLOSE
                send(conn, hdr(6, mid) + struct.pack("<HHI", 60, 0, 0) + b"\0" * 52)
            elif cmd == 16:  # QUERY_INFO
                itype, cls = body[2], body[3]
                fid = struct.unpack_from("<Q", body, 24)[0]
                name = handles.get(fid, "")
                if itype == 2:
                    out = struct.pack("<QQQII", 1000, 500, 500, 8, 512)
                else:
                    kind, data = NAMES.get(name, ("file", b""))
                    out = all_info(kind, len(data), 1000 + list(NAMES).index(name))
                if name == "hugeframe":
                    conn.sendall(struct.pack(">I", 0xFFFFFF) + b"\0" * 64)
                    time.sleep(0.2)
                    return
                claimed = len(out)
                if name == "shortinfo":
                    out = out[:10]
                    claimed = 10
                if name == "badframe":
                    claimed = 5000
                send(conn, hdr(16, mid) + struct.pack("<HHI", 9, 72, claimed) + out)
            elif cmd == 14:  # QUERY_DIRECTORY
                fid = struct.unpack_from("<Q", body, 8)[0]
                name = handles.get(fid, "")
                if fid in listed:
                    send(conn, err(14, mid, NO_MORE_FILES))
                    continue
                listed.add(fid)
                out = listing(name)
                send(conn, hdr(14, mid) + struct.pack("<HHI", 9, 72, len(out)) + out)
            elif cmd == 8:  # READ
                length, offset, fid = struct.unpack_from("<IQQ", body, 4)
                if fid not in handles:  # a handle of an earlier connection
                    send(conn, err(8, mid, 0xC0000128))
                    continue
                name = handles[fid]
                data = NAMES.get(name, ("file", b""))[1][offset:offset + length]
                if not data:
                    send(conn, err(8, mid, 0xC0000011))
                    continue
                claimed = len(data)
                if name == "readlen":
                    claimed = len(data) + 3000
                if name == "readbig":
                    data = data + b"!" * 64
                    claimed = len(data) if length < len(data) else length + 64
                send(conn, hdr(8, mid) + struct.pack("<HBBIII", 17, 80, 0, claimed, 0, 0) + data)
            elif cmd == 9:  # WRITE
                length = struct.unpack_from("<I", body, 4)[0]
                send(conn, hdr(9, mid) + struct.pack("<HHIIHH", 17, 0, length, 0, 0, 0))
            elif cmd == 7:  # FLUSH
                send(conn, hdr(7, mid) + struct.pack("<HH", 4, 0))
            else:
                send(conn, err(cmd, mid, 0xC00000BB))
    except (ConnectionError, OSError):
        pass
    finally:
        conn.close()


def listen(port, mode):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((HOST, port))
    s.listen(8)
    index = 0
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c, mode, index), daemon=True).start()
        index += 1


for p, m in ((4451, "dialect"), (4452, "cut"), (4453, "tipast"), (4454, "secoff"), (4455, "negclose")):
    threading.Thread(target=listen, args=(p, m), daemon=True).start()
listen(4450, "ok")
