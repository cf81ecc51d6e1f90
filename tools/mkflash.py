#!/usr/bin/env python3
"""Builds the box's NAND flash image from a staged root tree.

The root tree becomes a UBIFS image (mkfs.ubifs, with the device table for
the nodes the staging could not create), that image the "rootfs" volume of
a UBI image (ubinize), and the UBI image the contents of the "rootfs"
partition of a whole NAND chip. The file is the chip's data only, page after
page: erased flash reads 0xFF, so everything outside the UBI image is 0xFF.

The board's fixed partition map puts "kernel" at 8 MiB (6 MiB long) and
"rootfs" from 14 MiB to the end of the chip. The volume is marked for
automatic resizing, so UBI gives it the whole partition at the first
attach; the file system's maximum LEB count lets it grow into that.

usage: mkflash.py --root DIR --devices TABLE --out FILE [--work DIR]
                  [--chip-mib N] [--compr lzo|zlib|none]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

MIB = 1 << 20
PAGE = 2048                 # bytes per NAND page: the minimal I/O unit
BLOCK = 128 * 1024          # bytes per erase block
# UBI puts its two headers in the first two pages of a block (the chip
# takes no sub-page writes), so a LEB is the block less two pages.
LEB = BLOCK - 2 * PAGE
ROOTFS_OFFSET = 14 * MIB


def run(cmd):
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if proc.returncode:
        sys.stderr.write(proc.stdout)
        raise SystemExit(f"mkflash: {' '.join(cmd)} failed ({proc.returncode})")


def tool(name):
    for d in os.environ.get("PATH", "").split(os.pathsep) + ["/usr/sbin", "/sbin"]:
        p = os.path.join(d, name)
        if os.access(p, os.X_OK):
            return p
    raise SystemExit(f"mkflash: {name} not found (install mtd-utils: run tools/deps.sh)")


def devtable_for_mkfs(src, dst):
    """mkfs.ubifs reads the device-table format as it is; only comments and
    blank lines are dropped so that older parsers are not confused."""
    with open(src) as f, open(dst, "w") as out:
        for line in f:
            s = line.strip()
            if s and not s.startswith("#"):
                out.write(s + "\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--devices", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--work")
    ap.add_argument("--chip-mib", type=int, default=256)
    ap.add_argument("--compr", default="lzo", choices=["lzo", "zlib", "none"])
    args = ap.parse_args()

    chip = args.chip_mib * MIB
    part_blocks = (chip - ROOTFS_OFFSET) // BLOCK
    work = args.work or tempfile.mkdtemp(prefix="mkflash-")
    os.makedirs(work, exist_ok=True)
    devtab = os.path.join(work, "devices.table")
    devtable_for_mkfs(args.devices, devtab)

    ubifs = os.path.join(work, "rootfs.ubifs")
    run([tool("mkfs.ubifs"), "-r", args.root, "-D", devtab, "-U", "-x", args.compr,
         "-m", str(PAGE), "-e", str(LEB), "-c", str(part_blocks), "-o", ubifs])

    cfg = os.path.join(work, "ubinize.cfg")
    with open(cfg, "w") as f:
        f.write("[rootfs]\nmode=ubi\nimage=%s\nvol_id=0\nvol_type=dynamic\n"
                "vol_name=rootfs\nvol_flags=autoresize\n" % ubifs)
    ubi = os.path.join(work, "rootfs.ubi")
    # A fixed image sequence number keeps the image the same for the same tree.
    run([tool("ubinize"), "-o", ubi, "-m", str(PAGE), "-p", str(BLOCK), "-s", str(PAGE),
         "-Q", "1", cfg])

    size = os.path.getsize(ubi)
    if ROOTFS_OFFSET + size > chip:
        raise SystemExit(f"mkflash: UBI image of {size} bytes does not fit the rootfs partition")
    tmp = args.out + ".tmp"
    with open(tmp, "wb") as out, open(ubi, "rb") as src:
        erased = b"\xff" * MIB
        for _ in range(ROOTFS_OFFSET // MIB):
            out.write(erased)
        shutil.copyfileobj(src, out)
        pad = chip - out.tell()
        while pad > 0:
            n = min(pad, MIB)
            out.write(erased[:n])
            pad -= n
    os.replace(tmp, args.out)
    if not args.work:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
