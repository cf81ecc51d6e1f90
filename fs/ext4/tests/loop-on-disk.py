#!/usr/bin/env python3
"""An ext4 volume inside a file on an ext4 volume on the SATA disk, through
the loop device, written back by sync.

The host makes the inner volume (3 MiB, 1 KiB blocks, no journal) and an
outer journalled volume holding it as the file "backing", and puts both on
the disk with the box's script. The box mounts the outer volume, attaches
the file to loop0, mounts the inner volume, and four times writes a
one-block file (so that the next file's blocks start off a 4 KiB boundary
and every page of it spans two pages of the backing file) and a 300,000
byte file, then syncs; then it unmounts both and detaches. The inner
volume's writeback rewrites pages of the backing file while the outer
volume's writeback has them on their way to the disk: the run is made with
the cache checker stopping at the first device read under a dirty line.
Then the host's e2fsck -fn finds both volumes clean and the inner files
hold what the box wrote.

usage: loop-on-disk.py SIM PRODUCT-IMAGE FLASH-IMAGE   (KEEP=1 keeps the work folder)
"""
import os
import subprocess
import sys
import tempfile

import script_disk

OUTER_SECTORS = 32768
ROUNDS = 4
BIG = 300000

BOX_SCRIPT = """\
mount -t proc proc /proc
mount -t tmpfs tmp /tmp
mkdir /tmp/o /tmp/i
mount -t ext4 /dev/sda2 /tmp/o || echo "ondisk: outer mount failed"
losetup /dev/loop0 /tmp/o/backing || echo "ondisk: attach failed"
mount -t ext4 /dev/loop0 /tmp/i || echo "ondisk: inner mount failed"
r=0
while [ $r -lt %(rounds)d ]; do
	echo "small $r" > /tmp/i/small$r
	yes "round $r" | head -c %(big)d > /tmp/i/big$r
	sync
	echo "ondisk: round $r synced"
	r=$((r + 1))
done
umount /tmp/i && losetup -d /dev/loop0 && umount /tmp/o && echo "ondisk: unmounted"
poweroff -f
""" % {"rounds": ROUNDS, "big": BIG}


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def big_content(r):
    line = ("round %d\n" % r).encode()
    return (line * (BIG // len(line) + 1))[:BIG]


def main():
    sim, image, flash = sys.argv[1:4]
    os.environ["PATH"] += ":/sbin:/usr/sbin"
    work = tempfile.mkdtemp(prefix="loop-on-disk.")
    failures = []
    try:
        tree = os.path.join(work, "tree")
        os.makedirs(tree)
        inner = os.path.join(tree, "backing")
        subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-O", "^has_journal", "-b", "1024",
                        "-E", "lazy_itable_init=0,root_owner=0:0", inner, "3M"], check=True)
        outer = os.path.join(work, "outer.img")
        subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-b", "4096", "-E", "root_owner=0:0",
                        "-d", tree, outer, "%dk" % (OUTER_SECTORS * script_disk.SECTOR >> 10)], check=True)
        disk = os.path.join(work, "disk.img")
        script_disk.make(disk, BOX_SCRIPT, outer, OUTER_SECTORS, "outer")
        status, console, said, stderr = script_disk.boot(sim, image, flash, disk, "ondisk")
        want = ["round %d synced" % r for r in range(ROUNDS)] + ["unmounted"]
        if status or said != want:
            failures.append("the box's run (status %d): %s\n%s\n%s" % (
                status, said, "\n".join(console[-20:]), stderr[:1500]))
        script_disk.read_back(disk, outer, OUTER_SECTORS)
        r = run(["e2fsck", "-fn", outer])
        if r.returncode:
            failures.append("e2fsck -fn on the outer volume:\n" + r.stdout[-2000:])
        got_inner = os.path.join(work, "inner.img")
        run(["debugfs", "-R", "dump /backing %s" % got_inner, outer])
        r = run(["e2fsck", "-fn", got_inner])
        if r.returncode:
            failures.append("e2fsck -fn on the inner volume:\n" + r.stdout[-2000:])
        for k in range(ROUNDS):
            for name, content in (("small%d" % k, b"small %d\n" % k), ("big%d" % k, big_content(k))):
                out = os.path.join(work, name)
                run(["debugfs", "-R", "dump /%s %s" % (name, out), got_inner])
                if not os.path.exists(out) or open(out, "rb").read() != content:
                    failures.append("inner /%s does not hold what the box wrote" % name)
    finally:
        script_disk.drop(work)
    return script_disk.verdict("loop-on-disk", failures)


if __name__ == "__main__":
    sys.exit(main())
