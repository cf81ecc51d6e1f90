#!/usr/bin/env python3
"""A small scripted NFS server for the box's client, written from the
protocol standards (ONC RPC, NFS version 2 with MOUNT version 1, NFS
version 3 with MOUNT version 3), on the test bed.

Port 2049 (UDP and TCP) serves NFS version 2 and MOUNT version 1 over a
real directory (EXPORT): enough for mounting, reading, writing, renaming,
linking and removing; a MKDIR of "bad-mkdir" is answered with the handle
of the directory it names. Port 3049 (UDP and TCP) serves a read-only NFS
version 3 of the same directory whose answers for names starting with
"bad-" are malformed on purpose (cut attributes, absurd sizes and counts,
directory entries past the end of the reply, a directory whose cookies
come round again for ever, handles over the maximum, READs that stop short
or send nothing without reaching the end, "bad-self" naming the directory
it is looked up in and "bad-up" that directory's parent, bad-alias/
listing its "bad-self" in READDIRPLUS),
so that the box's client meets them; subfs/ there answers as another file
system of the server (its own file-system id). Files whose names start with "verf-"
take WRITE and COMMIT there: the first COMMIT of each answers as a server
that restarted since the WRITEs (a new verifier) and has lost the bytes
written unstably, so only a client that sends them again keeps them;
"verf-half" takes only half of each WRITE, "verf-zero" nothing of it;
"verf-always" restarts under every COMMIT; "verf-liar" does too, and
answers every WRITE as unstable; "verf-ioerr" answers its COMMITs with an
I/O error. "Jukebox" (try again later) answers the first LOOKUP of
"juke-lookup" and the first WRITE to "verf-juke".

    nfs2-peer.py EXPORT
"""
import os
import socket
import stat
import struct
import sys
import threading

EXPORT = os.path.realpath(sys.argv[1])
NFS_PROG, MOUNT_PROG = 100003, 100005

from xdrpeer import Unpacker, opaque, serve_records, u32, u64

# ---- handles: the inode number, kept with the path it was found at ----

paths = {}
lock = threading.Lock()


def handle_of(path, size):
    st = os.lstat(path)
    with lock:
        paths[st.st_ino] = path
    return struct.pack(">QQ", st.st_ino, 0x4e465332).ljust(size, b"\0")


def path_of(fh):
    ino = struct.unpack_from(">Q", fh)[0]
    with lock:
        return paths.get(ino)


def ftype2(mode):
    for test, t in ((stat.S_ISREG, 1), (stat.S_ISDIR, 2), (stat.S_ISBLK, 3), (stat.S_ISCHR, 4), (stat.S_ISLNK, 5)):
        if test(mode):
            return t
    return 0


def fattr2(path):
    st = os.lstat(path)
    return b"".join([
        u32(ftype2(st.st_mode)), u32(st.st_mode), u32(st.st_nlink), u32(st.st_uid), u32(st.st_gid),
        u32(st.st_size), u32(4096), u32(0), u32((st.st_blocks)), u32(1), u32(st.st_ino),
        u32(int(st.st_atime)), u32(st.st_atime_ns // 1000 % 1000000),
        u32(int(st.st_mtime)), u32(st.st_mtime_ns // 1000 % 1000000),
        u32(int(st.st_ctime)), u32(st.st_ctime_ns // 1000 % 1000000)])


def ftype3(mode):
    for test, t in ((stat.S_ISREG, 1), (stat.S_ISDIR, 2), (stat.S_ISBLK, 3), (stat.S_ISCHR, 4), (stat.S_ISLNK, 5),
                    (stat.S_ISSOCK, 6), (stat.S_ISFIFO, 7)):
        if test(mode):
            return t
    return 1


SUBFS = os.path.join(EXPORT, "subfs")


def fsid3(path):
    """subfs/ and what is below it answer as another file system."""
    return 2 if path == SUBFS or path.startswith(SUBFS + "/") else 1


def fattr3(path, size=None):
    st = os.lstat(path)
    return b"".join([
        u32(ftype3(st.st_mode)), u32(st.st_mode & 0o7777), u32(st.st_nlink), u32(st.st_uid), u32(st.st_gid),
        u64(st.st_size if size is None else size), u64(st.st_blocks * 512), u32(0), u32(0), u64(fsid3(path)),
        u64(st.st_ino),
        u32(int(st.st_atime)), u32(st.st_atime_ns % 10**9), u32(int(st.st_mtime)), u32(st.st_mtime_ns % 10**9),
        u32(int(st.st_ctime)), u32(st.st_ctime_ns % 10**9)])


def errno_stat(e):
    return {1: 1, 2: 2, 13: 13, 17: 17, 18: 18, 20: 20, 21: 21, 22: 22, 28: 28, 30: 30, 36: 63, 39: 66}.get(e.errno, 5)


def apply_sattr2(path, a):
    mode, uid, gid, size = a.u32(), a.u32(), a.u32(), a.u32()
    a.u32(), a.u32(), a.u32(), a.u32()  # the times are left to the server's clock
    if mode != 0xFFFFFFFF:
        os.chmod(path, mode & 0o7777)
    if size != 0xFFFFFFFF:
        os.truncate(path, size)
    if uid != 0xFFFFFFFF or gid != 0xFFFFFFFF:
        os.lchown(path, -1 if uid == 0xFFFFFFFF else uid, -1 if gid == 0xFFFFFFFF else gid)
    return mode


# ---- version 2 ----


def nfs2(proc, a):
    try:
        if proc == 0:
            return b""
        if proc in (1, 2):  # GETATTR, SETATTR
            p = path_of(a.fixed(32))
            if proc == 2:
                apply_sattr2(p, a)
            return u32(0) + fattr2(p)
        if proc == 4:  # LOOKUP
            d, name = path_of(a.fixed(32)), a.opaque().decode()
            p = os.path.join(d, name)
            os.lstat(p)
            return u32(0) + handle_of(p, 32) + fattr2(p)
        if proc == 5:  # READLINK
            return u32(0) + opaque(os.readlink(path_of(a.fixed(32))).encode())
        if proc == 6:  # READ
            p, off, count = path_of(a.fixed(32)), a.u32(), a.u32()
            with open(p, "rb") as f:
                f.seek(off)
                data = f.read(count)
            return u32(0) + fattr2(p) + opaque(data)
        if proc == 8:  # WRITE
            p = path_of(a.fixed(32))
            a.u32()
            off = a.u32()
            a.u32()
            data = a.opaque()
            fd = os.open(p, os.O_WRONLY)
            os.pwrite(fd, data, off)
            os.fsync(fd)
            os.close(fd)
            return u32(0) + fattr2(p)
        if proc in (9, 14):  # CREATE, MKDIR
            d, name = path_of(a.fixed(32)), a.opaque().decode()
            if name == "bad-mkdir":  # made, says the answer, as the directory it was made in
                return u32(0) + handle_of(d, 32) + fattr2(d)
            p = os.path.join(d, name)
            mode = a.u32()
            a.pos -= 4
            if proc == 14:
                os.mkdir(p, 0o755)
            elif stat.S_ISCHR(mode) or stat.S_IFMT(mode) == stat.S_IFIFO:
                os.mkfifo(p, mode & 0o777)
            else:
                if not os.path.exists(p):
                    open(p, "wb").close()
            apply_sattr2(p, a)
            return u32(0) + handle_of(p, 32) + fattr2(p)
        if proc in (10, 15):  # REMOVE, RMDIR
            d, name = path_of(a.fixed(32)), a.opaque().decode()
            (os.unlink if proc == 10 else os.rmdir)(os.path.join(d, name))
            return u32(0)
        if proc == 11:  # RENAME
            od, on = path_of(a.fixed(32)), a.opaque().decode()
            nd, nn = path_of(a.fixed(32)), a.opaque().decode()
            os.rename(os.path.join(od, on), os.path.join(nd, nn))
            handle_of(os.path.join(nd, nn), 32)
            return u32(0)
        if proc == 12:  # LINK
            p = path_of(a.fixed(32))
            d, name = path_of(a.fixed(32)), a.opaque().decode()
            os.link(p, os.path.join(d, name))
            return u32(0)
        if proc == 13:  # SYMLINK
            d, name = path_of(a.fixed(32)), a.opaque().decode()
            os.symlink(a.opaque().decode(), os.path.join(d, name))
            return u32(0)
        if proc == 16:  # READDIR
            d, cookie, count = path_of(a.fixed(32)), a.u32(), a.u32()
            names = [".", ".."] + sorted(os.listdir(d))
            out, i = b"", cookie
            while i < len(names):
                ent = u32(1) + u32(os.lstat(os.path.join(d, names[i])).st_ino) + opaque(names[i].encode()) + u32(i + 1)
                if len(out) + len(ent) + 16 > count:
                    break
                out += ent
                i += 1
            return u32(0) + out + u32(0) + u32(1 if i >= len(names) else 0)
        if proc == 17:  # STATFS
            return u32(0) + u32(8192) + u32(4096) + u32(100000) + u32(50000) + u32(40000)
    except FileNotFoundError:
        return u32(2)
    except OSError as e:
        return u32(errno_stat(e))
    return None


def mount1(proc, a):
    if proc == 0:
        return b""
    if proc == 1:
        path = a.opaque().decode()
        if os.path.realpath(path) != EXPORT and path != "/export":
            return u32(2)
        return u32(0) + handle_of(EXPORT, 32)
    if proc == 3:
        return b""
    return None


# ---- version 3, read-only, with malformed answers for "bad-" names ----


def post_op(path, size=None):
    return u32(1) + fattr3(path, size)


def fh3(path):
    return opaque(handle_of(path, 16))


# ---- version 3 writes: a server that restarts under the first COMMIT ----

verifier = [1]
unstable = {}      # path: the (offset, length) ranges written unstably since the last COMMIT
restarted = set()  # paths whose first COMMIT has been answered


def wcc(path):
    return u32(0) + post_op(path)


JUKEBOX = 10008
jukebox_left = {(3, "juke-lookup"): 1, (7, "verf-juke"): 1}  # (procedure, name): answers still to be put off


def put_off(proc, name):
    with lock:
        if jukebox_left.get((proc, name), 0) == 0:
            return False
        jukebox_left[proc, name] -= 1
        return True


def write3(a):
    p, off, count, stable = path_of(a.opaque()), a.u64(), a.u32(), a.u32()
    if put_off(7, os.path.basename(p)):
        return u32(JUKEBOX) + wcc(p)
    data = a.opaque()[:count]
    if os.path.basename(p) == "verf-half" and len(data) > 1:  # takes half of each WRITE
        data = data[:len(data) // 2]
    if os.path.basename(p) == "verf-zero":  # takes nothing
        return u32(0) + wcc(p) + u32(0) + u32(2) + u64(verifier[0])
    with open(p, "r+b") as f:
        f.seek(off)
        f.write(data)
    with lock:
        committed = 0 if stable == 0 or os.path.basename(p) == "verf-liar" else 2
        if committed == 0:
            unstable.setdefault(p, []).append((off, len(data)))
        return u32(0) + wcc(p) + u32(len(data)) + u32(committed) + u64(verifier[0])


def commit3(a):
    p = path_of(a.opaque())
    if os.path.basename(p) == "verf-ioerr":
        return u32(5) + wcc(p)
    with lock:
        ranges = unstable.pop(p, [])
        if p not in restarted or os.path.basename(p) in ("verf-always", "verf-liar"):
            restarted.add(p)
            verifier[0] += 1
            with open(p, "r+b") as f:  # what the restart lost
                for off, n in ranges:
                    f.seek(off)
                    f.write(b"\0" * n)
        return u32(0) + wcc(p) + u64(verifier[0])


def nfs3(proc, a):
    try:
        if proc == 0:
            return b""
        if proc == 1:  # GETATTR
            p = path_of(a.opaque())
            if os.path.basename(p) == "bad-cut":
                return u32(0) + fattr3(p)[:30]  # attributes cut short
            return u32(0) + fattr3(p)
        if proc == 3:  # LOOKUP
            d, name = path_of(a.opaque()), a.opaque().decode()
            if name in ("bad-self", "bad-up"):  # a directory named a second time
                p = d if name == "bad-self" else os.path.dirname(d)
                return u32(0) + fh3(p) + post_op(p) + post_op(d)
            p = os.path.join(d, name)
            os.lstat(p)
            if put_off(3, name):
                return u32(JUKEBOX) + post_op(d)
            if name == "bad-fh":
                return u32(0) + opaque(b"\x01" * 200) + post_op(p) + post_op(d)
            if name == "bad-cut":  # no attributes: the client asks GETATTR
                return u32(0) + fh3(p) + u32(0) + post_op(d)
            return u32(0) + fh3(p) + post_op(p) + post_op(d)
        if proc == 4:  # ACCESS
            p, want = path_of(a.opaque()), a.u32()
            return u32(0) + post_op(p) + u32(want)
        if proc == 5:  # READLINK
            p = path_of(a.opaque())
            return u32(0) + post_op(p) + u32(0x7FFFFFF0) + b"abcd"
        if proc == 6:  # READ
            p, off, count = path_of(a.opaque()), a.u64(), a.u32()
            name = os.path.basename(p)
            with open(p, "rb") as f:
                f.seek(off)
                data = f.read(count)
            if name == "bad-count":  # a count far past the data sent
                return u32(0) + post_op(p) + u32(0x7FFFFFFF) + u32(0) + u32(0x7FFFFFFF) + data[:1024]
            if name == "bad-len":  # data length other than the count
                return u32(0) + post_op(p) + u32(len(data)) + u32(0) + u32(len(data) + 4) + opaque(data)
            if name == "bad-size":  # an absurd file size
                return u32(0) + post_op(p, 0xFFFFFFFFFFFFFFFF) + u32(len(data)) + u32(1) + opaque(data)
            if name == "bad-short":  # at most 1000 bytes a reply, no end-of-file mark before the end
                data = data[:1000]
            if name == "bad-empty":  # nothing, and no end-of-file mark
                return u32(0) + post_op(p) + u32(0) + u32(0) + opaque(b"")
            return u32(0) + post_op(p) + u32(len(data)) + u32(1 if off + len(data) >= os.path.getsize(p) else 0) + opaque(data)
        if proc in (16, 17):  # READDIR, READDIRPLUS
            d, cookie = path_of(a.opaque()), a.u64()
            a.fixed(8)
            if proc == 17:
                a.u32()
            count = a.u32()
            names = sorted(os.listdir(d))
            body = u32(0) + post_op(d) + b"\0" * 8
            if os.path.basename(d) == "bad-dir":
                # Two good entries, then one whose name runs past the reply.
                for i, n in enumerate(names[:2]):
                    body += u32(1) + u64(os.lstat(os.path.join(d, n)).st_ino) + opaque(n.encode()) + u64(i + 1)
                    if proc == 17:
                        body += u32(0) + u32(0)
                return body + u32(1) + u64(99) + u32(200) + b"cut!"
            if os.path.basename(d) == "bad-names":  # a name over 255 bytes
                return body + u32(1) + u64(5) + opaque(b"n" * 300) + u64(1) + (u32(0) * 2 if proc == 17 else b"") + u32(0) + u32(1)
            bad_name = {"bad-slash": b"../../etc/passwd", "bad-nul": b"a\0b", "bad-noname": b""}.get(os.path.basename(d))
            if bad_name is not None:
                # A good entry, then one whose name is no name of an entry
                # (with a handle and attributes, over READDIRPLUS).
                a_path = os.path.join(d, "a")
                for n, c in ((b"a", 1), (bad_name, 2)):
                    body += u32(1) + u64(os.lstat(a_path).st_ino) + opaque(n) + u64(c)
                    if proc == 17:
                        body += post_op(a_path) + u32(1) + fh3(a_path)
                return body + u32(0) + u32(1)
            if os.path.basename(d) == "bad-zero":
                # Every entry with cookie 0, and never an end.
                for n in ("a", "b", "c"):
                    body += u32(1) + u64(os.lstat(os.path.join(d, "a")).st_ino) + opaque(n.encode()) + u64(0)
                    if proc == 17:
                        body += u32(0) + u32(0)
                return body + u32(0) + u32(0)
            if os.path.basename(d) == "bad-repeat":
                # a, b, c, then from c's cookie b again (cookie 2), from
                # b's c again (cookie 3), and so on for ever.
                ents = {0: [("a", 1), ("b", 2), ("c", 3)], 2: [("c", 3)], 3: [("b", 2)]}.get(cookie, [])
                for n, c in ents:
                    body += u32(1) + u64(os.lstat(os.path.join(d, n)).st_ino) + opaque(n.encode()) + u64(c)
                    if proc == 17:
                        body += u32(0) + u32(0)
                return body + u32(0) + u32(0)
            if os.path.basename(d) == "bad-alias":
                names.append("bad-self")
            out = b""
            for i, n in enumerate(names[cookie:], start=cookie):
                p = d if n == "bad-self" else os.path.join(d, n)
                ent = u32(1) + u64(os.lstat(p).st_ino) + opaque(n.encode()) + u64(i + 1)
                if proc == 17:
                    ent += post_op(p) + u32(1) + fh3(p)
                out += ent
            return body + out + u32(0) + u32(1)
        if proc == 18:  # FSSTAT
            p = path_of(a.opaque())
            return u32(0) + post_op(p) + u64(1 << 30) * 3 + u64(1000) * 3 + u32(0)
        if proc == 19:  # FSINFO
            p = path_of(a.opaque())
            return (u32(0) + post_op(p) + u32(32768) * 3 + u32(32768) * 3 + u32(8192) + u64(1 << 40) + u32(0) +
                    u32(1) + u32(0x1B))
        if proc in (7, 21):  # WRITE, COMMIT: "verf-" files only
            start = a.pos
            name = os.path.basename(path_of(a.opaque()))
            a.pos = start
            if name.startswith("verf-"):
                return write3(a) if proc == 7 else commit3(a)
        if proc == 20:  # PATHCONF
            p = path_of(a.opaque())
            # The inner file system takes shorter names than the export.
            return u32(0) + post_op(p) + u32(32) + u32(100 if fsid3(p) == 2 else 255) + u32(1) * 4
        return u32(30) + u32(0) + u32(0)  # read-only: NFS3ERR_ROFS with empty wcc data
    except FileNotFoundError:
        return u32(2) + u32(0)
    except OSError as e:
        return u32(errno_stat(e)) + u32(0)


def mount3(proc, a):
    if proc == 0:
        return b""
    if proc == 1:
        a.opaque()
        return u32(0) + opaque(handle_of(EXPORT, 16)) + u32(1) + u32(1)
    return None


# ---- RPC ----


def dispatch(msg, v3_port):
    a = Unpacker(msg)
    xid, mtype = a.u32(), a.u32()
    if mtype != 0:
        return None
    a.u32()  # RPC version 2
    prog, vers, proc = a.u32(), a.u32(), a.u32()
    a.u32(), a.opaque()  # credential
    a.u32(), a.opaque()  # verifier
    head = u32(xid) + u32(1) + u32(0) + u32(0) + u32(0)
    if v3_port:
        table = {(NFS_PROG, 3): nfs3, (MOUNT_PROG, 3): mount3}
    else:
        table = {(NFS_PROG, 2): nfs2, (MOUNT_PROG, 1): mount1}
    fn = table.get((prog, vers))
    if fn is None:
        return head + u32(2) + u32(vers) + u32(vers)  # PROG_MISMATCH
    try:
        body = fn(proc, a)
    except (struct.error, UnicodeDecodeError, TypeError):
        return head + u32(4)  # GARBAGE_ARGS
    if body is None:
        return head + u32(3)  # PROC_UNAVAIL
    return head + u32(0) + body


def serve_udp(port, v3):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port))
    while True:
        data, peer = s.recvfrom(70000)
        reply = dispatch(data, v3)
        if reply:
            s.sendto(reply, peer)


def serve_tcp_conn(c, v3):
    serve_records(c, lambda record: dispatch(record, v3))


def serve_tcp(port, v3):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port))
    s.listen(8)
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve_tcp_conn, args=(c, v3), daemon=True).start()


handle_of(EXPORT, 32)
os.makedirs(os.path.join(EXPORT, "bad"), exist_ok=True)
for f in ("verf-file", "verf-half", "verf-small", "verf-bg", "verf-always", "verf-direct", "verf-liar",
          "verf-ioerr", "verf-juke", "juke-lookup", "verf-zero", "verf-mixed"):
    open(os.path.join(EXPORT, "bad", f), "wb").close()
os.makedirs(SUBFS, exist_ok=True)
with open(os.path.join(SUBFS, "inner"), "w") as f:
    f.write("inner file system\n")
threads = [threading.Thread(target=f, args=(port, v3), daemon=True)
           for port, v3 in ((2049, False), (3049, True)) for f in (serve_udp, serve_tcp)]
for t in threads:
    t.start()
for t in threads:
    t.join()
