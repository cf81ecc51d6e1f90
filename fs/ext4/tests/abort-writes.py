#!/usr/bin/env python3
"""Writes to files that were open when their ext4 volume aborted (16 MiB,
4 KiB blocks, a 4 MiB journal, made by the host's mke2fs, on the SATA
disk). Mounted with delayed allocation, without it, and with journalled
data in turn, uid 1000 holds a recording open for appending, files it
overwrites (buffered and direct) and a shared mapping, all synced; root
aborts the volume by remounting it with "abort"; then every write of the
user's must fail (usr/tests/ext4_abort.c). Mounted again, each recording
has the size its writer was last told; the host's e2fsck -fn finds the
volume clean.

usage: abort-writes.py SIM PRODUCT-IMAGE FLASH-IMAGE   (KEEP=1 keeps the work folder)
"""
import os
import re
import subprocess
import sys
import tempfile

import script_disk

VOL_SECTORS = 32768
MODES = (("da", "delalloc"), ("nodelalloc", "nodelalloc"), ("journal", "data=journal"))

SCRIPT = """\
date -s 2024-01-01 >/dev/null
mount -t proc proc /proc
mount -t tmpfs tmp /tmp
mkdir /tmp/m
""" + "".join("""\
mount -t ext4 -o %(opts)s /dev/sda2 /tmp/m || echo "t: mount %(tag)s failed"
/usr/lib/ulvek-tests/ext4_abort /tmp/m %(tag)s | sed 's/^/t: %(tag)s /'
umount /tmp/m || echo "t: umount %(tag)s failed"
""" % {"tag": tag, "opts": opts} for tag, opts in MODES) + """\
mount -t ext4 /dev/sda2 /tmp/m || echo "t: mount again failed"
""" + "".join('echo "t: %(tag)s kept $(stat -c %%s /tmp/m/%(tag)s/rec)"\n' % {"tag": tag} for tag, _ in MODES) + """\
umount /tmp/m && echo "t: unmounted"
poweroff -f
"""


def main():
    sim, image, flash = sys.argv[1:4]
    os.environ["PATH"] += ":/sbin:/usr/sbin"
    work = tempfile.mkdtemp(prefix="ext4-abort.")
    failures = []
    try:
        vol = os.path.join(work, "vol.img")
        subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-b", "4096", "-J", "size=4", vol,
                        "%dk" % (VOL_SECTORS * script_disk.SECTOR >> 10)], check=True)
        tags = tuple(tag + " " for tag, _ in MODES)
        kept = script_disk.boot_and_check(sim, image, flash, work, SCRIPT, vol, VOL_SECTORS, ["unmounted"],
                                          failures, loose=tags)
        for tag, _ in MODES:
            mine = sorted(l[len(tag) + 1:] for l in kept if l.startswith(tag + " "))
            if len(mine) != 2 or not re.match(r"ext4_abort: \d+ checks, 0 failed$", mine[0]) or \
                    mine[1] != "kept 262144":
                failures.append("%s: %s" % (tag, mine))
    finally:
        script_disk.drop(work)
    return script_disk.verdict("ext4 abort writes", failures)


if __name__ == "__main__":
    sys.exit(main())
