#!/usr/bin/env python3
"""Block allocation and freeing on one CPU while the other syncs, on an ext4
volume without a journal on the SATA disk.

The host makes the volume (16 MiB, 4 KiB blocks in four groups, no journal,
lazily initialised groups) and puts it on the disk with the box's script.
On the box 24 empty files are made and synced; then a writer pinned to
CPU 0 rewrites each of them round after round (the old blocks freed, new
ones allocated at writeback, the inode records changed) while a loop
pinned to CPU 1 runs sync, which writes the bitmaps, descriptors and inode
table blocks the writer keeps changing. Each round the writer also fills a
new directory with long names and subdirectories (its block becomes an
index with leaves split as names come), renames it, moves a subdirectory
out of it (its ".." entry changes) and removes the previous round's. The
run is made with the cache checker stopping at the first device read under
a dirty line: a block changed while its write is on the way stops it. Then
the host's e2fsck -fn finds the volume clean and every file holds what the
box wrote last.

usage: alloc-sync-race.py SIM PRODUCT-IMAGE FLASH-IMAGE   (KEEP=1 keeps the work folder)
"""
import os
import subprocess
import sys
import tempfile

import script_disk

VOL_SECTORS = 32768
ROUNDS = 6
FILES = 24
# Long enough that a round's names overflow one directory block.
LONG = "n" * 150

BOX_SCRIPT = """\
mount -t proc proc /proc
mount -t tmpfs tmp /tmp
mkdir /tmp/v
mount -t ext4 /dev/sda2 /tmp/v || echo "race: mount failed"
i=0
while [ $i -lt %(files)d ]; do
	: > /tmp/v/f$i
	i=$((i + 1))
done
sync
taskset 2 sh -c 'while [ ! -e /tmp/stop ]; do sync; done; echo "race: syncer stopped"' &
taskset 1 sh -c '
r=0
while [ $r -lt %(rounds)d ]; do
	mkdir /tmp/v/d$r
	i=0
	while [ $i -lt %(files)d ]; do
		yes "$r.$i" | head -c $(((i * 3001 + r * 7001) %% 60000 + 1)) > /tmp/v/f$i
		: > /tmp/v/d$r/%(long)s.$i
		mkdir /tmp/v/d$r/s$i
		i=$((i + 1))
	done
	mv /tmp/v/d$r /tmp/v/e$r
	mv /tmp/v/e$r/s0 /tmp/v/s$r
	rm /tmp/v/e$r/%(long)s.1
	[ $r -gt 0 ] && rm -r /tmp/v/e$((r - 1)) /tmp/v/s$((r - 1))
	echo "race: round $r"
	r=$((r + 1))
done'
touch /tmp/stop
wait
umount /tmp/v && echo "race: unmounted"
poweroff -f
""" % {"rounds": ROUNDS, "files": FILES, "long": LONG}


def content(r, i):
    line = ("%d.%d\n" % (r, i)).encode()
    n = (i * 3001 + r * 7001) % 60000 + 1
    return (line * (n // len(line) + 1))[:n]


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def main():
    sim, image, flash = sys.argv[1:4]
    os.environ["PATH"] += ":/sbin:/usr/sbin"
    work = tempfile.mkdtemp(prefix="alloc-sync-race.")
    failures = []
    try:
        vol = os.path.join(work, "vol.img")
        subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-O", "^has_journal", "-b", "4096", "-g", "1024",
                        "-E", "root_owner=0:0", vol, "%dk" % (VOL_SECTORS * script_disk.SECTOR >> 10)], check=True)
        disk = os.path.join(work, "disk.img")
        script_disk.make(disk, BOX_SCRIPT, vol, VOL_SECTORS)
        script_disk.sync_race(sim, image, flash, disk, vol, VOL_SECTORS, ROUNDS, failures)
        for i in range(FILES):
            out = os.path.join(work, "f%d" % i)
            run(["debugfs", "-R", "dump /f%d %s" % (i, out), vol])
            if not os.path.exists(out) or open(out, "rb").read() != content(ROUNDS - 1, i):
                failures.append("/f%d does not hold what the box wrote last" % i)
        last = "/e%d" % (ROUNDS - 1)
        r = run(["debugfs", "-R", "ls " + last, vol])
        want = {"s%d" % i for i in range(1, FILES)} | {"%s.%d" % (LONG, i) for i in range(FILES) if i != 1}
        if not want <= set(r.stdout.split()):
            failures.append("%s lacks names the box made: %s" % (last, sorted(want - set(r.stdout.split()))[:5]))
    finally:
        script_disk.drop(work)
    return script_disk.verdict("alloc-sync-race", failures)


if __name__ == "__main__":
    sys.exit(main())
