#!/usr/bin/env python3
"""A scripted SMB server that answers the box's client badly, on purpose.

Written from the protocol's public definition; it serves one share of a few
names and breaks the answers the names (or the port) ask for. SMB2:

  port 4451  NEGOTIATE names a dialect that was never offered
  port 4452  the NTLMSSP CHALLENGE is cut to 20 bytes
  port 4453  the CHALLENGE's target information lies past its end
  port 4454  the SESSION_SETUP security buffer is not where it must be
  port 4455  a working first connection, closed at a CREATE of "drop";
             every later connection is closed at its NEGOTIATE
  port 4450  a working server, but:
    readlen    READ says it carries more data than the frame holds
    readbig    READ carries more than was asked for
    readcut    the first READ sends two pages and a little of the third,
               then the connection closes; afterwards a READ of any of
               those first two pages is refused (only the rest may be
               asked for again)
    writeshort every WRITE is answered as one byte short (its SET_INFO
               requests succeed, changing nothing)
    shortinfo  QUERY_INFO returns fewer bytes than the class needs
    badframe   QUERY_INFO's buffer runs past the frame (length mismatch)
    hugeframe  the answer's length prefix is absurd, then the socket closes
               (handles of the connection lost are unknown after it)
    baddir/    the third entry's name runs past the buffer
    longname/  an entry with a 64 KiB name
    loopdir/   entries whose next-entry offset points backwards
    wrapdir/   an entry whose next-entry offset is 2 GiB
    zeroino/   entries whose file ids are 0 (no number for them)
    asdir      a name nobody made, whose CREATE succeeds as a directory
               (the client asked for a file)
    flipdir    a file, whose opens for its data are answered as of a
               directory
    closes     how many of the handles so answered have been closed
    intent     the create options of the CREATE that opened it, in hex
    delintent  the create options of the last CREATE that opened it to
               delete it (it stays), in hex
    asked      a file whose SET_INFO requests succeed (nothing changes)
    askedlog   the desired access (hex) and the disposition of the first
               CREATE of "asked" since the last CREATE of this name (0 0
               when none came)
    readhang   its first READ is never answered (echoes still are)
    cpsrc      a file to copy on the server (a resume key for any handle)
    cpdst      a copy target whose server takes chunks of 4096 bytes at
               most: a larger one is refused, naming that size
    cpnone     a copy target refusing every chunk, naming 2048 bytes
    cplog      the chunk lengths asked for so far ("!" after a refused one)
    secmode    the SecurityMode of the last NEGOTIATE
    noatime    QUERY_INFO reports its access time as 0
    twin1/     two directories QUERY_INFO gives one file number
    twin2/
    noino      a file QUERY_INFO gives file number 0
    symlink    a symbolic link to "good" kept as a reparse point: a CREATE
               of it stops there (STOPPED_ON_SYMLINK with the link's
               record) unless it asks for the reparse point itself
    leased     every CREATE that asks for a lease is preceded by a lease
               break (acknowledgement required, to no caching) for its
               key, then answered with read, handle and write caching
    stale      opened as handle 77, with a batch oplock
    racy       opened as handle 88 with a batch oplock, the answer
               preceded by a break of that handle to level II (as a
               break that overtakes the box's listing of the handle)
    seen       what the server saw, in five 3-digit numbers: READs of
               "leased"; acknowledgements of its breaks to no caching;
               any other break acknowledgements; those for the lease key
               of the notice below; those of "racy"'s break (by handle)
  It grants leases, and after the tree connect it sends break notices for
  handle 77 and a lease key nobody holds, and a frame that is not SMB2
  at all.
SMB1 with a bare challenge (NTLM and NTLMv2 logons), ports 4460-4465: the
NEGOTIATE's challenge cut to 4 bytes; LAN Manager's 13-word answer; an
extended-security answer with its GUID cut; a 4-word SESSION_SETUP_ANDX
answer; one whose byte count runs past the frame; one whose domain string
is unterminated at the frame's odd end; a server without Unicode, which
refuses a session set-up whose names are not bytes (the rest of these two
servers works). Port 4467 requires signing of a bare NTLMv2 session and
checks every signature (SignedSession).
SMB1 (NT LM 0.12, no Unix extensions), ports 4456 and 4457 log on with
NTLMSSP; the answer to the AUTHENTICATE names the server "Hostile" in
"HOSTDOM" with, as its network OS, the request's maximum buffer size,
session key and capabilities and whether the client's two names followed
its blob. Ports 4468 and 4469 break that logon: the NEGOTIATE answered
with success and no CHALLENGE; the AUTHENTICATE's answer naming a blob
longer than its bytes.
SMB1, port 4456: a share in DFS whose
links answer GET_DFS_REFERRAL badly, and files whose EA lists are bad
(and "linkshare", a share that is itself a DFS link to it):
    dfscount   a referral count far beyond the entries sent
    dfsoffset  a target offset past the referral data
    dfscut     referral data shorter than its header
    dfsparts   the answer says more data follows in another frame
    dfsversion an entry of a version never asked for
    dfsempty   a target made of backslashes only
    dfsnoterm  a target without its terminator, up to the data's end
    eagood     one attribute, user.colour = "blue"
    eabig      the list says it is longer than the data sent
    eaname     an entry's name runs past the list
    eavalue    an entry's value runs past the list
    eacut      fewer bytes than the list's length field
    badnext/   a directory whose search handle the server loses after
               the first batch (FIND_NEXT2: invalid handle)
    nofull/    a directory listed only at the directory level (the
               level with file numbers is not supported)
    (any)      a hard link (NT_RENAME) is refused as an invalid parameter
    busy       a RENAME of it is refused as a sharing violation (open
               elsewhere); its handle can be renamed
    inuse      a DELETE of it is refused so; its handle can be renamed and
               marked to be deleted at its close
    rp-*       reparse points that open only as such: a symbolic link
               (rp-link), the NFS form of one (rp-nfs) and of a device
               (rp-dev), an answer whose data lie past 512 (rp-far), an
               unknown tag (rp-other)
SMB1 without the NT SMBs (an older server), port 4457: no NT create, no
NT information levels; it opens with OPEN_ANDX (refusing any access but
reading to "ro"), answers QUERY_INFORMATION in its local time (60 minutes
behind UTC), lists at the standard level (two entries a batch, going
on after the resume key and name it is given), its own file numbers
("legacy" and "legacy-link" are one file), the allocation, device and attribute file-system levels, and
keeps what the box writes; "pieces.log" tells the data length of every
WRITE_ANDX to "pieces" ("w" and the length) and the minimum count of
every READ_ANDX of it ("r" and the count); "pids.log" the process id of
every WRITE_ANDX ("w") and READ_ANDX ("r") of "pids" since it was last
opened.
    fs/cifs/tests/smb-hostile-peer.py [ADDRESS]
"""
import hashlib
import hmac
import socket
import struct
import sys
import threading
import time

HOST = sys.argv[1] if len(sys.argv) > 1 else "192.0.2.1"
GOOD = bytes(range(256)) * 40  # 10240 bytes
NAMES = {
    "": ("dir", b""), "good": ("file", GOOD), "readlen": ("file", GOOD), "readbig": ("file", GOOD),
    "readcut": ("file", GOOD), "writeshort": ("file", GOOD),
    "shortinfo": ("file", GOOD), "badframe": ("file", GOOD), "hugeframe": ("file", GOOD),
    "baddir": ("dir", b""), "longname": ("dir", b""), "loopdir": ("dir", b""),
    "wrapdir": ("dir", b""), "zeroino": ("dir", b""), "leased": ("file", GOOD), "stale": ("file", GOOD), "seen": ("file", None), "racy": ("file", GOOD),
    "flipdir": ("file", GOOD), "closes": ("file", None), "readhang": ("file", GOOD),
    "intent": ("file", None), "delintent": ("file", None), "nounlock": ("file", GOOD),
    "asked": ("file", GOOD), "askedlog": ("file", None),
    "secmode": ("file", None), "noatime": ("file", GOOD), "twin1": ("dir", b""), "twin2": ("dir", b""), "noino": ("file", GOOD), "cpsrc": ("file", GOOD), "cpdst": ("file", b""), "cpnone": ("file", b""), "cplog": ("file", None),
}
# The largest chunk a server-side copy into each target may move; the
# chunk lengths asked for ("!" where refused).
COPY_LIMIT = {"cpdst": 4096, "cpnone": 0}
COPIES = []
NOBODY_KEY = b"K" * 16
# What the box did to "leased" and the breaks (global: one box at a time).
SEEN = {"reads": 0, "acks": 0, "stray": 0, "nobody": 0, "racy": 0, "closes": 0, "intent": 0, "delintent": 0,
        "secmode": 0}
ASKED = {"armed": False, "access": 0, "disposition": 0, "shown": (0, 0)}
BROKEN_KEYS = set()
LIED = set()  # (connection, handle) of the answers that named a directory


def content(name):
    kind, data = NAMES.get(name, ("file", b""))
    if name == "seen":
        data = ("%03d %03d %03d %03d %03d\n" % tuple(SEEN[k] for k in ("reads", "acks", "stray", "nobody", "racy"))).encode()
    if name == "closes":
        data = b"%d\n" % SEEN["closes"]
    if name in ("intent", "delintent"):
        data = b"%08x\n" % SEEN[name]
    if name == "secmode":
        data = b"%d\n" % SEEN["secmode"]
    if name == "cplog":
        data = (" ".join(COPIES) + "\n").encode()
    if name == "askedlog":
        data = b"%08x %d\n" % ASKED["shown"]
    return data


def lease_key(frame):
    """The key of a CREATE's lease context, or None."""
    body = frame[64:]
    at, total = struct.unpack_from("<II", body, 48)
    end = at + total
    while total and at + 16 <= end <= len(frame):
        nxt, name_off, name_len, _, data_off, data_len = struct.unpack_from("<IHHHHI", frame, at)
        if frame[at + name_off:at + name_off + name_len] == b"RqLs" and data_len >= 16:
            return frame[at + data_off:at + data_off + 16]
        if not nxt:
            break
        at += nxt
    return None


def lease_granted(key):
    """A version 2 lease context granting read, handle and write caching."""
    data = key + struct.pack("<IIQ", 7, 0, 0) + b"\0" * 16 + struct.pack("<HH", 1, 0)
    return struct.pack("<IHHHHI", 0, 16, 4, 0, 24, len(data)) + b"RqLs\0\0\0\0" + data
STATUS_MORE = 0xC0000016
NOT_FOUND = 0xC0000034
NO_MORE_FILES = 0x80000006
READ_CUT = {"done": False}
READ_HANG = {"done": False}


def hdr(cmd, mid, status=0, credits=8, tree=1, session=0x1234, flags=1):
    return struct.pack("<4sHHIHHIIQIIQ16s", b"\xfeSMB", 64, 0, status, cmd, credits, flags, 0, mid, 0, tree,
                       session, b"\0" * 16)


def send(sock, data):
    sock.sendall(struct.pack(">I", len(data)) + data)


def err(cmd, mid, status):
    return hdr(cmd, mid, status) + struct.pack("<HHI", 9, 0, 0) + b"\0"


def stopped_on_symlink(mid, target):
    """A CREATE's answer at a symbolic link: its record as the error data."""
    sub = target.replace("/", "\\").encode("utf-16-le")
    names = sub + sub  # the substitute name, then the print name
    rec = struct.pack("<IIIHHHHHHI", 0, 0x4C4D5953, 0xA000000C, 12 + len(names), 0, 0, len(sub), len(sub),
                      len(sub), 1) + names
    rec = struct.pack("<I", len(rec) - 4) + rec[4:]
    return hdr(5, mid, 0x8000002D) + struct.pack("<HHI", 9, 0, len(rec)) + rec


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
    if path == "wrapdir":  # a pointer moved this far wraps round below the buffer
        return pad8(dir_entry("w", 0x80000000)) + dir_entry("x", 0)
    if path == "zeroino":
        return chain([dir_entry(n, 0, fid=0) for n in ("z1", "z2", "z3")])
    names = [n for n in NAMES if n]
    return chain([dir_entry(n, 0, attrs=0x10 if NAMES[n][0] == "dir" else 0x80, fid=200 + k)
                  for k, n in enumerate(names)])


def all_info(kind, size, index):
    attrs = 0x10 if kind == "dir" else 0x80
    t = 132223104000000000
    b = struct.pack("<QQQQII", t, t, t, t, attrs, 0) + struct.pack("<QQIBBH", size, size, 1, 0, kind == "dir", 0)
    b += struct.pack("<QIIQIII", index, 0, 0, 0, 0, 0, 2) + b"x\0"
    return b


def frames(conn):
    """The frames a connection sends, each without its length prefix."""
    buf = b""
    while True:
        while len(buf) < 4 or len(buf) < 4 + struct.unpack(">I", buf[:4])[0]:
            chunk = conn.recv(65536)
            if not chunk:
                return
            buf += chunk
        n = struct.unpack(">I", buf[:4])[0]
        frame, buf = buf[4:4 + n], buf[4 + n:]
        yield frame


def serve(conn, mode, index):
    handles = {}
    listed = set()
    try:
        for frame in frames(conn):
            cmd = struct.unpack_from("<H", frame, 12)[0]
            mid = struct.unpack_from("<Q", frame, 24)[0]
            sess = struct.unpack_from("<Q", frame, 40)[0]
            body = frame[64:]
            if mode == "negclose" and index and cmd == 0:
                return
            if cmd == 0:  # NEGOTIATE
                dialect = struct.unpack_from("<H", body, 36)[0]
                SEEN["secmode"] = struct.unpack_from("<H", body, 4)[0]
                if mode == "dialect":
                    dialect = 0x0999
                caps = 2 if mode == "ok" else 0  # leasing
                r = struct.pack("<HHHH16sIIIIQQHHI", 65, 1, dialect, 0, b"G" * 16, caps, 65536, 65536, 65536,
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
                     struct.pack("<HHI16sIIIII", 44, 1, 1, NOBODY_KEY, 7, 0, 0, 0, 0))
                send(conn, b"\xffSMBgarbage" + b"\0" * 60)
            elif cmd in (2, 4):  # LOGOFF, TREE_DISCONNECT
                send(conn, hdr(cmd, mid) + struct.pack("<HH", 4, 0))
            elif cmd == 5:  # CREATE
                off, ln = struct.unpack_from("<HH", body, 44)
                name = frame[off:off + ln].decode("utf-16-le").replace("\\", "/")
                if mode == "negclose" and name == "drop":
                    return
                if name == "symlink" and not struct.unpack_from("<I", body, 40)[0] & 0x200000:
                    send(conn, stopped_on_symlink(mid, "good"))
                    continue
                if name not in NAMES and name not in ("asdir", "symlink"):
                    send(conn, err(5, mid, NOT_FOUND))
                    continue
                if name == "intent":
                    SEEN["intent"] = struct.unpack_from("<I", body, 40)[0]
                if name == "askedlog":
                    ASKED.update(shown=(ASKED["access"], ASKED["disposition"]), armed=True, access=0, disposition=0)
                if name == "asked" and ASKED["armed"]:
                    ASKED.update(armed=False, access=struct.unpack_from("<I", body, 24)[0],
                                 disposition=struct.unpack_from("<I", body, 36)[0])
                if name == "delintent" and struct.unpack_from("<I", body, 24)[0] & 0x10000:  # opened to delete
                    SEEN["delintent"] = struct.unpack_from("<I", body, 40)[0]
                kind, data = NAMES.get(name, ("dir", b""))[0], content(name)
                access = struct.unpack_from("<I", body, 24)[0]
                if name == "flipdir" and access & 0x90000001:  # opened for its data
                    kind = "dir"
                fid = {"stale": 77, "racy": 88}.get(name, len(handles) + 1)
                handles[fid] = name
                if kind == "dir" and name in ("asdir", "flipdir"):
                    LIED.add((id(conn), fid))
                attrs = 0x10 if kind == "dir" else 0x80
                t = 132223104000000000
                oplock, ctx = 0, b""
                key = lease_key(frame)
                if name == "leased" and key:
                    BROKEN_KEYS.add(key)
                    send(conn, hdr(18, 0xFFFFFFFFFFFFFFFF, tree=0, session=0) +
                         struct.pack("<HHI16sIIIII", 44, 1, 1, key, 7, 0, 0, 0, 0))
                    oplock, ctx = 0xFF, lease_granted(key)
                elif name in ("stale", "racy"):
                    oplock = 9  # batch
                r = struct.pack("<HBBIQQQQQQII", 89, oplock, 0, 1, t, t, t, t, len(data), len(data), attrs, 0)
                r += struct.pack("<QQII", fid, fid, 152 if ctx else 0, len(ctx)) + ctx
                if name == "racy":
                    send(conn, hdr(18, 0xFFFFFFFFFFFFFFFF, tree=0, session=0) +
                         struct.pack("<HBBIQQ", 24, 1, 0, 0, fid, fid))
                send(conn, hdr(5, mid) + r)
            elif cmd == 18:  # a break acknowledged: no answer is awaited
                key, state = (body[8:24], struct.unpack_from("<I", body, 24)[0]) if len(body) >= 36 else (None, None)
                # "racy" holds a plain oplock: its break is answered by
                # handle, never by the lease key the open asked with.
                if key is None and struct.unpack_from("<Q", body, 8)[0] == 88:
                    SEEN["racy"] += 1
                elif key == NOBODY_KEY:
                    SEEN["nobody"] += 1
                elif key in BROKEN_KEYS and state == 0:
                    SEEN["acks"] += 1
                else:
                    SEEN["stray"] += 1
            elif cmd == 6:  # CLOSE
                if (id(conn), struct.unpack_from("<Q", body, 8)[0]) in LIED:
                    SEEN["closes"] += 1
                send(conn, hdr(6, mid) + struct.pack("<HHI", 60, 0, 0) + b"\0" * 52)
            elif cmd == 16:  # QUERY_INFO
                itype, cls = body[2], body[3]
                fid = struct.unpack_from("<Q", body, 24)[0]
                name = handles.get(fid, "")
                if itype == 2:
                    out = struct.pack("<QQQII", 1000, 500, 500, 8, 512)
                else:
                    kind = "dir" if name == "asdir" else NAMES.get(name, ("file", b""))[0]
                    index = 1000 + (list(NAMES).index(name) if name in NAMES else 99)
                    if name in ("twin1", "twin2"):
                        index = 5000
                    if name == "noino":
                        index = 0
                    out = all_info(kind, len(content(name)), index)
                    if name == "symlink":  # a reparse point
                        out = out[:32] + struct.pack("<I", 0x400) + out[36:]
                if name == "noatime":  # a server that keeps no access time
                    out = out[:8] + bytes(8) + out[16:]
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
                if name == "readhang" and not READ_HANG["done"]:
                    READ_HANG["done"] = True
                    continue
                if name == "leased":
                    SEEN["reads"] += 1
                data = content(name)[offset:offset + length]
                if not data:
                    send(conn, err(8, mid, 0xC0000011))
                    continue
                if name == "readcut" and not READ_CUT["done"]:
                    READ_CUT["done"] = True
                    frame = hdr(8, mid) + struct.pack("<HBBIII", 17, 80, 0, len(data), 0, 0) + data
                    conn.sendall(struct.pack(">I", len(frame)) + frame[:80 + 2 * 4096 + 808])
                    time.sleep(0.2)
                    return
                if name == "readcut" and offset < 2 * 4096:
                    send(conn, err(8, mid, 0xC000000D))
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
                fid = struct.unpack_from("<Q", body, 16)[0]
                if handles.get(fid) == "writeshort":
                    length -= 1
                send(conn, hdr(9, mid) + struct.pack("<HHIIHH", 17, 0, length, 0, 0, 0))
            elif cmd == 10:  # LOCK: granted; "nounlock" refuses every unlock
                fid, flags = struct.unpack_from("<Q", body, 8)[0], struct.unpack_from("<I", body, 40)[0]
                if handles.get(fid) == "nounlock" and flags & 4:
                    send(conn, err(10, mid, 0xC000007E))  # RANGE_NOT_LOCKED
                    continue
                send(conn, hdr(10, mid) + struct.pack("<HH", 4, 0))
            elif cmd == 17 and handles.get(struct.unpack_from("<Q", body, 16)[0]) in ("asked", "writeshort"):  # SET_INFO
                send(conn, hdr(17, mid) + struct.pack("<H", 2))
            elif cmd == 11:  # IOCTL: server-side copies
                code, fid = struct.unpack_from("<IQ", body, 4)
                in_off, in_len = struct.unpack_from("<II", body, 24)
                data = frame[in_off:in_off + in_len]
                out, status = None, 0
                if code == 0x00140078:  # the resume key
                    out = b"R" * 24 + struct.pack("<I", 0)
                elif code == 0x001480F2 and in_len >= 56 and handles.get(fid) in COPY_LIMIT:
                    length = struct.unpack_from("<I", data, 48)[0]
                    limit = COPY_LIMIT[handles[fid]]
                    if length > limit:
                        # Refused, naming the limits: chunks, chunk size, total.
                        COPIES.append("%d!" % length)
                        status, out = 0xC000000D, struct.pack("<III", 256, limit or 2048, 1 << 24)
                    else:
                        COPIES.append("%d" % length)
                        out = struct.pack("<III", 1, length, length)
                if out is None:
                    send(conn, err(11, mid, 0xC0000010))
                    continue
                send(conn, hdr(11, mid, status) + struct.pack("<HHIQQIIIIII", 49, 0, code, fid, fid, 112, 0, 112,
                                                             len(out), 0, 0) + out)
            elif cmd == 7:  # FLUSH
                send(conn, hdr(7, mid) + struct.pack("<HH", 4, 0))
            elif cmd == 13:  # ECHO
                send(conn, hdr(13, mid) + struct.pack("<HH", 4, 0))
            else:
                send(conn, err(cmd, mid, 0xC00000BB))
    except (ConnectionError, OSError):
        pass
    finally:
        conn.close()


# ---- SMB1 ----

SMB1_FILES = {"": "dir", "eagood": "file", "eabig": "file", "eaname": "file", "eavalue": "file", "eacut": "file",
              "busy": "file", "inuse": "file", "rp-link": "reparse", "rp-nfs": "reparse", "rp-dev": "reparse",
              "rp-far": "reparse", "rp-other": "reparse", "badnext": "dir", "nofull": "dir"}
LOST_SEARCH = 7  # the search of "badnext", which the server loses after its first batch
PATH_NOT_COVERED = 0xC0000257
# A share that is itself a DFS link to "share": its own tree holds nothing.
DFS_LINK_SHARE = "192.0.2.1\\linkshare"
LINK_TID = 3
BAD_NETWORK_NAME = 0xC00000CC


def fea(name, value):
    return struct.pack("<BBH", 0, len(name), len(value)) + name + b"\0" + value


def ea_list(name):
    good = fea(b"colour", b"blue")
    body = {"eagood": good, "eabig": good, "eaname": struct.pack("<BBH", 0, 200, 0) + b"x\0",
            "eavalue": struct.pack("<BBH", 0, 6, 3000) + b"colour\0blue", "eacut": good}[name]
    size = 4 + len(body)
    if name == "eabig":
        size += 400
    out = struct.pack("<I", size) + body
    return out[:3] if name == "eacut" else out


def referral(name):
    if name.lower() == DFS_LINK_SHARE:  # the share itself is the link
        target, path = "\\192.0.2.1\\share", "\\" + name
    else:
        target = {"dfsempty": "\\\\", "dfsnoterm": "\\192.0.2.1\\nosuch"}.get(name, "\\192.0.2.1\\second")
        path = "\\192.0.2.1\\share\\" + name
    path = path.encode("utf-16-le") + b"\0\0"
    tgt = target.encode("utf-16-le") + (b"" if name == "dfsnoterm" else b"\0\0")
    entry = struct.pack("<HHHHIHHH16s", 2 if name == "dfsversion" else 3, 34, 1, 0, 300, 34, 34,
                        0xFFF0 if name == "dfsoffset" else 34 + len(path), b"\0" * 16)
    count = 500 if name == "dfscount" else 1
    out = struct.pack("<HHI", len(path) - 2, count, 3) + entry + path + tgt
    return out[:6] if name == "dfscut" else out


def reparse(name):
    """(data offset, reparse data) of a reparse point's IOCTL answer."""
    def u(text):
        return text.encode("utf-16-le")
    if name == "rp-link" or name == "rp-far":
        sub = u("sub\\target")
        body = struct.pack("<HHHHI", 0, len(sub), len(sub), len(sub), 1) + sub + sub
        return (513 if name == "rp-far" else 76), struct.pack("<IHH", 0xA000000C, len(body), 0) + body
    if name in ("rp-nfs", "rp-dev"):
        path = u("nfs/target")
        kind = 0x014B4E4C if name == "rp-nfs" else 0x00524843
        return 76, struct.pack("<IHHQ", 0x80000014, len(path), 0, kind) + path
    return 76, struct.pack("<IHH", 0x80000017, 0, 0)


def hdr1(req, status=0, tid=None, uid=None):
    h = bytearray(req[:32])
    struct.pack_into("<I", h, 5, status)
    h[9] = 0x98  # a reply; case-insensitive, canonical names
    struct.pack_into("<H", h, 10, 0xC001)  # Unicode, 32-bit status, long names
    if tid is not None:
        struct.pack_into("<H", h, 24, tid)
    if uid is not None:
        struct.pack_into("<H", h, 28, uid)
    return bytes(h)


def reply1(req, words=b"", data=b"", status=0, **kw):
    return hdr1(req, status, **kw) + bytes([len(words) // 2]) + words + struct.pack("<H", len(data)) + data


def trans2_reply(req, params, data, total_data=None):
    # Parameters and data at 4-byte boundaries after the header, words and count.
    poff = 32 + 1 + 20 + 2 + 1
    doff = poff + len(params) + (-(poff + len(params)) % 4)
    words = struct.pack("<HHHHHHHHHBB", len(params), len(data) if total_data is None else total_data, 0,
                        len(params), poff, 0, len(data), doff, 0, 0, 0)
    bytes_ = b"\0" + params + b"\0" * (doff - poff - len(params)) + data
    return reply1(req, words, bytes_)


def smb1_name(frame, off, length):
    name = frame[off:off + length].decode("utf-16-le", "replace").rstrip("\0").replace("/", "\\").strip("\\")
    for prefix in ("192.0.2.1\\share", "192.0.2.1\\IPC$"):
        if name.lower().startswith(prefix.lower()):
            name = name[len(prefix):].strip("\\")
    return name


def smb1_session(conn, frame, caps, tz=0, max_buf=16644):
    """Answers NEGOTIATE (extended security, these capabilities, this time
    zone, this buffer size) and an NTLMSSP SESSION_SETUP_ANDX; False for
    other commands."""
    if frame[4] == 0x72:
        words = struct.pack("<HBHHIIIIQhB", 0, 3, 50, 1, max_buf, 65536, 0x1234, caps, 0, tz, 0)
        send(conn, reply1(frame, words, b"G" * 16))
    elif frame[4] == 0x73 and struct.unpack_from("<H", frame, 28)[0] == 0:
        blob = challenge("")
        send(conn, reply1(frame, struct.pack("<BBHHH", 0xFF, 0, 0, 0, len(blob)), blob, STATUS_MORE, uid=100))
    elif frame[4] == 0x73:
        # The server's names tell what the AUTHENTICATE's request carried.
        strings = "Hostile\0%s\0HOSTDOM\0" % ssetup_fields(frame)
        send(conn, reply1(frame, struct.pack("<BBHHH", 0xFF, 0, 0, 0, 0), b"\0" + strings.encode("utf-16-le")))
    else:
        return False
    return True


def broken_ntlmssp(mode):
    """The NTLMSSP logon of smb1_session answered badly: the NEGOTIATE
    taken with success and no CHALLENGE (ss1ok), or the AUTHENTICATE's
    answer naming a blob longer than its bytes (ss2blob)."""
    def answer(conn, frame, caps):
        first = frame[4] == 0x73 and struct.unpack_from("<H", frame, 28)[0] == 0
        if mode == "ss1ok" and first:
            send(conn, reply1(frame, struct.pack("<BBHHH", 0xFF, 0, 0, 0, 0), uid=100))
        elif mode == "ss2blob" and frame[4] == 0x73 and not first:
            send(conn, reply1(frame, struct.pack("<BBHHH", 0xFF, 0, 0, 0, 40), b"\0" * 20))
        else:
            return smb1_session(conn, frame, caps)
        return True
    return answer


CLIENT_NAMES = "Ulvek version 4.0.1\0CIFS VFS Client for Ulvek\0"


def ssetup_fields(frame):
    """What a 12-word SESSION_SETUP_ANDX carried: its maximum buffer size,
    session key and capabilities, and whether the names after its blob
    (UTF-16, from an even offset) are the client's own two."""
    maxbuf, = struct.unpack_from("<H", frame, 37)
    key, = struct.unpack_from("<I", frame, 43)
    bloblen, = struct.unpack_from("<H", frame, 47)
    caps, = struct.unpack_from("<I", frame, 53)
    at = 59 + bloblen
    at += at & 1
    names = frame[at:].decode("utf-16-le", "replace") == CLIENT_NAMES
    return "buf=%d,key=%#x,caps=%#x,names=%s" % (maxbuf, key, caps, "ok" if names else "bad")


def bare_session(mode):
    """NEGOTIATE with a bare 8-byte challenge and the 3-word answer of the
    NTLM and NTLMv2 SESSION_SETUP_ANDX, broken as the mode says."""
    def answer(conn, frame, caps):
        caps &= ~0x80000000
        if mode == "ascii":
            caps &= ~0x4
        if frame[4] == 0x72:
            if mode == "neglm":  # LAN Manager's 13 words
                send(conn, reply1(frame, b"\0" * 26))
                return True
            keylen, data = 8, b"\x11" * 8
            if mode == "negcut":
                data = data[:4]
            elif mode == "negguid":  # extended security after all, its GUID cut
                keylen, data, caps = 0, b"G" * 15, caps | 0x80000000
            words = struct.pack("<HBHHIIIIQhB", 0, 3, 50, 1, 16644, 65536, 0x1234, caps, 0, 0, keylen)
            send(conn, reply1(frame, words, data))
        elif frame[4] == 0x73:
            u = lambda text: text.encode("utf-16-le")
            words = struct.pack("<BBHH", 0xFF, 0, 0, 0)
            data = b"\0" + u("Unix\0Samba\0HOSTILE\0")
            if mode == "ascii":
                # Without Unicode the names come as bytes, each ended by a
                # zero; anything else is refused.
                w = frame[33:33 + 26]
                at = 33 + 26 + 2 + struct.unpack_from("<H", w, 14)[0] + struct.unpack_from("<H", w, 16)[0]
                if not frame[at:].startswith(b"u\0WORKGROUP\0Ulvek version 4.0.1\0CIFS VFS Client for Ulvek\0"):
                    send(conn, reply1(frame, status=0xC000006D))
                    return True
                data = b"Unix\0Hostile\0"
            elif mode == "sswct":
                words += b"\0\0"
            elif mode == "ssnoterm":  # the domain runs to the end, half a unit over
                data = b"\0" + u("Unix\0Hostile\0DOM") + b"D"
            r = bytearray(reply1(frame, words, data, uid=100))
            if mode == "sscount":  # a byte count past the frame
                struct.pack_into("<H", r, 33 + len(words), len(data) + 100)
            send(conn, bytes(r))
        else:
            return False
        return True
    return answer


def md4(data):
    """MD4 (RFC 1320); the host's hash library no longer has it."""
    rol = lambda x, n: ((x << n) | (x >> (32 - n))) & 0xFFFFFFFF
    msg = data + b"\x80" + b"\0" * ((55 - len(data)) % 64) + struct.pack("<Q", 8 * len(data))
    h = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476]
    for off in range(0, len(msg), 64):
        x = struct.unpack("<16I", msg[off:off + 64])
        a, b, c, d = h
        for i in range(16):
            k, sh = i, (3, 7, 11, 19)[i % 4]
            a, b, c, d = d, rol((a + ((b & c) | (~b & d)) + x[k]) & 0xFFFFFFFF, sh), b, c
        for i in range(16):
            k, sh = (i % 4) * 4 + i // 4, (3, 5, 9, 13)[i % 4]
            a, b, c, d = d, rol((a + ((b & c) | (b & d) | (c & d)) + x[k] + 0x5A827999) & 0xFFFFFFFF, sh), b, c
        for i in range(16):
            k, sh = (0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15)[i], (3, 9, 11, 15)[i % 4]
            a, b, c, d = d, rol((a + (b ^ c ^ d) + x[k] + 0x6ED9EBA1) & 0xFFFFFFFF, sh), b, c
        h = [(v + n) & 0xFFFFFFFF for v, n in zip(h, (a, b, c, d))]
    return struct.pack("<4I", *h)


class SignedSession:
    """A bare-challenge server that requires signing and takes only the
    NTLMv2 logon of user "u", password "p": it checks the response, signs
    every answer with MD5 over the session key and the response, and drops
    the connection at the first request whose signature is not that."""
    CHALLENGE = b"\x22" * 8

    def __init__(self, conn):
        self.conn, self.key, self.seq = conn, None, 0

    def mac(self, frame, seq):
        f = bytearray(frame)
        f[14:22] = struct.pack("<II", seq, 0)
        return hashlib.md5(self.key + bytes(f)).digest()[:8]

    def recv(self, n):
        return self.conn.recv(n)

    def close(self):
        self.conn.close()

    def sendall(self, data):  # the frames serve1 sends, signed on the way
        if self.key is not None and len(data) > 36:
            f = bytearray(data[4:])
            struct.pack_into("<H", f, 10, struct.unpack_from("<H", f, 10)[0] | 0x0004)
            f[14:22] = self.mac(f, self.seq - 1)
            data = data[:4] + bytes(f)
        self.conn.sendall(data)

    def __call__(self, conn, frame, caps):
        if self.key is not None:
            if frame[14:22] != self.mac(frame, self.seq):
                raise ConnectionError("bad signature")
            self.seq += 2
        caps &= ~0x80000000
        if frame[4] == 0x72:
            words = struct.pack("<HBHHIIIIQhB", 0, 0x0F, 50, 1, 16644, 65536, 0x1234, caps, 0, 0, 8)
            send(self.conn, reply1(frame, words, self.CHALLENGE))
        elif frame[4] == 0x73:
            w = frame[33:33 + 26]
            ci, cs = struct.unpack_from("<HH", w, 14)
            resp = frame[61 + ci:61 + ci + cs]
            u16 = lambda text: text.encode("utf-16-le")
            v2 = hmac.new(hmac.new(md4(u16("p")), u16("U") + u16("WORKGROUP"), "md5").digest(),
                          digestmod="md5")
            proof = v2.copy()
            proof.update(self.CHALLENGE + resp[16:])
            if cs < 44 or proof.digest() != resp[:16]:
                send(self.conn, reply1(frame, status=0xC000006D))
                return True
            v2.update(resp[:16])
            self.key, self.seq = v2.digest() + resp, 2
            words = struct.pack("<BBHH", 0xFF, 0, 0, 0)
            send(self, reply1(frame, words, b"\0" + u16("Unix\0Signed\0HOSTILE\0"), uid=100))
        else:
            return False
        return True


def serve_signed(conn):
    session = SignedSession(conn)
    serve1(session, session)


def serve1(conn, session=smb1_session):
    handles = {}
    pending = set()  # names to go at their close
    try:
        for frame in frames(conn):
            if frame[:4] != b"\xffSMB":
                return
            cmd = frame[4]
            w = frame[33:33 + 2 * frame[32]]
            # (0x2000: the pass-through information levels)
            if session(conn, frame, 0x80000000 | 0x4 | 0x8 | 0x10 | 0x40 | 0x200 | 0x2000 | 0x4000):
                pass
            elif cmd == 0x75:  # TREE_CONNECT_ANDX
                plen = struct.unpack_from("<H", w, 6)[0]
                start = 33 + len(w) + 2 + plen
                start += (start & 1)
                end = frame.find(b"\0\0", start)
                while end >= 0 and (end - start) % 2:
                    end = frame.find(b"\0\0", end + 1)
                tree = frame[start:end].decode("utf-16-le", "replace").upper()
                if tree.endswith("\\IPC$"):
                    send(conn, reply1(frame, struct.pack("<BBHH", 0xFF, 0, 0, 0), b"IPC\0", tid=2))
                elif tree.endswith("\\LINKSHARE"):
                    send(conn, reply1(frame, struct.pack("<BBHH", 0xFF, 0, 0, 0x3), b"A:\0N\0T\0\0\0", tid=LINK_TID))
                elif tree.endswith("\\SHARE"):
                    # In DFS: paths carry the tree's name, links answer as remote.
                    send(conn, reply1(frame, struct.pack("<BBHH", 0xFF, 0, 0, 0x3), b"A:\0N\0T\0\0\0", tid=1))
                else:
                    send(conn, reply1(frame, status=BAD_NETWORK_NAME))
            elif cmd in (0x71, 0x74):  # TREE_DISCONNECT, LOGOFF_ANDX
                send(conn, reply1(frame, b"\xff\0\0\0" if cmd == 0x74 else b""))
            elif cmd == 0xA2:  # NT_CREATE_ANDX
                length = struct.unpack_from("<H", w, 5)[0]
                name = smb1_name(frame, 33 + len(w) + 2 + 1, length)
                if name.startswith("dfs"):
                    send(conn, reply1(frame, status=PATH_NOT_COVERED))
                    continue
                if name not in SMB1_FILES or (name and struct.unpack_from("<H", frame, 24)[0] == LINK_TID):
                    send(conn, reply1(frame, status=NOT_FOUND))
                    continue
                # A reparse point opens only as one (option 0x200000).
                if SMB1_FILES[name] == "reparse" and not struct.unpack_from("<I", w, 39)[0] & 0x200000:
                    send(conn, reply1(frame, status=0xC00000BB))
                    continue
                fid = len(handles) + 1
                handles[fid] = name
                is_dir = SMB1_FILES[name] == "dir"
                t = 132223104000000000
                words = struct.pack("<BBHBHIQQQQIQQHHB", 0xFF, 0, 0, 0, fid, 1, t, t, t, t,
                                    0x10 if is_dir else 0x80, 0, 0, 0, 0, 1 if is_dir else 0)
                send(conn, reply1(frame, words))
            elif cmd == 0x04:  # CLOSE: a file marked to go goes
                name = handles.pop(struct.unpack_from("<H", w, 0)[0], None)
                if name in pending:
                    pending.discard(name)
                    SMB1_FILES.pop(name, None)
                send(conn, reply1(frame))
            elif cmd == 0x06:  # DELETE: the name after a format byte
                name = frame[38:].decode("utf-16-le", "replace").split("\0")[0].replace("/", "\\").split("\\")[-1]
                send(conn, reply1(frame, status=0xC0000043 if name == "inuse" else 0xC00000BB))
            elif cmd == 0xA0 and struct.unpack_from("<HI", frame, 69) == (2, 0x000900A8):  # get a reparse point
                name = handles.get(struct.unpack_from("<H", frame, 75)[0], "")
                doff, data = reparse(name)
                words = b"\0\0\0" + struct.pack("<IIIIIIII", 0, len(data), 0, 0, 0, len(data), doff, 0) + b"\1" + \
                    struct.pack("<H", len(data))
                send(conn, reply1(frame, words, b"\0" * (doff - 73) + data))
            elif cmd == 0x07:  # RENAME: the old name after a format byte
                old = frame[38:].decode("utf-16-le", "replace").split("\0")[0].replace("/", "\\").split("\\")[-1]
                send(conn, reply1(frame, status=0xC0000043 if old == "busy" else 0xC00000BB))
            elif cmd == 0x32:  # TRANSACTION2
                sub = struct.unpack_from("<H", w, 28)[0]
                pcount, poff = struct.unpack_from("<HH", w, 18)
                params = frame[poff:poff + pcount]
                dcount, doff = struct.unpack_from("<HH", w, 22)
                if sub == 8 and struct.unpack_from("<H", params, 2)[0] in (0x101, 0x102):  # attributes, disposition
                    name = handles.get(struct.unpack_from("<H", params, 0)[0])
                    data = frame[doff:doff + dcount]
                    if struct.unpack_from("<H", params, 2)[0] == 0x102 and data[:1] == b"\1":
                        pending.add(name)
                    send(conn, trans2_reply(frame, b"\0\0", b""))
                elif sub == 8 and struct.unpack_from("<H", params, 2)[0] == 0x03F2:  # rename of a handle
                    data = frame[doff:doff + dcount]
                    new = data[12:12 + struct.unpack_from("<I", data, 8)[0]].decode("utf-16-le")
                    old = handles.get(struct.unpack_from("<H", params, 0)[0])
                    if old in SMB1_FILES and old and "\\" not in new:
                        SMB1_FILES[new] = SMB1_FILES.pop(old)
                        for k, v in handles.items():
                            if v == old:
                                handles[k] = new
                        send(conn, trans2_reply(frame, b"\0\0", b""))
                    else:
                        send(conn, reply1(frame, status=0xC000000D))
                elif sub == 1 and smb1_name(params, 12, len(params) - 12).startswith("badnext"):  # FIND_FIRST2
                    t = 132223104000000000
                    name = "kept".encode("utf-16-le")
                    entry = struct.pack("<IIQQQQQQIIIIQ", 0, 0, t, t, t, t, 0, 0, 0x80, len(name), 0, 0, 900) + name
                    send(conn, trans2_reply(frame, struct.pack("<HHHHH", LOST_SEARCH, 1, 0, 0, 0), entry))
                elif sub == 1 and smb1_name(params, 12, len(params) - 12).startswith("nofull"):
                    # No level with file numbers; the directory level lists it.
                    if struct.unpack_from("<H", params, 6)[0] != 0x101:
                        send(conn, reply1(frame, status=NOT_SUPPORTED))
                        continue
                    t = 132223104000000000
                    data = b""
                    for i, n in enumerate(("a", "b")):
                        name = n.encode("utf-16-le")
                        entry = struct.pack("<IIQQQQQQII", 0, i, t, t, t, t, 1, 8, 0x80, len(name)) + name
                        entry += b"\0" * (-len(entry) % 8)
                        data += (struct.pack("<I", len(entry)) + entry[4:]) if i == 0 else entry
                    send(conn, trans2_reply(frame, struct.pack("<HHHHH", 9, 2, 1, 0, 0), data))
                elif sub == 2 and struct.unpack_from("<H", params, 0)[0] == LOST_SEARCH:  # FIND_NEXT2
                    send(conn, reply1(frame, status=0xC0000008))  # the handle is gone
                elif sub == 0x10:  # GET_DFS_REFERRAL
                    name = smb1_name(params, 2, len(params) - 2)
                    if not name:  # the share is no link
                        send(conn, reply1(frame, status=NOT_FOUND))
                        continue
                    data = referral(name)
                    send(conn, trans2_reply(frame, b"", data, len(data) + 100 if name == "dfsparts" else None))
                elif sub == 7:  # QUERY_FILE_INFORMATION
                    fid, level = struct.unpack_from("<HH", params, 0)
                    is_dir = SMB1_FILES.get(handles.get(fid, ""), "file") == "dir"
                    t = 132223104000000000
                    if level == 1006:
                        data = struct.pack("<Q", 500 + fid)
                    else:
                        data = struct.pack("<QQQQIIQQIBBH", t, t, t, t, 0x10 if is_dir else 0x80, 0, 0, 0, 1, 0,
                                           1 if is_dir else 0, 0) + b"\0" * 8
                    send(conn, trans2_reply(frame, b"\0\0", data))
                elif sub == 5:  # QUERY_PATH_INFORMATION
                    level = struct.unpack_from("<H", params, 0)[0]
                    name = smb1_name(params, 6, len(params) - 6)
                    t = 132223104000000000
                    if name.startswith("dfs"):
                        send(conn, reply1(frame, status=PATH_NOT_COVERED))
                    elif name not in SMB1_FILES or (name and struct.unpack_from("<H", frame, 24)[0] == LINK_TID):
                        send(conn, reply1(frame, status=NOT_FOUND))
                    elif level == 4 and name:
                        send(conn, trans2_reply(frame, b"\0\0", ea_list(name)))
                    elif level == 0x107:  # all information
                        kind = SMB1_FILES[name]
                        attrs = {"dir": 0x10, "reparse": 0x480}.get(kind, 0x80)
                        send(conn, trans2_reply(frame, b"\0\0", struct.pack(
                            "<QQQQIIQQIBBH", t, t, t, t, attrs, 0, 0, 0, 1, 0, kind == "dir", 0) + b"\0" * 8))
                    elif level == 0x3EE:  # the file's number
                        send(conn, trans2_reply(frame, b"\0\0", struct.pack("<Q", 600 + list(SMB1_FILES).index(name))))
                    else:
                        send(conn, reply1(frame, status=0xC00000BB))
                else:
                    send(conn, reply1(frame, status=0xC00000BB))
            elif cmd == 0xA5:  # NT_RENAME: no hard links here, said as such servers do
                send(conn, reply1(frame, status=0xC000000D))
            else:
                send(conn, reply1(frame, status=0xC00000BB))
    except (ConnectionError, OSError):
        pass
    finally:
        conn.close()


# ---- SMB1 without the NT SMBs ----

LEGACY_TZ = 60  # minutes west of UTC
LEGACY_MTIME = 1000000000  # the server's local time
LEGACY_FILES = {"legacy": b"an old server's file\n", "ro": b"read only\n", "big": GOOD,
                "big.md5": hashlib.md5(GOOD).hexdigest().encode() + b"\n"}
LEGACY_BUF = 4096  # its buffer: no page fits beside a header
LEGACY_IDS = {"": 2, "legacy": 70, "legacy-link": 70, "ro": 71, "big": 72, "big.md5": 73}
LEGACY_ATTRS = {"ro": 0x21}  # archive 0x20 and what a create asked for (read-only 0x01, system 0x04)
ACCESS_DENIED = 0xC0000022
NOT_SUPPORTED = 0xC00000BB


def smb1_pid(frame):
    """The process id a request is sent for (its high half, then its low)."""
    return struct.unpack_from("<H", frame, 12)[0] << 16 | struct.unpack_from("<H", frame, 26)[0]


def legacy_dos_time(seconds):
    """A time as a DOS date and time."""
    t = time.gmtime(seconds)
    return (t.tm_year - 1980) << 9 | t.tm_mon << 5 | t.tm_mday, t.tm_hour << 11 | t.tm_min << 5 | t.tm_sec // 2


def legacy_file(name):
    return "legacy" if name == "legacy-link" else name


def serve_legacy(conn):
    """Answers only what a server without the NT SMBs knows; an NT create
    or an NT information level is not supported."""
    handles = {}  # fid: (name, DOS access mode)
    search = []  # the names of the search in progress
    try:
        for frame in frames(conn):
            if frame[:4] != b"\xffSMB":
                return
            cmd = frame[4]
            w = frame[33:33 + 2 * frame[32]]
            # No NT SMBs and no large files: reads carry 10 words, writes 12.
            if smb1_session(conn, frame, 0x80000000 | 0x4 | 0x40, LEGACY_TZ, LEGACY_BUF):
                pass
            elif cmd == 0x75:  # TREE_CONNECT_ANDX
                send(conn, reply1(frame, struct.pack("<BBHH", 0xFF, 0, 0, 0), b"A:\0", tid=1))
            elif cmd in (0x71, 0x74):  # TREE_DISCONNECT, LOGOFF_ANDX
                send(conn, reply1(frame, b"\xff\0\0\0" if cmd == 0x74 else b""))
            elif cmd == 0x08:  # QUERY_INFORMATION: the name after a format byte
                name = smb1_name(frame, 36, len(frame) - 36)
                f = legacy_file(name)
                if name and f not in LEGACY_FILES:
                    send(conn, reply1(frame, status=NOT_FOUND))
                    continue
                attrs, size = (0x10, 0) if not name else (LEGACY_ATTRS.get(f, 0x20), len(LEGACY_FILES[f]))
                send(conn, reply1(frame, struct.pack("<HII", attrs, LEGACY_MTIME, size) + b"\0" * 10))
            elif cmd == 0x2D:  # OPEN_ANDX: the name after a pad byte
                mode, function = struct.unpack_from("<H", w, 6)[0], struct.unpack_from("<H", w, 16)[0]
                name = legacy_file(smb1_name(frame, 66, len(frame) - 66))
                if not name:  # as such servers do, no directory is opened
                    send(conn, reply1(frame, status=ACCESS_DENIED))
                    continue
                if name not in LEGACY_FILES and not function & 0x10:
                    send(conn, reply1(frame, status=NOT_FOUND))
                    continue
                if name == "ro" and mode & 0x7:
                    send(conn, reply1(frame, status=ACCESS_DENIED))
                    continue
                action = 1  # opened
                if name == "pids":  # each open of it starts its log again
                    LEGACY_FILES["pids.log"] = b""
                if name not in LEGACY_FILES or function & 0x2:
                    action = 3 if name in LEGACY_FILES else 2  # truncated, created
                    if action == 2:
                        LEGACY_ATTRS[name] = 0x20 | struct.unpack_from("<H", w, 10)[0] & 0x05
                    LEGACY_FILES[name] = b""
                    LEGACY_IDS.setdefault(name, 100 + len(LEGACY_IDS))
                fid = len(handles) + 1
                handles[fid] = (name, mode & 0x7)
                attrs = LEGACY_ATTRS.get(name, 0x20)
                words = struct.pack("<BBHHHIIHHHHIH", 0xFF, 0, 0, fid, attrs, 0, len(LEGACY_FILES.get(name, b"")),
                                    mode & 0x7, 0, 0, action, 0, 0)
                send(conn, reply1(frame, words))
            elif cmd in (0x2E, 0x2F) and frame[32] != (10 if cmd == 0x2E else 12):
                send(conn, reply1(frame, status=0xC000000D))  # invalid parameter
            elif cmd == 0x2E:  # READ_ANDX
                fid, off, count, least = struct.unpack_from("<HIHH", w, 4)
                # No more than its buffer holds beside the answer's header.
                count = min(count, LEGACY_BUF - 60)
                data = LEGACY_FILES.get(handles.get(fid, ("", 0))[0], b"")[off:off + count]
                if handles.get(fid, ("", 0))[0] == "pieces":
                    LEGACY_FILES["pieces.log"] = LEGACY_FILES.get("pieces.log", b"") + b"r%d " % least
                if handles.get(fid, ("", 0))[0] == "pids":
                    LEGACY_FILES["pids.log"] = LEGACY_FILES.get("pids.log", b"") + b"r%d " % smb1_pid(frame)
                words = struct.pack("<BBHHHHHHHQ", 0xFF, 0, 0, 0xFFFF, 0, 0, len(data), 60, 0, 0)
                send(conn, reply1(frame, words, b"\0" + data))
            elif cmd == 0x2F:  # WRITE_ANDX
                fid, off = struct.unpack_from("<HI", w, 4)
                high, low, doff = struct.unpack_from("<HHH", w, 18)
                name, mode = handles.get(fid, ("", 0))
                if mode == 0:
                    send(conn, reply1(frame, status=ACCESS_DENIED))
                    continue
                data = frame[doff:doff + (high << 16 | low)]
                # "wronghigh" takes all but the last byte and says so in
                # the low half of its count, with a wrong high half of 1.
                wrong = name == "wronghigh" and len(data) > 1
                if wrong:
                    data = data[:-1]
                if name == "pieces":
                    LEGACY_FILES["pieces.log"] = LEGACY_FILES.get("pieces.log", b"") + b"w%d " % len(data)
                if name == "pids":
                    LEGACY_FILES["pids.log"] = LEGACY_FILES.get("pids.log", b"") + b"w%d " % smb1_pid(frame)
                old = LEGACY_FILES.get(name, b"")
                LEGACY_FILES[name] = old[:off] + b"\0" * max(0, off - len(old)) + data + old[off + len(data):]
                send(conn, reply1(frame, struct.pack("<BBHHHHH", 0xFF, 0, 0, len(data) & 0xFFFF, 0,
                                                     1 if wrong else len(data) >> 16, 0)))
            elif cmd in (0x04, 0x05):  # CLOSE, FLUSH
                send(conn, reply1(frame))
            elif cmd == 0x2B:  # ECHO
                send(conn, reply1(frame, b"\1\0", frame[35:]))
            elif cmd == 0x32:  # TRANSACTION2: only the older levels
                sub = struct.unpack_from("<H", w, 28)[0]
                pcount, poff = struct.unpack_from("<HH", w, 18)
                params = frame[poff:poff + pcount]
                level = struct.unpack_from("<H", params, 0)[0] if len(params) >= 2 else None
                if sub == 3 and level == 0x0001:  # allocation: 8 sectors of 512 bytes a unit
                    send(conn, trans2_reply(frame, b"", struct.pack("<IIIIH", 0, 8, 1000, 250, 512)))
                elif sub == 3 and level == 0x0104:  # a disk, remote
                    send(conn, trans2_reply(frame, b"", struct.pack("<II", 7, 0x10)))
                elif sub == 3 and level == 0x0105:  # case-preserving names of up to 200 characters
                    fs = "OLDFS".encode("utf-16-le")
                    send(conn, trans2_reply(frame, b"", struct.pack("<III", 0x3, 200, len(fs)) + fs))
                elif sub in (1, 2) and struct.unpack_from("<H", params, 6 if sub == 1 else 4)[0] == 0x0001:
                    # FIND_FIRST2 / FIND_NEXT2 at the standard level, two
                    # entries a batch; a search goes on after the resume
                    # key and name of the entry it names.
                    if sub == 1:
                        search[:] = list(LEGACY_FILES)
                        at = 0
                    else:
                        key = struct.unpack_from("<I", params, 6)[0] - 1000
                        resume = params[12:].decode("utf-16-le", "replace").rstrip("\0")
                        if not 0 <= key < len(search) or search[key] != resume:
                            send(conn, reply1(frame, status=0xC000000D))
                            continue
                        at = key + 1
                    data = b""
                    d, t = legacy_dos_time(LEGACY_MTIME)
                    for i in range(at, min(at + 2, len(search))):
                        name = search[i].encode("utf-16-le")
                        size = len(LEGACY_FILES[search[i]])
                        data += struct.pack("<IHHHHHHIIHB", 1000 + i, d, t, d, t, d, t, size, (size + 511) & ~511,
                                            0x21 if search[i] == "ro" else 0x20, len(name)) + name + b"\0"
                    end = int(at + 2 >= len(search))
                    n = min(2, len(search) - at)
                    params_out = struct.pack("<HHHHH", 8, n, end, 0, 0) if sub == 1 else struct.pack("<HHHH", n, end, 0, 0)
                    send(conn, trans2_reply(frame, params_out, data))
                elif sub == 5 and level == 0x03EE:  # the file's own number
                    name = smb1_name(params, 6, len(params) - 6)
                    if name not in LEGACY_IDS:
                        send(conn, reply1(frame, status=NOT_FOUND))
                    else:
                        send(conn, trans2_reply(frame, b"\0\0", struct.pack("<Q", LEGACY_IDS[name])))
                else:
                    send(conn, reply1(frame, status=NOT_SUPPORTED))
            else:
                send(conn, reply1(frame, status=NOT_SUPPORTED))
    except (ConnectionError, OSError):
        pass
    finally:
        conn.close()


# Port 4470: the connection is lost again while the box reconnects. The
# first connection ends at a lookup of "dropnow"; the second (the box's
# reconnect) at the tree connect's first file-system query; later ones
# are served as port 4456.
drop_conns = [0]


def serve_dropping(conn):
    drop_conns[0] += 1
    index = drop_conns[0]

    def session(c, frame, caps):
        sub = struct.unpack_from("<H", frame, 33 + 28)[0] if frame[4] == 0x32 and frame[32] >= 15 else None
        if (index == 1 and sub == 5 and "dropnow".encode("utf-16-le") in frame) or (index == 2 and sub == 3):
            raise ConnectionResetError
        return smb1_session(c, frame, caps)
    serve1(conn, session)


# Port 4471: SMB1 with the Unix extensions on a share that demands an
# encrypted transport; its server ends the connection of a client that
# goes on without (at the client's SET_FS_INFORMATION).
def serve_encrypting(conn):
    def session(c, frame, caps):
        if frame[4] == 0x32 and frame[32] >= 15:
            w = frame[33:33 + 2 * frame[32]]
            sub = struct.unpack_from("<H", w, 28)[0]
            pcount, poff = struct.unpack_from("<HH", w, 18)
            params = frame[poff:poff + pcount]
            if sub == 3 and params[:2] == b"\0\2":  # the Unix information: fcntl locks, encryption mandatory
                send(c, trans2_reply(frame, b"", struct.pack("<HHQ", 1, 0, 0x201)))
                return True
            if sub == 4:
                raise ConnectionResetError
        return smb1_session(c, frame, caps | 0x800000)
    serve1(conn, session)


def listen1(port, serve_fn=None):
    serve_fn = serve_fn or serve1
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((HOST, port))
    s.listen(8)
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve_fn, args=(c,), daemon=True).start()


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


threading.Thread(target=listen1, args=(4456,), daemon=True).start()
threading.Thread(target=listen1, args=(4457, serve_legacy), daemon=True).start()
for p, m in ((4460, "negcut"), (4461, "neglm"), (4462, "negguid"), (4463, "sswct"), (4464, "sscount"),
             (4465, "ssnoterm"), (4466, "ascii")):
    threading.Thread(target=listen1, args=(p, lambda c, m=m: serve1(c, bare_session(m))), daemon=True).start()
threading.Thread(target=listen1, args=(4467, serve_signed), daemon=True).start()
threading.Thread(target=listen1, args=(4470, serve_dropping), daemon=True).start()
threading.Thread(target=listen1, args=(4471, serve_encrypting), daemon=True).start()
for p, m in ((4468, "ss1ok"), (4469, "ss2blob")):
    threading.Thread(target=listen1, args=(p, lambda c, m=m: serve1(c, broken_ntlmssp(m))), daemon=True).start()
for p, m in ((4451, "dialect"), (4452, "cut"), (4453, "tipast"), (4454, "secoff"), (4455, "negclose")):
    threading.Thread(target=listen, args=(p, m), daemon=True).start()
listen(4450, "ok")
