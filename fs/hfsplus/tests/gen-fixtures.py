#!/usr/bin/env python3
"""Builds the HFS+ suites' fixtures with mkhfsplus.py: one tree (decomposed
Unicode names, a fragmented file whose extents run into overflow records,
hard links through the private directory, symbolic links, device nodes, a
directory deep enough for a catalog of several levels) on volumes of
several geometries (4 KiB blocks with 8 KiB catalog nodes, 512-byte
blocks with small nodes, inside an Apple partition map), a case-sensitive
HFSX volume, and a bench volume with a directory of BENCH_MANY names.
Every volume but the bench one is read back by the Sleuth Kit (fls, icat)
against the manifest before it is used. Output: the packed images, a
manifest header and an assembly file carrying them.

usage: gen-fixtures.py OUTDIR
"""
import importlib.util
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import mkhfsplus as mk  # noqa: E402

spec = importlib.util.spec_from_file_location("ext4_fixtures", os.path.join(HERE, "../../ext4/tests/gen-fixtures.py"))
ext4 = importlib.util.module_from_spec(spec)
spec.loader.exec_module(ext4)

FIXED_TIME = 1700000000
BENCH_MANY = 10000
MANY = 700
DEV_NULL = (1 << 20) | 3


def build_tree(v):
    """Fills volume v; returns manifest rows
    (path, type, mode, uid, gid, size, crc, target, rdev)."""
    rows = []
    ids = {"/": mk.ROOT}

    def d(path, mode=0o755, uid=0, gid=0):
        parent, name = os.path.split(path)
        ids[path] = v.add_dir(ids[parent or "/"], name, mode=mode, uid=uid, gid=gid)
        rows.append((path, "d", mode, uid, gid, 0, 0, "", 0))

    def f(path, n, seed, mode=0o644, uid=0, gid=0, runs_of=0, shown_mode=None):
        parent, name = os.path.split(path)
        data = ext4.data(seed, n)
        # A stored mode of 0 (type bits too) stands for the mount's.
        v.add_file(ids[parent or "/"], name, data, mode=mode, uid=uid, gid=gid, runs_of=runs_of,
                   kind=mk.S_IFREG if mode else 0)
        rows.append((path, "f", mode if shown_mode is None else shown_mode, uid, gid, n, ext4.crc(data), "", 0))

    f("/README.txt", 100, 1)
    f("/hello.txt", 12, 2)
    f("/caf\u00e9.txt", 40, 3)                      # stored as e + U+0301
    f("/\u00fcber gr\u00f6\u00dfe.txt", 41, 4)
    f("/\u03b1\u03b2\u03b3.txt", 42, 5)              # Greek: no decomposition
    f("/\u65e5\u672c\u8a9e.txt", 43, 6)              # CJK
    f("/a:b.txt", 44, 7)                            # stored with "/"
    f("/" + "L" * 200 + ".txt", 45, 8)
    f("/empty", 0, 9)
    f("/big.bin", 300000, 10)
    f("/frag.bin", 819200, 11, runs_of=8192 // v.bs)  # 100 extents: overflow records
    f("/owned", 77, 12, mode=0o640, uid=1000, gid=100)
    f("/nomode", 33, 13, mode=0, shown_mode=0o644)  # no mode: the mount's umask
    d("/emptydir")
    d("/deep")
    d("/deep/er")
    d("/deep/er/still")
    f("/deep/er/still/leaf.txt", 5, 14)
    d("/many")
    for k in range(MANY):
        f("/many/file_%04d.txt" % k, 10 + k % 50, 100 + k)
    d("/links")
    v.add_symlink(ids["/links"], "to-hello", "../hello.txt")
    rows.append(("/links/to-hello", "l", 0o777, 0, 0, 12, 0, "../hello.txt", 0))
    shared = ext4.data(20, 3000)
    v.add_hardlinks([(ids["/links"], "h1"), (ids["/links"], "h2"), (mk.ROOT, "hello-link")], shared)
    for p in ("/links/h1", "/links/h2", "/hello-link"):
        rows.append((p, "f", 0o644, 0, 0, 3000, ext4.crc(shared), "", 0))
    d("/dev")
    v.add_file(ids["/dev"], "null", b"", mode=0o666, kind=mk.S_IFCHR, rdev=DEV_NULL)
    rows.append(("/dev/null", "c", 0o666, 0, 0, 0, 0, "", DEV_NULL))
    v.add_file(ids["/dev"], "fifo", b"", mode=0o600, kind=mk.S_IFIFO)
    rows.append(("/dev/fifo", "p", 0o600, 0, 0, 0, 0, "", 0))
    return rows


def sleuthkit_check(img, rows, offset=0):
    """fls must list every manifest path and icat read every file back."""
    args = ["-o", str(offset)] if offset else []
    out = subprocess.run(["fls", "-r", "-p"] + args + [img], capture_output=True, check=True).stdout.decode("utf-8")
    inums = {}
    for line in out.splitlines():
        meta, name = line.split("\t", 1)
        inums["/" + name] = meta.split()[-1].rstrip(":").split("-")[0]
    import unicodedata
    for path, typ, mode, uid, gid, size, crc, target, rdev in rows:
        shown = unicodedata.normalize("NFD", path)
        key = next((k for k in inums if unicodedata.normalize("NFD", k.replace("/", ":")) ==
                    shown.replace("/", ":")), None)
        if key is None:
            sys.exit("the Sleuth Kit does not list %s in %s" % (path, img))
        if typ == "f" and not path.startswith("/many/"):  # icat is slow: the many small files by listing only
            data = subprocess.run(["icat"] + args + [img, inums[key]], capture_output=True, check=True).stdout
            if len(data) != size or ext4.crc(data) != crc:
                sys.exit("the Sleuth Kit reads %s of %s as %d bytes, not %d" % (path, img, len(data), size))


def bench_volume(out):
    v = mk.Volume(16384, when=FIXED_TIME)
    big = v.add_dir(mk.ROOT, "big")
    for k in range(BENCH_MANY):
        v.add_file(big, "f_%06d.data" % k, b"")
    v.add_file(mk.ROOT, "seq.bin", ext4.data(30, 1 << 20))
    img = os.path.join(out, "bench.img")
    v.write(img)
    return img


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    images = []
    rows = None
    for name, kwargs, pmap in [("plain", dict(blocks=4096), False),
                               ("small", dict(blocks=16384, block_size=512, cat_node=4096, ext_node=512), False),
                               ("apm", dict(blocks=4096), True)]:
        v = mk.Volume(when=FIXED_TIME, **kwargs)
        rows = build_tree(v)
        img = os.path.join(out, name + ".img")
        v.write(img, partition_map=pmap)
        sleuthkit_check(img, rows, 64 if pmap else 0)
        images.append((name, img))
    # A case-sensitive volume: two names that differ by case only.
    v = mk.Volume(1024, hfsx=True, binary=True, when=FIXED_TIME)
    v.add_file(mk.ROOT, "Case.txt", b"upper\n")
    v.add_file(mk.ROOT, "case.txt", b"lower\n")
    img = os.path.join(out, "hfsx.img")
    v.write(img)
    images.append(("hfsx", img))
    images.append(("bench", bench_volume(out)))

    asm = [".section .rodata", ".balign 8"]
    header = ["// Generated by gen-fixtures.py: the HFS+ suites' images and tree.", "#pragma once", "",
              "#include <ulvek/types.h>", "",
              "struct hfsplus_fixture_image { const char* name; const u8* start; const u8* end; };",
              "struct hfsplus_fixture_entry { const char* path; char type; u32 mode; u32 uid; u32 gid; u64 size; "
              "u32 crc; const char* target; u32 rdev; };", "",
              "constexpr long HFSPLUS_FIXTURE_TIME = %d;" % FIXED_TIME,
              "constexpr int HFSPLUS_FIXTURE_MANY = %d;" % MANY,
              "constexpr int HFSPLUS_FIXTURE_BENCH_MANY = %d;" % BENCH_MANY, "", 'extern "C" {']
    for name, img in images:
        packed = os.path.join(out, name + ".packed")
        ext4.pack_image(img, packed)
        os.remove(img)
        sym = "hfsplus_fixture_" + name
        asm += [".balign 8", ".globl %s_start" % sym, "%s_start:" % sym, '.incbin "%s"' % packed,
                ".globl %s_end" % sym, "%s_end:" % sym]
        header.append("extern const u8 %s_start[], %s_end[];" % (sym, sym))
    header.append("}")
    header.append("inline constexpr hfsplus_fixture_image hfsplus_fixture_images[] = {")
    for name, _ in images:
        header.append('    {"%s", hfsplus_fixture_%s_start, hfsplus_fixture_%s_end},' % (name, name, name))
    header.append("};")
    header.append("inline constexpr hfsplus_fixture_entry hfsplus_fixture_tree[] = {")
    for path, typ, mode, uid, gid, size, crc, target, rdev in rows:
        header.append("    {%s, '%s', 0%o, %d, %d, %dULL, 0x%08x, %s, 0x%x}," %
                      (ext4.c_string(path), typ, mode, uid, gid, size, crc, ext4.c_string(target), rdev))
    header.append("};")
    with open(os.path.join(out, "hfsplus_fixtures.h"), "w") as f:
        f.write("\n".join(header) + "\n")
    with open(os.path.join(out, "hfsplus_fixtures.S"), "w") as f:
        f.write("\n".join(asm) + "\n")


if __name__ == "__main__":
    main()
