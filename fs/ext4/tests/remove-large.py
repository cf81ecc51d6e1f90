#!/usr/bin/env python3
"""Large files removed and cut by an unprivileged user on journalled ext4
volumes of small groups (1 KiB blocks, 256 blocks a group) with a 1 MiB
journal, made with their files by the host's mke2fs: freeing a 40 MiB file
touches far more bitmaps and descriptors than one transaction may hold, so
the removal must go on in further transactions; so must a 30 MiB hole
punched into a third. A small file emptied and written again gets new
blocks. One boot with extents, one
with block maps; after each, the host's e2fsck -fn finds the volume clean.

The block-map volume also holds two files that debugfs and the test
corrupted on the host: "loop", whose indirect block maps itself as its
first data block, and "share", whose first direct block is its own
indirect block, and "dloop", whose double indirect block names itself as
one of its indirect blocks. uid 1000 can neither read nor write those
blocks as file data, and removing the files frees each block once. A third boot: on a
volume of 16 KiB clusters, an empty file that debugfs gave a block map
cannot be written (a block map cannot hold clusters).

usage: remove-large.py SIM PRODUCT-IMAGE FLASH-IMAGE   (KEEP=1 keeps the work folder)
"""
import os
import re
import struct
import subprocess
import sys
import tempfile

import script_disk

VOL_MIB = 140
VOL_SECTORS = VOL_MIB << 11
BIG_MIB = 40

# The clock is set first: a deletion time of 1 reads as an orphan link.
PRELUDE = """\
date -s 2024-01-01 >/dev/null
mount -t proc proc /proc
mount -t tmpfs tmp /tmp
mkdir /tmp/m
mount -t ext4 /dev/sda2 /tmp/m || echo "t: mount failed"
u() { chpst -u 1000:1000 "$@"; }
cd /tmp/m/d
u rm big && echo "t: removed"
u truncate -s 100k cut && echo "t: cut $(stat -c %s cut)"
echo "t: punched $(u /usr/lib/ulvek-tests/falloc hole punch 1048576 31457280) $(stat -c %s hole)"
u dd if=/dev/zero of=again bs=1k count=8 2>/dev/null
u truncate -s 0 again
sync
u dd if=/dev/zero of=again bs=1k count=8 conv=notrunc 2>/dev/null && echo "t: written again"
"""

ELOOP = """\
u dd if=eloop of=/dev/null bs=1k skip=1 count=1 2>/dev/null || echo "t: eloop read refused"
u /usr/lib/ulvek-tests/ext4_ioctls --precache eloop >/dev/null
u dd if=eloop of=/dev/null bs=1k skip=1 count=1 2>/dev/null || echo "t: eloop read refused when cached"
u dd if=/dev/zero of=eloop bs=1k seek=1 count=1 conv=notrunc 2>/dev/null || echo "t: eloop write refused"
u rm eloop && echo "t: crafted removed"
"""

CRAFTED = """\
u dd if=loop of=/dev/null bs=1k skip=19 count=1 2>/dev/null || echo "t: loop read refused"
u dd if=/dev/zero of=loop bs=1k seek=19 count=1 conv=notrunc 2>/dev/null || echo "t: loop write refused"
u dd if=share of=/dev/null bs=1k count=1 2>/dev/null || echo "t: share read refused"
u dd if=/dev/zero of=share bs=1k count=1 conv=notrunc 2>/dev/null || echo "t: share write refused"
u dd if=dloop of=/dev/null bs=1k skip=524 count=1 2>/dev/null || echo "t: dloop read refused"
u rm loop share dloop && echo "t: crafted removed"
"""

BIGALLOC = PRELUDE.split("u rm big")[0] + """\
u dd if=/dev/zero of=plain bs=1k count=4 conv=notrunc,fsync 2>/dev/null || echo "t: block map refused"
"""

END = """\
cd /
umount /tmp/m && echo "t: unmounted"
poweroff -f
"""


def ind_block(vol, name):
    """The block number of the file's single indirect block (debugfs)."""
    out = subprocess.run(["debugfs", "-R", "stat " + name, vol], capture_output=True, text=True).stdout
    return int(re.search(r"\(IND\):(\d+)", out).group(1))


def craft(vol):
    """Points "loop"'s last indirect slot (block 19 of the file) at its own
    indirect block, "share"'s first direct slot at its indirect block, and
    "dloop"'s second double-indirect slot (blocks 524 on) at the double
    indirect block itself."""
    loop = ind_block(vol, "d/loop")
    with open(vol, "r+b") as f:
        f.seek(loop * 1024 + 7 * 4)
        f.write(struct.pack("<I", loop))
    share = ind_block(vol, "d/share")
    subprocess.run(["debugfs", "-w", "-R", "sif d/share block[0] %d" % share, vol], check=True, capture_output=True)
    out = subprocess.run(["debugfs", "-R", "stat d/dloop", vol], capture_output=True, text=True).stdout
    dind = int(re.search(r"\(DIND\):(\d+)", out).group(1))
    with open(vol, "r+b") as f:
        f.seek(dind * 1024 + 4)
        f.write(struct.pack("<I", dind))


def bigalloc_boot(sim, image, flash, work, failures):
    """A volume of 16 KiB clusters holding an empty file whose map debugfs
    turned into a block map: writing it is refused, nothing is allocated."""
    vol = os.path.join(work, "vol.img")
    src = os.path.join(work, "src-bigalloc")
    os.makedirs(os.path.join(src, "d"), exist_ok=True)
    open(os.path.join(src, "d", "plain"), "wb").close()
    os.chmod(os.path.join(src, "d"), 0o777)
    os.chmod(os.path.join(src, "d", "plain"), 0o666)
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-O", "bigalloc", "-C", "16384", "-b", "1024", "-J", "size=1",
                    "-d", src, vol, "%dM" % VOL_MIB], check=True, capture_output=True)
    slots = "".join("sif d/plain block[%d] 0\n" % k for k in range(15))
    subprocess.run(["debugfs", "-w", "-f", "-", vol], input="sif d/plain flags 0\n" + slots, text=True,
                   capture_output=True, check=True)
    ino = re.search(r"Inode: (\d+)", subprocess.run(["debugfs", "-R", "stat d/plain", vol], capture_output=True,
                                                    text=True).stdout).group(1)

    def bad(line):
        return script_disk.warned(line) or ("EXT4-fs error" in line and "inode #%s:" % ino not in line)
    script_disk.boot_and_check(sim, image, flash, work, BIGALLOC + END, vol, VOL_SECTORS,
                               ["block map refused", "unmounted"], failures, what="bigalloc: ", bad=bad)


def one_boot(sim, image, flash, work, layout, failures):
    src = os.path.join(work, "src")
    os.makedirs(os.path.join(src, "d"), exist_ok=True)
    chunk = b"\x5a" * (1 << 20)
    for name in ("big", "cut", "hole"):
        with open(os.path.join(src, "d", name), "wb") as f:
            for _ in range(BIG_MIB):
                f.write(chunk)
    crafted = layout == "block map"
    if not crafted:
        # Twenty runs of one block: a tree with a leaf block below the
        # inode; debugfs then maps the hole at block 1 to that leaf.
        with open(os.path.join(src, "d", "eloop"), "wb") as f:
            for k in range(0, 40, 2):
                f.seek(k * 1024)
                f.write(b"\x33" * 1024)
            f.truncate(40 * 1024)
    if crafted:
        # Holes where the corrupted slots go: the blocks they held would
        # be lost to the volume, which e2fsck rightly reports.
        with open(os.path.join(src, "d", "loop"), "wb") as f:
            f.write(b"\x33" * 13 * 1024)
            f.truncate(20 * 1024)
        with open(os.path.join(src, "d", "share"), "wb") as f:
            f.seek(1024)
            f.write(b"\x33" * 13 * 1024)
        # One block through the double indirect block's first slot.
        with open(os.path.join(src, "d", "dloop"), "wb") as f:
            f.seek(268 * 1024)
            f.write(b"\x33" * 1024)
            f.truncate(600 * 1024)
    os.chmod(os.path.join(src, "d"), 0o777)
    for name in os.listdir(os.path.join(src, "d")):
        os.chmod(os.path.join(src, "d", name), 0o666)
    vol = os.path.join(work, "vol.img")
    features = ["-O", "^extent,^flex_bg,^64bit"] if crafted else []
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", *features, "-b", "1024", "-g", "256", "-J", "size=1",
                    "-d", src, vol, "%dM" % VOL_MIB], check=True)
    if crafted:
        craft(vol)
        odd_names = ("loop", "share", "dloop")
    else:
        out = subprocess.run(["debugfs", "-R", "ex d/eloop", vol], capture_output=True, text=True).stdout
        leaf = int(re.search(r"^\s*0/\s*1\s+1/\s*1\s+0 -\s+\d+\s+(\d+)", out, re.M).group(1))
        subprocess.run(["debugfs", "-w", "-R", "bmap d/eloop 1 %d" % leaf, vol], check=True, capture_output=True)
        odd_names = ("eloop",)
    odd = [re.search(r"Inode: (\d+)", subprocess.run(["debugfs", "-R", "stat d/" + n, vol], capture_output=True,
                                                     text=True).stdout).group(1) for n in odd_names]
    script = PRELUDE + (CRAFTED if crafted else ELOOP) + END
    want = ["removed", "cut 102400", "punched ok %d" % (BIG_MIB << 20), "written again", "unmounted"]
    if crafted:
        want += ["loop read refused", "loop write refused", "share read refused", "share write refused",
                 "dloop read refused", "crafted removed"]
    else:
        want += ["eloop read refused", "eloop read refused when cached", "eloop write refused", "crafted removed"]
    # The crafted blocks are reported as errors of their inodes; the
    # removals themselves report nothing.
    def bad(line):
        return script_disk.warned(line) or "errcode" in line or (
            "EXT4-fs error" in line and not re.search(r"inode #(%s):" % "|".join(odd), line))
    script_disk.boot_and_check(sim, image, flash, work, script, vol, VOL_SECTORS, want, failures,
                               what=layout + ": ", bad=bad, timeout=300)

def main():
    sim, image, flash = sys.argv[1:4]
    os.environ["PATH"] += ":/sbin:/usr/sbin"
    work = tempfile.mkdtemp(prefix="remove-large.")
    failures = []
    try:
        for layout in ("extents", "block map"):
            one_boot(sim, image, flash, work, layout, failures)
        bigalloc_boot(sim, image, flash, work, failures)
    finally:
        script_disk.drop(work)
    return script_disk.verdict("remove-large", failures)


if __name__ == "__main__":
    sys.exit(main())
