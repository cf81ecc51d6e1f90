#!/usr/bin/env python3
"""Builds the UDF suites' fixtures: a UDF 1.02 image of a generated tree
made by genisoimage (names in 8-bit and 16-bit CS0, files of several
blocks, a directory of many blocks); empty volumes made by mkudffs for
each revision and layout the mount reads (1.02, 1.50, 2.01 and 2.50 (a virtual partition on a BD-R), 512-,
1024- and 2048-byte blocks, short and long descriptors, a virtual
partition of each table version, a sparable partition, a space table); and a figures image with a 1 MiB file and a
directory of 10,000 names. It writes a manifest of the tree, the byte
offsets that the corruption table damages, and an assembly file carrying
the packed images.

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
LONG_NAME = "long-" + "n" * 190 + ".txt"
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
    "odd.bin": 4097,
    LONG_NAME: 17,
    "Sub Dir/inner file.txt": 77,
    "a/b/c/d/e/f/deep.txt": 5,  # genisoimage keeps 8 levels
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
    for k in range(120):  # a directory of several blocks
        put("many/file_%03d.txt" % k, 10 + k, 60 + k)
    os.makedirs(os.path.join(root, "emptydir"))
    for d, dirs, files in os.walk(root):
        for n in dirs + files:
            os.utime(os.path.join(d, n), (FIXED_TIME, FIXED_TIME))
    os.utime(root, (FIXED_TIME, FIXED_TIME))


def walk(root):
    """Manifest rows: path, type, size, crc."""
    rows = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(dirnames + filenames):
            p = os.path.join(dirpath, name)
            rel = "/" + os.path.relpath(p, root)
            if os.path.isdir(p):
                rows.append((rel, "d", 0, 0))
            else:
                with open(p, "rb") as f:
                    content = f.read()
                rows.append((rel, "f", len(content), ext4.crc(content)))
    return rows


def genisoimage(out, src):
    env = dict(os.environ, SOURCE_DATE_EPOCH=str(FIXED_TIME), TZ="UTC")
    subprocess.run(["genisoimage", "-quiet", "-udf", "-input-charset", "utf-8", "-V", "ULVEK", "-o", out, src],
                   check=True, capture_output=True, env=env)


def mkudffs(out, mib, args):
    if os.path.exists(out):
        os.remove(out)
    if "--media-type=cdr" in args or "--media-type=bdr" in args:
        # A recordable disc ends at its last recorded block, which holds
        # the allocation table.
        subprocess.run(["mkudffs", "--label=ULVEK", "--uuid=0123456789abcdef", "--new-file"] + args +
                       [out, str((mib << 20) // 2048)], check=True, capture_output=True)
        return
    with open(out, "wb") as f:
        f.truncate(mib << 20)
    subprocess.run(["mkudffs", "--label=ULVEK", "--uuid=0123456789abcdef"] + args + [out], check=True,
                   capture_output=True)


class Udf:
    """Just enough of the format to find descriptors in the fixtures."""

    def __init__(self, path, bs=2048):
        with open(path, "rb") as f:
            self.d = bytearray(f.read())
        self.bs = bs
        avdp = 256 * bs
        main_len, main_loc = struct.unpack_from("<II", self.d, avdp + 16)
        self.pd_start = None
        for b in range(main_loc, main_loc + main_len // bs):
            ident = struct.unpack_from("<H", self.d, b * bs)[0]
            if ident == 5 and self.pd_start is None:
                self.pd_start = struct.unpack_from("<I", self.d, b * bs + 188)[0]
            if ident == 6:
                self.lvd = b * bs
            if ident == 1:
                self.pvd = b * bs
            if ident == 7:
                self.usd = b * bs
            if ident == 8:
                self.td = b * bs
                break
        fsd_block = struct.unpack_from("<I", self.d, self.lvd + 252)[0]
        self.fsd = self.block(fsd_block)
        self.root = self.block(struct.unpack_from("<I", self.d, self.fsd + 404)[0])

    def block(self, lb):
        return (self.pd_start + lb) * self.bs

    def entry_data(self, fe):
        """(offset of the descriptors or in-entry data, their length, descriptor kind)."""
        ident = struct.unpack_from("<H", self.d, fe)[0]
        fixed = 216 if ident == 266 else 176
        lea, lad = struct.unpack_from("<II", self.d, fe + fixed - 8)
        return fe + fixed + lea, lad, struct.unpack_from("<H", self.d, fe + 34)[0] & 7

    def dir_stream(self, fe):
        """(byte offset in the image of each stream position's block start, size) for a short-AD directory."""
        start, lad, kind = self.entry_data(fe)
        if kind == 3:
            return [start], lad
        blocks = []
        for off in range(start, start + lad, 8):
            ln, pos = struct.unpack_from("<II", self.d, off)
            for k in range(((ln & 0x3FFFFFFF) + self.bs - 1) // self.bs):
                blocks.append(self.block(pos + k))
        size = struct.unpack_from("<Q", self.d, fe + 56)[0]
        return blocks, size

    def fids(self, fe):
        blocks, size = self.dir_stream(fe)
        pos = 0
        while pos < size:
            b, o = divmod(pos, self.bs) if blocks[0] % self.bs == 0 else (0, pos)
            at = blocks[b] + o
            liu = struct.unpack_from("<H", self.d, at + 36)[0]
            lfi = self.d[at + 19]
            name = bytes(self.d[at + 38 + liu:at + 38 + liu + lfi])
            icb = struct.unpack_from("<I", self.d, at + 24)[0]
            yield at, name, icb
            pos += (38 + liu + lfi + 3) & ~3

    def find(self, path):
        fe = self.root
        fid = None
        for part in path.strip("/").split("/"):
            for at, name, icb in self.fids(fe):
                if not name:
                    continue
                n = name[1:].decode("latin-1") if name[0] == 8 else name[1:].decode("utf-16-be")
                if n == part:
                    fid, fe = at, self.block(icb)
                    break
            else:
                raise KeyError(path)
        return fid, fe


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    tree = os.path.join(out, "tree")
    make_tree(tree)
    images = []
    g = os.path.join(out, "g102.img")
    genisoimage(g, tree)
    images.append(("g102", g))
    u = Udf(g)
    offs = {
        "AVDP": 256 * 2048,
        "LVD": u.lvd,
        "FSD": u.fsd,
        "ROOT_FE": u.root,
        "README_FID": u.find("/README.TXT")[0],
        "README_FE": u.find("/README.TXT")[1],
        "BIG_FE": u.find("/big.bin")[1],
        "MANY_FE": u.find("/many")[1],
        "SUB_FE": u.find("/Sub Dir")[1],
    }
    offs["BIG_AD"] = u.entry_data(offs["BIG_FE"])[0]
    offs["MANY_FID_40"] = list(u.fids(offs["MANY_FE"]))[40][0]
    offs["MVDS_TD"] = u.td
    offs["MVDS_PVD"] = u.pvd
    offs["MVDS_USD"] = u.usd
    offs["MVDS_START"] = struct.unpack_from("<I", u.d, 256 * 2048 + 20)[0]
    offs["LVID"] = struct.unpack_from("<I", u.d, u.lvd + 436)[0] * 2048
    offs["LAST_AVDP"] = [b * 2048 for b in range(257, len(u.d) // 2048)
                         if struct.unpack_from("<H", u.d, b * 2048)[0] == 2][-1]
    ad = u.entry_data(offs["README_FE"])[0]
    offs["README_DATA_LB"] = struct.unpack_from("<I", u.d, ad + 4)[0]
    offs["README_DATA"] = u.block(offs["README_DATA_LB"])
    with open(os.path.join(out, "layout.txt"), "w") as f:
        f.write("".join("%s %d\n" % kv for kv in offs.items()))

    layouts = [
        ("r150", 4, ["-b", "512", "--udfrev=1.50"]),
        ("r201", 4, ["-b", "512", "--udfrev=2.01"]),
        ("r201k", 8, ["-b", "2048", "--udfrev=2.01", "--ad=long"]),
        ("r102", 4, ["-b", "1024", "--udfrev=1.02", "--ad=short"]),
        ("table", 4, ["-b", "512", "--space=unalloctable"]),
        ("vat15", 4, ["-b", "2048", "--media-type=cdr", "--udfrev=1.50"]),
        ("vat20", 4, ["-b", "2048", "--media-type=cdr", "--udfrev=2.01"]),
        ("spar", 4, ["-b", "2048", "--media-type=cdrw"]),
        ("bdr250", 8, ["-b", "2048", "--media-type=bdr", "--udfrev=2.50"]),
    ]
    free = {}
    for name, mib, args in layouts:
        p = os.path.join(out, name + ".img")
        mkudffs(p, mib, args)
        images.append((name, p))
        info = subprocess.run(["udfinfo", p], capture_output=True, text=True).stdout
        free[name] = [int(l.split("=")[1]) for l in info.splitlines() if l.startswith("freeblocks=")][0]

    # A packet-written disc read back with its link blocks: every 32 blocks
    # of the volume are followed by 7 that it never addresses.
    src = os.path.join(out, "gaps-src.img")
    mkudffs(src, 2, ["-b", "2048", "--udfrev=2.01"])
    with open(src, "rb") as f:
        flat = f.read()
    os.remove(src)
    runs = (len(flat) // 2048 + 31) // 32
    spread = bytearray(runs * 39 * 2048)
    for r in range(runs):
        run = flat[r * 32 * 2048:(r + 1) * 32 * 2048]
        spread[r * 39 * 2048:r * 39 * 2048 + len(run)] = run
    p = os.path.join(out, "gaps.img")
    with open(p, "wb") as f:
        f.write(spread)
    images.append(("gaps", p))

    # The figures' image: a 1 MiB file and a directory of BENCH_MANY names.
    bench_tree = os.path.join(out, "benchtree")
    if os.path.exists(bench_tree):
        shutil.rmtree(bench_tree)
    os.makedirs(os.path.join(bench_tree, "big"))
    with open(os.path.join(bench_tree, "seq.bin"), "wb") as f:
        f.write(ext4.data(7, 1 << 20))
    for k in range(BENCH_MANY):
        open(os.path.join(bench_tree, "big", "f_%06d.data" % k), "wb").close()
    bench = os.path.join(out, "bench.img")
    genisoimage(bench, bench_tree)
    shutil.rmtree(bench_tree)

    asm = [".section .rodata", ".balign 8"]
    header = ["// Generated by gen-fixtures.py: the UDF suites' images and tree.", "#pragma once", "",
              "#include <ulvek/types.h>", "",
              "// free: the free blocks udfinfo counts on the host (0 for the tree and the figures).",
              "struct udf_fixture_image { const char* name; const u8* start; const u8* end; u32 free; };",
              "struct udf_fixture_entry { const char* path; char type; u64 size; u32 crc; };", "",
              "constexpr long UDF_FIXTURE_TIME = %d;" % FIXED_TIME,
              "constexpr int UDF_FIXTURE_BENCH_MANY = %d;" % BENCH_MANY, ""]
    for k, v in offs.items():
        header.append("constexpr u64 UDF_OFF_%s = %d;" % (k, v))
    decls = []
    for name, img in images + [("bench", bench)]:
        packed = os.path.join(out, name + ".packed")
        ext4.pack_image(img, packed)
        os.remove(img)
        sym = "udf_fixture_" + name
        asm += [".balign 8", ".globl %s_start" % sym, "%s_start:" % sym, '.incbin "%s"' % packed,
                ".globl %s_end" % sym, "%s_end:" % sym]
        decls.append((name, sym))
    header.append('extern "C" {')
    for _, sym in decls:
        header.append("extern const u8 %s_start[], %s_end[];" % (sym, sym))
    header.append("}")
    header.append("inline constexpr udf_fixture_image udf_fixture_images[] = {")
    for name, sym in decls:
        header.append('    {"%s", %s_start, %s_end, %d},' % (name, sym, sym, free.get(name, 0)))
    header.append("};")
    header.append("inline constexpr udf_fixture_entry udf_fixture_tree[] = {")
    for rel, typ, size, c in walk(tree):
        header.append("    {%s, '%s', %dULL, 0x%08x}," % (ext4.c_string(rel), typ, size, c))
    header.append("};")
    with open(os.path.join(out, "udf_fixtures.h"), "w") as f:
        f.write("\n".join(header) + "\n")
    with open(os.path.join(out, "udf_fixtures.S"), "w") as f:
        f.write("\n".join(asm) + "\n")
    shutil.rmtree(tree)


if __name__ == "__main__":
    main()
