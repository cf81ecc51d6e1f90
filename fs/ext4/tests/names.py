#!/usr/bin/env python3
"""Names on a journalled ext4 volume made by the host's mke2fs (1 KiB
blocks, a 1 MiB journal) on the SATA disk, mounted with max_dir_size_kb=4,
in one boot: uid 1000 exchanges names with renameat2 (two files, a file
and a directory of two directories, two directories), makes unnamed files
with O_TMPFILE and names one of them, and fills a directory until it is
refused: at 4 KiB, the limit, not a block short of it. root renames with
a whiteout left behind, and opens by its handle a directory whose ".."
debugfs pointed at inode 3: the parent is refused as damage, EIO
(usr/tests/ext4_names.c). The volume unmounts and the host's e2fsck -fn
finds it clean, without orphans.

usage: names.py SIM PRODUCT-IMAGE FLASH-IMAGE   (KEEP=1 keeps the work folder)
"""
import os
import re
import subprocess
import sys
import tempfile

import script_disk

VOL_SECTORS = 32768

SCRIPT = """\
date -s 2024-01-01 >/dev/null
mount -t proc proc /proc
mount -t tmpfs tmp /tmp
mkdir /tmp/m
mount -t ext4 -o max_dir_size_kb=4 /dev/sda2 /tmp/m || echo "t: mount failed"
mkdir /tmp/m/u && chown 1000:1000 /tmp/m/u
u() { chpst -u 1000:1000 "$@"; }
u /usr/lib/ulvek-tests/ext4_names /tmp/m/u user | sed 's/^/t: /'
/usr/lib/ulvek-tests/ext4_names /tmp/m root | sed 's/^/t: /'
rmdir /tmp/m/bad || echo "t: bad not removed"
u mkdir /tmp/m/u/full
i=0
while u touch /tmp/m/u/full/$(printf 'n%040d' $i) 2>/dev/null; do i=$((i + 1)); done
echo "t: full at $(stat -c %s /tmp/m/u/full)"
umount /tmp/m && echo "t: unmounted"
poweroff -f
"""


def main():
    sim, image, flash = sys.argv[1:4]
    os.environ["PATH"] += ":/sbin:/usr/sbin"
    work = tempfile.mkdtemp(prefix="ext4-names.")
    failures = []
    try:
        vol = os.path.join(work, "vol.img")
        subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-b", "1024", "-J", "size=1", vol,
                        "%dk" % (VOL_SECTORS * script_disk.SECTOR >> 10)], check=True)
        # "bad": a directory whose ".." names inode 3, which no directory is;
        # the box removes it again.
        subprocess.run(["debugfs", "-w", "-f", "-", vol], input="mkdir bad\nunlink bad/..\nlink <3> bad/..\n",
                       text=True, capture_output=True, check=True)
        kept = script_disk.boot_and_check(sim, image, flash, work, SCRIPT, vol, VOL_SECTORS,
                                          ["full at 4096", "unmounted"], failures, loose=("ext4_names", "FAILED"))
        runs = [l for l in kept if re.match(r"ext4_names: \d+ checks, 0 failed$", l)]
        if len(runs) != 2 or len(kept) != 2:
            failures.append("ext4_names: %s" % kept)
    finally:
        script_disk.drop(work)
    return script_disk.verdict("ext4 names", failures)


if __name__ == "__main__":
    sys.exit(main())
