#!/usr/bin/env python3
"""Builds the ISO 9660 suites' fixtures with xorriso: a Rock Ridge and
Joliet image of a tree with long and Unicode names, permissions, owners,
symbolic links, device nodes, deep (relocated) directories, a directory of
many sectors and a file of three extents (its record split after the
fact), one file's time stamps rewritten in the long form; a Joliet-only
image and a plain ISO 9660 one, with that one rewritten in the High Sierra
layout; and a Rock Ridge image from genisoimage with CD-ROM XA blocks ahead
of the Rock Ridge entries. Fixed times make the images the same on every
build. It writes a manifest of the tree, the
byte offsets of the records and Rock Ridge entries the corruption table
damages, and an assembly file carrying the packed images.

usage: gen-fixtures.py OUTDIR
"""
import importlib.util
import os
import shutil
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("ext4_fixtures", os.path.join(HERE, "../../ext4/tests/gen-fixtures.py"))
ext4 = importlib.util.module_from_spec(spec)
spec.loader.exec_module(ext4)

FIXED_TIME = 1700000000  # 2023-11-14 22:13:20 UTC
OTHER_TIME = 1234567890  # 2009-02-13 23:31:30 UTC
LONG_NAME = "long-" + "n" * 190 + ".txt"  # needs a continuation area
LONG_TARGET = "/" + "/".join(["component%02d" % k for k in range(30)])  # several SL entries
CHUNK = 8192  # the three extents of /multi/three.bin
BENCH_MANY = 10000

FILES = {
    "README.TXT": 100,
    "lower.txt": 200,
    "Mixed Case Name.Text": 300,
    "caf\u00e9.txt": 40,
    "\u03b1\u03b2\u03b3.txt": 42,
    "\u65e5\u672c\u8a9e.txt": 43,
    "empty": 0,
    "big.bin": 300000,
    LONG_NAME: 17,
    "Sub Dir/inner file.txt": 77,
    "a/b/c/d/e/f/g/h/i/j/deep.txt": 5,
}


def make_tree(root):
    if os.path.exists(root):
        shutil.rmtree(root)
    os.makedirs(root)

    def put(rel, n, seed):
        p = os.path.join(root, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(ext4.data(seed, n))

    for k, (name, n) in enumerate(sorted(FILES.items())):
        put(name, n, k + 1)
    for k in range(120):  # a directory of several sectors
        put("many/file_%03d.txt" % k, 10 + k, 60 + k)
    put("perm/private", 11, 200)
    put("perm/setuid", 12, 201)
    put("perm/owned", 13, 202)
    os.chmod(os.path.join(root, "perm/private"), 0o600)
    os.chmod(os.path.join(root, "perm/setuid"), 0o4755)
    os.chown(os.path.join(root, "perm/owned"), 1000, 100)
    os.chmod(os.path.join(root, "perm"), 0o751)
    os.makedirs(os.path.join(root, "links"))
    os.symlink("/usr/lib", os.path.join(root, "links/abs"))
    os.symlink("../README.TXT", os.path.join(root, "links/rel"))
    os.symlink("./../Sub Dir/.", os.path.join(root, "links/dots"))
    os.symlink(LONG_TARGET, os.path.join(root, "links/long"))
    os.makedirs(os.path.join(root, "dev"))
    os.mknod(os.path.join(root, "dev/char"), 0o20640, os.makedev(4, 64))
    os.mknod(os.path.join(root, "dev/block"), 0o60600, os.makedev(259, 300))
    os.mkfifo(os.path.join(root, "dev/fifo"), 0o644)
    os.makedirs(os.path.join(root, "multi"))
    put("multi/three.bin", 3 * CHUNK, 210)
    os.makedirs(os.path.join(root, "emptydir"))
    for d, dirs, files in os.walk(root):
        for n in dirs + files:
            os.utime(os.path.join(d, n), (FIXED_TIME, FIXED_TIME), follow_symlinks=False)
    os.utime(os.path.join(root, "lower.txt"), (OTHER_TIME, OTHER_TIME))
    os.utime(root, (FIXED_TIME, FIXED_TIME))


def walk(root, multi_crc):
    """Manifest rows: path, type, mode, size, crc, target, uid, gid, rdev, mtime."""
    rows = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(dirnames + filenames):
            p = os.path.join(dirpath, name)
            rel = "/" + os.path.relpath(p, root)
            st = os.lstat(p)
            base = (st.st_mode & 0o7777, st.st_uid, st.st_gid, st.st_mtime)
            if os.path.islink(p):
                t = os.readlink(p)
                rows.append((rel, "l", base[0], len(t), 0, t, base[1], base[2], 0, base[3]))
            elif os.path.isdir(p):
                rows.append((rel, "d", base[0], 0, 0, "", base[1], base[2], 0, base[3]))
            elif os.path.isfile(p):
                with open(p, "rb") as f:
                    content = f.read()
                crc = multi_crc if rel == "/multi/three.bin" else ext4.crc(content)
                rows.append((rel, "f", base[0], len(content), crc, "", base[1], base[2], 0, base[3]))
            else:
                kind = "c" if (st.st_mode & 0o170000) == 0o20000 else "b" if (st.st_mode & 0o170000) == 0o60000 else "p"
                rdev = (os.major(st.st_rdev) << 20) | os.minor(st.st_rdev)
                rows.append((rel, kind, base[0], 0, 0, "", base[1], base[2], rdev, base[3]))
    return rows


def xorriso(out, src, args):
    env = dict(os.environ, SOURCE_DATE_EPOCH=str(FIXED_TIME), TZ="UTC")
    subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-V", "ULVEK", "--modification-date=2023111422132000",
                   "--set_all_file_dates", "set_to_mtime"] +
                   args + ["-o", out, src], check=True, capture_output=True, env=env)


class Iso:
    """Just enough of the format to find records in the fixtures."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.d = bytearray(f.read())

    def descriptors(self):
        s = 16
        while True:
            vd = self.d[s * 2048:(s + 1) * 2048]
            yield s, vd
            if vd[0] == 255:
                return
            s += 1

    def root(self, joliet=False):
        for s, vd in self.descriptors():
            if vd[1:6] == b"CD001" and vd[0] == (2 if joliet else 1):
                return s * 2048 + 156
        raise KeyError("descriptor")

    def records(self, dir_rec):
        ext = struct.unpack_from("<I", self.d, dir_rec + 2)[0]
        size = struct.unpack_from("<I", self.d, dir_rec + 10)[0]
        pos = ext * 2048
        end = pos + size
        while pos < end:
            ln = self.d[pos]
            if ln == 0:
                pos = (pos // 2048 + 1) * 2048
                continue
            yield pos
            pos += ln

    def rr_name(self, rec):
        name = b""
        for off, sig in self.su_entries(rec):
            if sig == b"NM":
                name += bytes(self.d[off + 5:off + self.d[off + 2]])
        return name.decode("utf-8")

    def su_entries(self, rec):
        nl = self.d[rec + 32]
        start = 33 + nl + ((33 + nl) & 1)
        off, end = rec + start, rec + self.d[rec]
        while end - off > 3:
            ln = self.d[off + 2]
            if ln < 4:
                return
            yield off, bytes(self.d[off:off + 2])
            if self.d[off:off + 2] == b"CE":
                ext, coff, csize = struct.unpack_from("<I", self.d, off + 4)[0], struct.unpack_from(
                    "<I", self.d, off + 12)[0], struct.unpack_from("<I", self.d, off + 20)[0]
                off2, end2 = ext * 2048 + coff, ext * 2048 + coff + csize
                while end2 - off2 > 3 and self.d[off2 + 2] >= 4:
                    yield off2, bytes(self.d[off2:off2 + 2])
                    off2 += self.d[off2 + 2]
            off += ln

    def find(self, path, joliet=False):
        rec = self.root(joliet)
        for part in path.strip("/").split("/"):
            for r in self.records(rec):
                if joliet:
                    n = bytes(self.d[r + 33:r + 33 + self.d[r + 32]]).decode("utf-16-be", "replace").split(";")[0]
                else:
                    n = self.rr_name(r)
                if n == part:
                    rec = r
                    break
            else:
                raise KeyError(path)
        return rec

    def entry(self, rec, sig):
        for off, s in self.su_entries(rec):
            if s == sig:
                return off
        raise KeyError(sig)


def long_form_tf(iso, path, utc, quarters):
    """Rewrites path's TF entry (modification, access, attributes in seven
    bytes each) as a long-form entry with the modification time alone, in
    digits at the given offset from UTC, padded to its old length."""
    rec = iso.find(path)
    tf = iso.entry(rec, b"TF")
    ln = iso.d[tf + 2]
    local = time.gmtime(utc + quarters * 15 * 60)
    stamp = time.strftime("%Y%m%d%H%M%S", local).encode() + b"00" + struct.pack("b", quarters)
    entry = b"TF" + bytes([5 + len(stamp), 1, 0x80 | 0x02]) + stamp
    pad = ln - len(entry)
    assert pad >= 4, "no room for the long form"
    iso.d[tf:tf + ln] = entry + b"PD" + bytes([pad, 1]) + bytes(pad - 4)


def dir_records(iso, root):
    """Offsets of every directory record of the tree under root (its own
    record included), found by the ISO 9660 flags."""
    found, todo = [root], [root]
    while todo:
        for r in iso.records(todo.pop()):
            found.append(r)
            if iso.d[r + 25] & 2 and not (iso.d[r + 32] == 1 and iso.d[r + 33] <= 1):
                todo.append(r)
    return found


def high_sierra(src, dst):
    """Writes src, a plain ISO 9660 image made in UTC, in the High Sierra
    layout: descriptors marked "CDROM" at byte 9 with their fields 8 bytes
    on (the root's record 24), and the flags of every directory record one
    byte earlier, over the time zone High Sierra does not have."""
    iso = Iso(src)
    d = iso.d
    pvd = iso.root() - 156
    for r in dir_records(iso, iso.root()):
        assert d[r + 24] == 0, "a record not in UTC"
        d[r + 24], d[r + 25] = d[r + 25], 0
    old = bytes(d[pvd:pvd + 2048])
    hs = bytearray(2048)
    hs[0:8] = struct.pack("<I", 16) + struct.pack(">I", 16)
    hs[8], hs[9:14], hs[14] = 1, b"CDROM", 1
    hs[16:80] = old[8:72]        # system and volume identifiers
    hs[88:96] = old[80:88]       # volume space size
    hs[128:148] = old[120:140]   # set size, sequence number, block size, path table size
    hs[148:152] = old[140:144]   # the little-endian path table
    hs[164:168] = old[148:152]   # the big-endian one
    hs[180:214] = old[156:190]   # the root's record
    d[pvd:pvd + 2048] = hs
    end = pvd + 2048
    assert d[end] == 255, "the terminator follows the primary descriptor"
    d[end:end + 2048] = struct.pack("<I", 17) + struct.pack(">I", 17) + bytes([255]) + b"CDROM" + bytes([1]) + bytes(2033)
    with open(dst, "wb") as f:
        f.write(d)


def genisoimage_xa(out, src):
    """A Rock Ridge image from genisoimage with an XA block at the head of
    every system-use area; the volume's own dates are fixed afterwards."""
    subprocess.run(["genisoimage", "-quiet", "-R", "-XA", "-V", "ULVEK", "-o", out, src], check=True,
                   capture_output=True, env=dict(os.environ, TZ="UTC"))
    iso = Iso(out)
    pvd = iso.root() - 156
    for off in (813, 830, 864):
        iso.d[pvd + off:pvd + off + 17] = b"2023111422132000" + bytes(1)
    # Reading the tree moved its access times: every stamp is set to the
    # fixed time.
    t = time.gmtime(FIXED_TIME)
    stamp = bytes([t.tm_year - 1900, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, 0])
    for r in dir_records(iso, iso.root()):
        su = 33 + iso.d[r + 32] + ((33 + iso.d[r + 32]) & 1)
        if iso.d[r] == su:
            continue
        assert iso.d[r + su + 6:r + su + 8] == b"XA", "an XA block ahead of the Rock Ridge entries"
        off, end = r + su + 14, r + iso.d[r]
        while end - off >= 4 and iso.d[off + 2] >= 4:
            if iso.d[off:off + 2] == b"TF":
                assert not iso.d[off + 4] & 0x80
                for k in range(off + 5, off + iso.d[off + 2], 7):
                    iso.d[k:k + 7] = stamp
            off += iso.d[off + 2]
    with open(out, "wb") as f:
        f.write(iso.d)


def fixed_times(root):
    for d, dirs, files in os.walk(root):
        for n in dirs + files:
            os.utime(os.path.join(d, n), (FIXED_TIME, FIXED_TIME))
    os.utime(root, (FIXED_TIME, FIXED_TIME))


def split_three(iso, multi_crc_out):
    """Splits /multi/three.bin's record into three, the first two extents
    swapped, so a reader must follow the records; returns the CRC of the
    bytes the file then holds."""
    rec = iso.find("/multi/three.bin")
    ln = iso.d[rec]
    sector = rec // 2048 * 2048
    used = rec + ln
    while used < sector + 2048 and iso.d[used]:
        used += iso.d[used]
    assert used + 2 * ln <= sector + 2048, "no room to split the record"
    ext = struct.unpack_from("<I", iso.d, rec + 2)[0]
    blocks = CHUNK // 2048
    orig = bytes(iso.d[rec:rec + ln])
    parts = []
    for k, e in enumerate([ext + blocks, ext, ext + 2 * blocks]):
        r = bytearray(orig)
        struct.pack_into("<I", r, 2, e)
        struct.pack_into(">I", r, 6, e)
        struct.pack_into("<I", r, 10, CHUNK)
        struct.pack_into(">I", r, 14, CHUNK)
        r[25] = (r[25] | 0x80) if k < 2 else (r[25] & ~0x80)
        parts.append(bytes(r))
    tail = bytes(iso.d[rec + ln:used])
    iso.d[rec:rec + 3 * ln + len(tail)] = b"".join(parts) + tail
    data = bytes(iso.d[(ext + blocks) * 2048:(ext + 2 * blocks) * 2048]) + bytes(
        iso.d[ext * 2048:(ext + blocks) * 2048]) + bytes(iso.d[(ext + 2 * blocks) * 2048:(ext + 3 * blocks) * 2048])
    return ext4.crc(data)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    tree = os.path.join(out, "tree")
    make_tree(tree)
    images = []
    rrj = os.path.join(out, "rrj.iso")
    xorriso(rrj, tree, ["-R", "-J", "-joliet-long", "-rr_reloc_dir", "rr_moved"])
    iso = Iso(rrj)
    multi_crc = split_three(iso, None)
    long_form_tf(iso, "/Sub Dir/inner file.txt", FIXED_TIME, 4)
    with open(rrj, "wb") as f:
        f.write(iso.d)
    images.append(("rrj", rrj))
    # Offsets the corruption table damages (bytes in the rrj image).
    offs = {}
    pvd = iso.root() - 156
    offs["PVD"] = pvd
    offs["ROOT_REC"] = iso.root()
    root_ext = struct.unpack_from("<I", iso.d, iso.root() + 2)[0]
    offs["ROOT_DIR"] = root_ext * 2048
    offs["README_REC"] = iso.find("/README.TXT")
    offs["BIG_REC"] = iso.find("/big.bin")
    offs["LONG_REC"] = iso.find("/" + LONG_NAME)
    offs["LONG_CE"] = iso.entry(offs["LONG_REC"], b"CE")
    ce = offs["LONG_CE"]
    offs["LONG_CONT"] = struct.unpack_from("<I", iso.d, ce + 4)[0] * 2048 + struct.unpack_from("<I", iso.d, ce + 12)[0]
    offs["SVD"] = [s * 2048 for s, vd in iso.descriptors() if vd[0] == 2][0]
    offs["REL_SL"] = iso.entry(iso.find("/links/rel"), b"SL")
    offs["OWNED_PX"] = iso.entry(iso.find("/perm/owned"), b"PX")
    offs["LOWER_NM"] = iso.entry(iso.find("/lower.txt"), b"NM")
    offs["LOWER_TF"] = iso.entry(iso.find("/lower.txt"), b"TF")
    offs["THREE_REC"] = iso.find("/multi/three.bin")
    offs["CL_REC"] = iso.find("/a/b/c/d/e/f/g/h")  # relocated: its record carries CL
    offs["CL_ENTRY"] = iso.entry(offs["CL_REC"], b"CL")
    offs["JOLIET_README"] = iso.find("/README.TXT", joliet=True)
    offs["JOLIET_LOWER"] = iso.find("/lower.txt", joliet=True)

    jol = os.path.join(out, "joliet.iso")
    xorriso(jol, tree, ["--norock", "-J", "-joliet-long"])
    images.append(("joliet", jol))
    plain_tree = os.path.join(out, "plain")
    if os.path.exists(plain_tree):
        shutil.rmtree(plain_tree)
    os.makedirs(os.path.join(plain_tree, "SUB"))
    for k, (rel, n) in enumerate([("README.TXT", 50), ("DATA.BIN", 5000), ("SUB/FILE.TXT", 60)]):
        with open(os.path.join(plain_tree, rel), "wb") as f:
            f.write(ext4.data(100 + k, n))
    fixed_times(plain_tree)
    plain = os.path.join(out, "plain.iso")
    xorriso(plain, plain_tree, ["--norock", "-iso-level", "1"])
    images.append(("plain", plain))
    hsf = os.path.join(out, "high_sierra.iso")
    high_sierra(plain, hsf)
    images.append(("high_sierra", hsf))
    # Without Rock Ridge every name reads in lower case, every mode 0555.
    plain_rows = [(r[0].lower(), r[1], 0o555) + tuple(r[3:]) for r in walk(plain_tree, 0)]

    xa_tree = os.path.join(out, "xatree")
    if os.path.exists(xa_tree):
        shutil.rmtree(xa_tree)
    os.makedirs(os.path.join(xa_tree, "Sub Folder"))
    for k, (rel, n, mode) in enumerate([("lower name.txt", 33, 0o640), ("Sub Folder/Deep File.bin", 3000, 0o600)]):
        with open(os.path.join(xa_tree, rel), "wb") as f:
            f.write(ext4.data(120 + k, n))
        os.chmod(os.path.join(xa_tree, rel), mode)
    os.chmod(os.path.join(xa_tree, "Sub Folder"), 0o750)
    fixed_times(xa_tree)
    xa = os.path.join(out, "xa.iso")
    genisoimage_xa(xa, xa_tree)
    images.append(("xa", xa))
    xa_rows = walk(xa_tree, 0)

    # The figures' image: a 1 MiB file and a directory of BENCH_MANY names.
    bench_tree = os.path.join(out, "benchtree")
    if os.path.exists(bench_tree):
        shutil.rmtree(bench_tree)
    os.makedirs(os.path.join(bench_tree, "big"))
    with open(os.path.join(bench_tree, "seq.bin"), "wb") as f:
        f.write(ext4.data(7, 1 << 20))
    for k in range(BENCH_MANY):
        open(os.path.join(bench_tree, "big", "f_%06d.data" % k), "wb").close()
    os.utime(bench_tree, (FIXED_TIME, FIXED_TIME))
    for d, dirs, files in os.walk(bench_tree):
        for n in dirs + files:
            os.utime(os.path.join(d, n), (FIXED_TIME, FIXED_TIME))
    bench = os.path.join(out, "bench.iso")
    xorriso(bench, bench_tree, ["-R", "-J"])
    images.append(("bench", bench))
    shutil.rmtree(bench_tree)

    asm = [".section .rodata", ".balign 8"]
    header = ["// Generated by gen-fixtures.py: the ISO 9660 suites' images and tree.", "#pragma once", "",
              "#include <ulvek/types.h>", "",
              "struct iso_fixture_image { const char* name; const u8* start; const u8* end; };",
              "struct iso_fixture_entry { const char* path; char type; u32 mode; u64 size; u32 crc; const char* target;",
              "                           u32 uid; u32 gid; u32 rdev; long mtime; };", "",
              "constexpr long ISO_FIXTURE_TIME = %d;" % FIXED_TIME,
              "constexpr long ISO_FIXTURE_OTHER_TIME = %d;" % OTHER_TIME,
              "constexpr u32 ISO_FIXTURE_CHUNK = %d;" % CHUNK,
              "constexpr int ISO_FIXTURE_BENCH_MANY = %d;" % BENCH_MANY, ""]
    for k, v in offs.items():
        header.append("constexpr u64 ISO_OFF_%s = %d;" % (k, v))
    decls = []
    for name, img in images:
        packed = os.path.join(out, name + ".packed")
        ext4.pack_image(img, packed)
        os.remove(img)
        sym = "iso_fixture_" + name
        asm += [".balign 8", ".globl %s_start" % sym, "%s_start:" % sym, '.incbin "%s"' % packed,
                ".globl %s_end" % sym, "%s_end:" % sym]
        decls.append((name, sym))
    header.append('extern "C" {')
    for _, sym in decls:
        header.append("extern const u8 %s_start[], %s_end[];" % (sym, sym))
    header.append("}")
    header.append("inline constexpr iso_fixture_image iso_fixture_images[] = {")
    for name, sym in decls:
        header.append('    {"%s", %s_start, %s_end},' % (name, sym, sym))
    header.append("};")
    for name, rows in (("tree", walk(tree, multi_crc)), ("plain_tree", plain_rows), ("xa_tree", xa_rows)):
        header.append("inline constexpr iso_fixture_entry iso_fixture_%s[] = {" % name)
        for rel, typ, mode, size, c, target, uid, gid, rdev, mtime in rows:
            header.append("    {%s, '%s', 0%o, %dULL, 0x%08x, %s, %d, %d, 0x%x, %d}," %
                          (ext4.c_string(rel), typ, mode, size, c, ext4.c_string(target), uid, gid, rdev, mtime))
        header.append("};")
    with open(os.path.join(out, "iso_fixtures.h"), "w") as f:
        f.write("\n".join(header) + "\n")
    with open(os.path.join(out, "iso_fixtures.S"), "w") as f:
        f.write("\n".join(asm) + "\n")
    shutil.rmtree(tree)
    shutil.rmtree(plain_tree)
    shutil.rmtree(xa_tree)


if __name__ == "__main__":
    main()
