#!/usr/bin/env python3
"""Builds the FAT suites' fixtures: one tree of files with long, Unicode,
8.3 and lower-case 8.3 names, copied with mtools onto mkfs.fat volumes of
each FAT width (fixed volume id and times, so the images are the same on
every build), checked clean by fsck.fat, a manifest of the tree, and an
assembly file that carries the packed images into the test image (the
sparse format of the ext4 fixtures).

usage: gen-fixtures.py OUTDIR
"""
import importlib.util
import os
import shutil
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("ext4_fixtures", os.path.join(HERE, "../../ext4/tests/gen-fixtures.py"))
ext4 = importlib.util.module_from_spec(spec)
spec.loader.exec_module(ext4)

FIXED_TIME = 1700000000  # 2023-11-14 22:13:20 UTC

# name, size in KiB, mkfs.fat options
IMAGES = [
    ("fat12", 1440, ["-F", "12"]),
    ("fat16", 4096, ["-F", "16", "-s", "1"]),
    ("fat16_2k", 16384, ["-F", "16", "-S", "2048", "-s", "1"]),
    ("fat32", 34000, ["-F", "32", "-s", "1"]),
]

# Names in the tree (UTF-8 on the host).
NAMES = {
    "README.TXT": 100,                  # a pure 8.3 name: a short entry alone
    "lower.txt": 200,                   # lower-case 8.3: case bits
    "Mixed Case Name.Text": 300,        # a long name
    "a" * 60 + ".dat": 1,               # several slots
    "exactly13char": 13,                # one slot, no terminator
    "caf\u00e9.txt": 40,                # Latin-1
    "\u00fcber gr\u00f6\u00dfe.txt": 41,
    "\u03b1\u03b2\u03b3.txt": 42,       # Greek: not in iso8859-1
    "\u65e5\u672c\u8a9e.txt": 43,       # CJK
    "empty": 0,
    "clusters.bin": 70000,              # many clusters
    "big.bin": 300000,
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

    for k, (name, n) in enumerate(sorted(NAMES.items())):
        put(name, n, k + 1)
    put("deep/level1/level2/level3/level4/leaf.txt", 5, 50)
    put("Sub Dir/inner file.txt", 77, 51)
    put("Sub Dir/INNER.TXT", 78, 52)
    for k in range(40):  # a directory of several clusters
        put("many/file_%03d.txt" % k, 10 + k, 60 + k)
    os.makedirs(os.path.join(root, "emptydir"))
    for d, dirs, files in os.walk(root):
        for n in dirs + files:
            os.utime(os.path.join(d, n), (FIXED_TIME, FIXED_TIME))


def walk(root):
    """Manifest rows: path, type, mode (as mounted with umask=022), size, crc."""
    rows = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(dirnames + filenames):
            p = os.path.join(dirpath, name)
            rel = "/" + os.path.relpath(p, root)
            if os.path.isdir(p):
                rows.append((rel, "d", 0o755, 0, 0))
            else:
                with open(p, "rb") as f:
                    content = f.read()
                rows.append((rel, "f", 0o755, len(content), ext4.crc(content)))
    return rows


def make_image(out, tree, name, kib, opts):
    img = os.path.join(out, name + ".img")
    if os.path.exists(img):
        os.remove(img)
    subprocess.run(["mkfs.fat", "-C", "--invariant", "-i", "1234abcd", "-n", "ULVEK"] + opts + [img, str(kib)],
                   check=True, capture_output=True)
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1", SOURCE_DATE_EPOCH=str(FIXED_TIME), TZ="UTC",
               MTOOLS_LOWER_CASE="0", LC_ALL="C.UTF-8")
    for entry in sorted(os.listdir(tree)):
        subprocess.run(["mcopy", "-s", "-m", "-Q", "-i", img, os.path.join(tree, entry), "::"], check=True, env=env,
                       capture_output=True)
    fsck = subprocess.run(["fsck.fat", "-n", img], capture_output=True, text=True)
    if fsck.returncode != 0:
        sys.exit("fsck.fat finds %s unclean:\n%s" % (name, fsck.stdout))
    return img


BENCH_MANY = 10000


def checksum(short):
    s = 0
    for b in short:
        s = (((s & 1) << 7) + (s >> 1) + b) & 0xFF
    return s


def make_bench_image(out):
    """A FAT32 volume whose /big holds BENCH_MANY empty files named
    f_NNNNNN.data (one long-name slot each), written straight into the
    image: mtools takes minutes for that many names."""
    img = os.path.join(out, "bench.img")
    if os.path.exists(img):
        os.remove(img)
    subprocess.run(["mkfs.fat", "-C", "--invariant", "-i", "1234abcd", "-n", "BENCH", "-F", "32", "-s", "8", img,
                    "40000"], check=True, capture_output=True)
    with open(img, "r+b") as f:
        boot = bytearray(f.read(512))
        sector = struct.unpack_from("<H", boot, 11)[0]
        spc = boot[13]
        reserved = struct.unpack_from("<H", boot, 14)[0]
        fats = boot[16]
        fat_len = struct.unpack_from("<I", boot, 36)[0]
        root = struct.unpack_from("<I", boot, 44)[0]
        fsinfo = struct.unpack_from("<H", boot, 48)[0]
        cluster_bytes = sector * spc
        data = (reserved + fats * fat_len) * sector

        def cluster_at(c):
            return data + (c - 2) * cluster_bytes

        def entry(name11, attr, start, size=0, lcase=0):
            t, d = 0xB1AA, 0x576E  # 2023-11-14 22:13:20
            return struct.pack("<11sBBBHHHHHHHI", name11, attr, lcase, 0, t, d, d, start >> 16, t, d, start & 0xFFFF, size)

        entries = [entry(b".          ", 0x10, 3), entry(b"..         ", 0x10, 0)]
        for k in range(BENCH_MANY):
            name = "f_%06d.data" % k
            short = b"F%07d" % k + b"DAT"
            units = [ord(c) for c in name]  # exactly 13: no terminator
            slot = struct.pack("<B10sBBB12sH4s", 0x41, struct.pack("<5H", *units[0:5]), 0x0F, 0, checksum(short),
                               struct.pack("<6H", *units[5:11]), 0, struct.pack("<2H", *units[11:13]))
            entries += [slot, entry(short, 0x20, 0)]
        blob = b"".join(entries)
        nclus = (len(blob) + cluster_bytes - 1) // cluster_bytes
        blob += bytes(nclus * cluster_bytes - len(blob))
        first = 3
        f.seek(cluster_at(first))
        f.write(blob)
        for copy in range(fats):
            base = (reserved + copy * fat_len) * sector
            for k in range(nclus):
                c = first + k
                f.seek(base + 4 * c)
                f.write(struct.pack("<I", c + 1 if k + 1 < nclus else 0x0FFFFFFF))
        # The root's first free slot gets /big.
        f.seek(cluster_at(root))
        rootdir = f.read(cluster_bytes)
        for off in range(0, cluster_bytes, 32):
            if rootdir[off] == 0:
                f.seek(cluster_at(root) + off)
                f.write(entry(b"BIG        ", 0x10, first, 0, 0x08))
                break
        # The free count is left to be counted.
        f.seek(fsinfo * sector + 488)
        f.write(struct.pack("<II", 0xFFFFFFFF, 0xFFFFFFFF))
    fsck = subprocess.run(["fsck.fat", "-n", img], capture_output=True, text=True)
    if fsck.returncode != 0:
        sys.exit("fsck.fat finds the bench image unclean:\n%s" % fsck.stdout)
    return img


def make_dos1x_image(out):
    """A 360 KiB FAT12 floppy in the DOS 1.x layout mkfs.fat gives that size,
    with README.TXT, whose BIOS parameter block is then cleared as DOS 1.x
    left it: only "dos1xfloppy" mounts it, from the size alone."""
    img = os.path.join(out, "dos1x.img")
    if os.path.exists(img):
        os.remove(img)
    subprocess.run(["mkfs.fat", "-C", "--invariant", "-i", "1234abcd", "-F", "12", img, "360"], check=True,
                   capture_output=True)
    src = os.path.join(out, "README.TXT")
    with open(src, "wb") as f:
        f.write(ext4.data(1, 100))
    os.utime(src, (FIXED_TIME, FIXED_TIME))
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1", SOURCE_DATE_EPOCH=str(FIXED_TIME), TZ="UTC")
    subprocess.run(["mcopy", "-m", "-Q", "-i", img, src, "::"], check=True, env=env, capture_output=True)
    os.remove(src)
    with open(img, "r+b") as f:
        boot = bytearray(f.read(512))
        geometry = (struct.unpack_from("<H", boot, 11)[0], boot[13], struct.unpack_from("<H", boot, 17)[0],
                    struct.unpack_from("<H", boot, 19)[0], boot[21], struct.unpack_from("<H", boot, 22)[0])
        if geometry != (512, 2, 112, 720, 0xFD, 2):
            sys.exit("mkfs.fat made a 360 KiB floppy of another layout: %s" % (geometry,))
        boot[11:28] = bytes(17)  # sector size up to the head count
        f.seek(0)
        f.write(boot)
    return img


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    tree = os.path.join(out, "tree")
    make_tree(tree)
    asm = [".section .rodata", ".balign 8"]
    header = ["// Generated by gen-fixtures.py: the FAT suites' images and tree.", "#pragma once", "",
              "#include <ulvek/types.h>", "",
              "struct fat_fixture_image { const char* name; const u8* start; const u8* end; };",
              "struct fat_fixture_entry { const char* path; char type; u32 mode; u64 size; u32 crc; const char* target; };", "",
              "constexpr long FAT_FIXTURE_TIME = %d;" % FIXED_TIME, ""]
    decls = []
    for name, kib, opts in IMAGES:
        img = make_image(out, tree, name, kib, opts)
        packed = os.path.join(out, name + ".packed")
        ext4.pack_image(img, packed)
        os.remove(img)
        sym = "fat_fixture_" + name
        asm += [".balign 8", ".globl %s_start" % sym, "%s_start:" % sym,
                '.incbin "%s"' % packed, ".globl %s_end" % sym, "%s_end:" % sym]
        decls.append((name, sym))
    img = make_bench_image(out)
    ext4.pack_image(img, os.path.join(out, "bench.packed"))
    os.remove(img)
    asm += [".balign 8", ".globl fat_fixture_bench_start", "fat_fixture_bench_start:",
            '.incbin "%s"' % os.path.join(out, "bench.packed"), ".globl fat_fixture_bench_end", "fat_fixture_bench_end:"]
    img = make_dos1x_image(out)
    ext4.pack_image(img, os.path.join(out, "dos1x.packed"))
    os.remove(img)
    asm += [".balign 8", ".globl fat_fixture_dos1x_start", "fat_fixture_dos1x_start:",
            '.incbin "%s"' % os.path.join(out, "dos1x.packed"), ".globl fat_fixture_dos1x_end", "fat_fixture_dos1x_end:"]
    header.append('extern "C" const u8 fat_fixture_dos1x_start[], fat_fixture_dos1x_end[];')
    header.append("constexpr int FAT_FIXTURE_BENCH_MANY = %d;" % BENCH_MANY)
    header.append('extern "C" const u8 fat_fixture_bench_start[], fat_fixture_bench_end[];')
    header.append('extern "C" {')
    for _, sym in decls:
        header.append("extern const u8 %s_start[], %s_end[];" % (sym, sym))
    header.append("}")
    header.append("inline constexpr fat_fixture_image fat_fixture_images[] = {")
    for name, sym in decls:
        header.append('    {"%s", %s_start, %s_end},' % (name, sym, sym))
    header.append("};")
    header.append("inline constexpr fat_fixture_entry fat_fixture_tree[] = {")
    for rel, typ, mode, size, c in walk(tree):
        header.append("    {%s, '%s', 0%o, %dULL, 0x%08x, \"\"}," % (ext4.c_string(rel), typ, mode, size, c))
    header.append("};")
    with open(os.path.join(out, "fat_fixtures.h"), "w") as f:
        f.write("\n".join(header) + "\n")
    with open(os.path.join(out, "fat_fixtures.S"), "w") as f:
        f.write("\n".join(asm) + "\n")
    shutil.rmtree(tree)


if __name__ == "__main__":
    main()
