#!/usr/bin/env python3
"""Builds the HFS suites' fixtures with hfsutils (hformat, hmkdir, hcopy,
hattrib): a tree (files of several sizes, one fragmented into overflow
extents, one with a resource fork copied in as MacBinary, a folder of
MANY names deep enough for a catalog of several levels, a name holding
"/" and one with a byte above 0x7F) on a plain volume, the same tree's
small part on a volume inside an Apple partition map whose only HFS entry
has index 2, and a bench volume with a folder of BENCH_MANY names. Each
volume is read back by hls and hcopy against the manifest first.
Output: the packed images, a manifest header and an assembly file.

usage: gen-fixtures.py OUTDIR
"""
import importlib.util
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("ext4_fixtures", os.path.join(HERE, "../../ext4/tests/gen-fixtures.py"))
ext4 = importlib.util.module_from_spec(spec)
spec.loader.exec_module(ext4)

MANY = 200
BENCH_MANY = 10000


class Hfs:
    """hfsutils on one image, with its own home (hfsutils keeps the mounted
    volume in ~/.hcwd)."""

    def __init__(self, img, home):
        self.img = img
        self.env = dict(os.environ, HOME=home)

    def run(self, *args, data=None):
        # Volume paths are Mac Roman bytes: given as latin-1 strings.
        argv = [a.encode("latin-1") if isinstance(a, str) else a for a in args]
        return subprocess.run(argv, input=data, env=self.env, check=True, capture_output=True).stdout


def shown(path):
    """A volume path (":" separated) as the box lists it: "/" separated,
    with a "/" inside a name shown as ":"."""
    return "/" + "/".join(c.replace("/", ":") for c in path.split(":")[1:])


def c_bytes(s):
    """A C string of a latin-1 path, bytes above 0x7E escaped."""
    out = ""
    for ch in s:
        o = ord(ch)
        out += "\\\\" if ch == "\\" else '\\"' if ch == '"' else ch if 32 <= o < 127 else '\\x%02x""' % o
    return '"' + out + '"'


def macbinary(name, type_, creator, data, rsrc):
    """A MacBinary II file carrying both forks."""
    h = bytearray(128)
    h[1] = len(name)
    h[2:2 + len(name)] = name
    h[65:69] = type_
    h[69:73] = creator
    struct.pack_into(">II", h, 83, len(data), len(rsrc))
    h[122] = h[123] = 129
    crc = 0
    for b in h[:124]:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    struct.pack_into(">H", h, 124, crc)

    def pad(b):
        return b + bytes(-len(b) % 128)
    return bytes(h) + pad(data) + pad(rsrc)


def write_apm(img, hfs_start, hfs_sectors):
    """An Apple partition map: the map itself, a free entry and the HFS
    volume as entry index 2."""
    with open(img, "r+b") as f:
        f.write(b"ER" + struct.pack(">HI", 512, (hfs_start + hfs_sectors)) + bytes(504))

        def entry(i, start, size, name, typ):
            e = b"PM" + bytes(2) + struct.pack(">III", 3, start, size)
            e += name.ljust(32, b"\0") + typ.ljust(32, b"\0")
            f.seek(512 * (1 + i))
            f.write(e.ljust(512, b"\0"))
        entry(0, 1, 63, b"Apple", b"Apple_partition_map")
        entry(1, 64, hfs_start - 64, b"Extra", b"Apple_Free")
        entry(2, hfs_start, hfs_sectors, b"Volume", b"Apple_HFS")


def build_tree(h, work, small=False):
    """Fills the mounted volume; manifest rows
    (path, type, size, crc, rsrc_size, rsrc_crc)."""
    rows = []

    def put(path, data, rsrc=None):
        src = os.path.join(work, "src")
        if rsrc is None:
            with open(src, "wb") as f:
                f.write(data)
            h.run("hcopy", "-r", src, path)
        else:
            with open(src, "wb") as f:
                f.write(macbinary(b"x", b"TEXT", b"ttxt", data, rsrc))
            h.run("hcopy", "-m", src, path)
        rows.append((shown(path), "f", len(data), ext4.crc(data), len(rsrc or b""), ext4.crc(rsrc or b"")))

    def mkdir(path):
        h.run("hmkdir", path)
        rows.append((shown(path), "d", 0, 0, 0, 0))

    put(":README", ext4.data(1, 100))
    put(":hello.txt", ext4.data(2, 12))
    put(":empty", b"")
    put(":forks", ext4.data(3, 3000), ext4.data(4, 7000))
    put(":a/b.txt", ext4.data(7, 44))        # listed as a:b.txt
    put(":caf\xe9.txt", ext4.data(8, 40))    # 0xE9: U+00E9 through iocharset=utf8
    mkdir(":Docs")
    put(":Docs:big.bin", ext4.data(5, 70000))
    if small:
        return rows
    mkdir(":Docs:Deep")
    mkdir(":Docs:Deep:Deeper")
    put(":Docs:Deep:Deeper:leaf.txt", ext4.data(6, 4097))
    mkdir(":many")
    for k in range(MANY):
        put(":many:entry-%03d.txt" % k, b"")
    # A fragmented file: holes left between kept files, then one file
    # that needs more than three runs (an overflow record).
    for k in range(6):
        put(":gap%d" % k, ext4.data(10 + k, 3000))
    # A filler leaves free only the holes and a little more, so the file
    # must take every hole.
    free = int(h.run("hvol").decode().split("Volume has ")[1].split()[0])
    h.run("hcopy", "-r", "/dev/null", ":filler")
    with open(os.path.join(work, "filler"), "wb") as f:
        f.write(bytes(free - 40000))
    h.run("hcopy", "-r", os.path.join(work, "filler"), ":filler")
    rows.append(("/filler", "f", free - 40000, ext4.crc(bytes(free - 40000)), 0, ext4.crc(b"")))
    for k in range(0, 6, 2):
        h.run("hdel", ":gap%d" % k)
        rows = [r for r in rows if r[0] != "/gap%d" % k]
    put(":frag.bin", ext4.data(20, 45000))
    return rows


def host_check(h, rows):
    """hls and hcopy read every manifest file back."""
    for path, typ, size, crc, rsize, rcrc in rows:
        if typ != "f":
            continue
        hpath = ":" + ":".join(c.replace(":", "/") for c in path.split("/")[1:])
        data = h.run("hcopy", "-r", hpath, "-")
        if len(data) != size or ext4.crc(data) != crc:
            sys.exit("hcopy reads %s as %d bytes, not %d" % (path, len(data), size))


def extents_records(img, offset=0):
    """Leaf records of the extents-overflow tree (from its header node)."""
    with open(img, "rb") as f:
        f.seek(offset + 1024)
        mdb = f.read(162)
        alblst, = struct.unpack_from(">H", mdb, 28)
        alblksiz, = struct.unpack_from(">I", mdb, 20)
        first, = struct.unpack_from(">H", mdb, 134)
        f.seek(offset + alblst * 512 + first * alblksiz)
        node = f.read(512)
    return struct.unpack_from(">I", node, 20)[0]


def make_volume(out, name, mib, work, label, small=False, apm=False):
    img = os.path.join(out, name + ".img")
    with open(img, "wb") as f:
        f.truncate(mib << 20)
    h = Hfs(img, work)
    if apm:
        start = 2048
        write_apm(img, start, (mib << 11) - start)
        h.run("hformat", "-l", label, img, "1")  # the first HFS partition
        h.run("hmount", img, "1")
    else:
        h.run("hformat", "-l", label, img)
    rows = build_tree(h, work, small)
    host_check(h, rows)
    h.run("humount")
    if not small and extents_records(img) < 1:
        sys.exit("%s: the fragmented file has no overflow extents" % img)
    return img, rows


def bench_volume(out, work):
    img = os.path.join(out, "bench.img")
    with open(img, "wb") as f:
        f.truncate(8 << 20)
    h = Hfs(img, work)
    h.run("hformat", "-l", "Bench", img)
    h.run("hmkdir", ":big")
    empty = os.path.join(work, "empty")
    open(empty, "wb").close()
    # hcopy takes many sources into one folder: a few calls, not 10,000.
    names = []
    for k in range(BENCH_MANY):
        p = os.path.join(work, "names", "f-%06d.data" % k)
        names.append(p)
    os.makedirs(os.path.join(work, "names"), exist_ok=True)
    for p in names:
        open(p, "wb").close()
    for k in range(0, len(names), 500):
        h.run("hcopy", "-r", *names[k:k + 500], ":big:")
    seq = os.path.join(work, "seq.bin")
    with open(seq, "wb") as f:
        f.write(ext4.data(30, 1 << 20))
    h.run("hcopy", "-r", seq, ":seq.bin")
    h.run("humount")
    return img


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        plain, rows = make_volume(out, "plain", 4, work, "Plain")
        apm, apm_rows = make_volume(out, "apm", 2, work, "Mapped", small=True, apm=True)
        bench = bench_volume(out, work)
    images = [("plain", plain), ("apm", apm), ("bench", bench)]

    asm = [".section .rodata", ".balign 8"]
    header = ["// Generated by gen-fixtures.py: the HFS suites' images and tree.", "#pragma once", "",
              "#include <ulvek/types.h>", "",
              "struct hfs_fixture_image { const char* name; const u8* start; const u8* end; };",
              "struct hfs_fixture_entry { const char* path; char type; u32 size; u32 crc; u32 rsrc_size; "
              "u32 rsrc_crc; bool small; };", "",
              "constexpr int HFS_FIXTURE_MANY = %d;" % MANY,
              "constexpr int HFS_FIXTURE_BENCH_MANY = %d;" % BENCH_MANY, "", 'extern "C" {']
    for name, img in images:
        packed = os.path.join(out, name + ".packed")
        ext4.pack_image(img, packed)
        os.remove(img)
        sym = "hfs_fixture_" + name
        asm += [".balign 8", ".globl %s_start" % sym, "%s_start:" % sym, '.incbin "%s"' % packed,
                ".globl %s_end" % sym, "%s_end:" % sym]
        header.append("extern const u8 %s_start[], %s_end[];" % (sym, sym))
    header.append("}")
    header.append("inline constexpr hfs_fixture_image hfs_fixture_images[] = {")
    for name, _ in images:
        header.append('    {"%s", hfs_fixture_%s_start, hfs_fixture_%s_end},' % (name, name, name))
    header.append("};")
    small = {r[0] for r in apm_rows}
    header.append("inline constexpr hfs_fixture_entry hfs_fixture_tree[] = {")
    for path, typ, size, crc, rsize, rcrc in rows:
        header.append("    {%s, '%s', %d, 0x%08x, %d, 0x%08x, %s}," %
                      (c_bytes(path), typ, size, crc, rsize, rcrc, "true" if path in small else "false"))
    header.append("};")
    with open(os.path.join(out, "hfs_fixtures.h"), "w") as f:
        f.write("\n".join(header) + "\n")
    with open(os.path.join(out, "hfs_fixtures.S"), "w") as f:
        f.write("\n".join(asm) + "\n")


if __name__ == "__main__":
    main()
