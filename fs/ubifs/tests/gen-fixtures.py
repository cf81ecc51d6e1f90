#!/usr/bin/env python3
"""Builds the UBIFS suites' fixtures: one tree, several mkfs.ubifs images of
it (compressors, key hashes, LEB-properties models), a manifest of what the
tree holds, and an assembly file that carries the images into the test image.

usage: gen-fixtures.py OUTDIR
"""
import os
import shutil
import stat
import struct
import subprocess
import sys
import zlib

PAGE = 2048
LEB = 128 * 1024 - 2 * PAGE
MAX_LEBS = 64

# name, mkfs.ubifs options, the volume's LEB count
IMAGES = [
    ("lzo", ["-x", "lzo"], 40),
    ("zlib", ["-x", "zlib"], 40),
    ("none_testhash", ["-x", "none", "-k", "test"], 40),
    # A maximum LEB count this large needs the big LEB-properties model.
    ("biglpt", ["-x", "lzo", "-c", "60000", "-j", "512KiB"], 40),
    # Made for flashing by tools that write the free space too.
    ("fixup", ["-x", "lzo", "-F"], 40),
]


def data(seed, n, compressible):
    out = bytearray(n)
    x = seed * 2654435761 & 0xFFFFFFFF or 1
    for i in range(n):
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        out[i] = (x & 0x0F) + 0x41 if compressible else x & 0xFF
    return bytes(out)


def make_tree(root):
    if os.path.exists(root):
        shutil.rmtree(root)
    os.makedirs(root)

    def put(rel, content):
        p = os.path.join(root, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(content)

    sizes = [0, 1, 100, 4095, 4096, 4097, 10000, 70001]
    for i, n in enumerate(sizes):
        put("files/random_%d" % n, data(i + 1, n, False))
        put("files/text_%d" % n, data(i + 101, n, True))
    put("files/big", data(7, 300000, True))
    # Stored as it stands in the uncompressed image: a corrupt node's report
    # must not show it.
    put("files/secret", b"TOPSECRET:" * 50)
    # A hole of three blocks between two written ones.
    with open(os.path.join(root, "files/holey"), "wb") as f:
        f.write(data(9, 4096, False))
        f.seek(4 * 4096)
        f.write(data(10, 1000, False))
    os.makedirs(os.path.join(root, "deep/a/b/c/d"))
    put("deep/a/b/c/d/leaf", b"leaf\n")
    os.symlink("files/text_100", os.path.join(root, "link"))
    os.symlink("/" + "x" * 1000, os.path.join(root, "longlink"))
    os.mkfifo(os.path.join(root, "fifo"))
    put("n" * 255, b"longest name\n")
    # Enough entries for several levels of index nodes.
    for i in range(300):
        put("many/entry_%03d" % i, b"%d\n" % i)
    # With the test hash these collide: only the first four bytes count.
    for s in ["a", "b", "c", "dd", "eee", "ffff", "g", "h", "i", "j", "k", "l"]:
        put("coll/coll%s" % s, s.encode() * 3)


def walk(root):
    """The manifest rows: path, type letter, mode, size, crc, target, nlink."""
    rows = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(dirnames + filenames):
            p = os.path.join(dirpath, name)
            rel = "/" + os.path.relpath(p, root)
            st = os.lstat(p)
            mode = stat.S_IMODE(st.st_mode)
            if stat.S_ISLNK(st.st_mode):
                target = os.readlink(p)
                rows.append((rel, "l", mode, len(target), 0, target, 1))
            elif stat.S_ISDIR(st.st_mode):
                rows.append((rel, "d", mode, 0, 0, "", 0))
            elif stat.S_ISFIFO(st.st_mode):
                rows.append((rel, "p", mode, 0, 0, "", 1))
            else:
                with open(p, "rb") as f:
                    content = f.read()
                # The kernel's CRC-32: started at all ones, not inverted.
                crc = (~zlib.crc32(content)) & 0xFFFFFFFF
                rows.append((rel, "f", mode, len(content), crc, "", st.st_nlink))
    return rows


UBIFS_MAGIC = 0x06101831
INO_NODE, SB_NODE = 0, 6
FIXED_TIME = 1700000000
FIXED_UUID = bytes.fromhex("3e1f5a7c9b2d4e6f8a0b1c2d3e4f5a6b")


def pin_image(img):
    """Gives every build the same image: mkfs.ubifs draws a random volume id
    and copies the host's times (change times cannot be set on the host), so
    both are overwritten, with each changed node's CRC made again."""
    with open(img, "rb") as f:
        raw = bytearray(f.read())
    for leb in range(0, len(raw), LEB):
        off = leb
        while off + 24 <= leb + LEB:
            magic, crc, _, length, ntype = struct.unpack_from("<IIQIB", raw, off)
            if magic != UBIFS_MAGIC or length < 24 or off + length > leb + LEB:
                break
            if (zlib.crc32(raw[off + 8:off + length]) ^ 0xFFFFFFFF) != crc:
                sys.exit("%s: bad node CRC at %d" % (img, off))
            if ntype == INO_NODE:
                struct.pack_into("<QQQIII", raw, off + 56, FIXED_TIME, FIXED_TIME, FIXED_TIME, 0, 0, 0)
            elif ntype == SB_NODE:
                raw[off + 108:off + 124] = FIXED_UUID
            if ntype in (INO_NODE, SB_NODE):
                struct.pack_into("<I", raw, off + 4, zlib.crc32(raw[off + 8:off + length]) ^ 0xFFFFFFFF)
            off += (length + 7) & ~7
    with open(img, "wb") as f:
        f.write(raw)


def pack_image(img, packed):
    """Each LEB without its erased tail: the LEB count, the kept length of
    every LEB, then the kept bytes one LEB after another."""
    with open(img, "rb") as f:
        raw = f.read()
    lebs = [raw[i:i + LEB] for i in range(0, len(raw), LEB)]
    kept = [leb.rstrip(b"\xff") for leb in lebs]
    with open(packed, "wb") as f:
        f.write(struct.pack("<I", len(lebs)))
        for k in kept:
            f.write(struct.pack("<I", len(k)))
        for k in kept:
            f.write(k)


def c_string(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    tree = os.path.join(out, "tree")
    make_tree(tree)
    mkfs = shutil.which("mkfs.ubifs") or "/usr/sbin/mkfs.ubifs"
    asm = [".section .rodata", ".balign 8"]
    header = ["// Generated by gen-fixtures.py: the UBIFS suites' images and tree.",
              "#pragma once", "#include <ulvek/types.h>", "",
              "struct ubifs_fixture_image { const char* name; const u8* start; const u8* end; int leb_cnt; };",
              "struct ubifs_fixture_entry { const char* path; char type; u32 mode; u32 size; u32 crc;"
              " const char* target; };", "",
              "constexpr int UBIFS_FIXTURE_LEB_SIZE = %d;" % LEB,
              "constexpr int UBIFS_FIXTURE_MIN_IO = %d;" % PAGE, ""]
    decls = []
    for name, opts, vol_lebs in IMAGES:
        img = os.path.join(out, name + ".ubifs")
        cmd = [mkfs, "-r", tree, "-m", str(PAGE), "-e", str(LEB), "-c", str(MAX_LEBS), "-U", "-o", img]
        cmd += opts
        subprocess.run(cmd, check=True)
        pin_image(img)
        packed = os.path.join(out, name + ".packed")
        pack_image(img, packed)
        sym = "ubifs_fixture_" + name
        asm += [".balign 8", ".globl %s_start" % sym, "%s_start:" % sym,
                '.incbin "%s"' % packed, ".globl %s_end" % sym, "%s_end:" % sym]
        decls.append((name, sym, vol_lebs))
    header.append('extern "C" {')
    for _, sym, _ in decls:
        header.append("extern const u8 %s_start[], %s_end[];" % (sym, sym))
    header.append("}")
    header.append("inline constexpr ubifs_fixture_image ubifs_fixture_images[] = {")
    for name, sym, vol_lebs in decls:
        header.append('    {"%s", %s_start, %s_end, %d},' % (name, sym, sym, vol_lebs))
    header.append("};")
    header.append("inline constexpr ubifs_fixture_entry ubifs_fixture_tree[] = {")
    for rel, typ, mode, size, crc, target, _ in walk(tree):
        header.append("    {%s, '%s', 0%o, %d, 0x%08x, %s}," % (c_string(rel), typ, mode, size, crc,
                                                            c_string(target)))
    header.append("};")
    with open(os.path.join(out, "ubifs_fixtures.h"), "w") as f:
        f.write("\n".join(header) + "\n")
    with open(os.path.join(out, "ubifs_fixtures.S"), "w") as f:
        f.write("\n".join(asm) + "\n")


if __name__ == "__main__":
    main()
