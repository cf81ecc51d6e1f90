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

With "extents" the writer instead grows files of many extents round after
round (their extents fill a leaf block, and the tree splits and grows) and
deletes one each round, so the removal edits leaf and index blocks the
other CPU's sync keeps writing; the run switches CPUs every 100
instructions, which brings the two together.

usage: alloc-sync-race.py SIM PRODUCT-IMAGE FLASH-IMAGE [extents]   (KEEP=1 keeps the work folder)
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

# The files' bytes come from yes through dd, which reads whole blocks:
# busybox's head -c copies a byte at a time, and cost as much as the rest
# of the writer's work.
def box_script(files, setup, rounds, body):
    """The box's run: FILES files made empty (each after SETUP, with $i its
    number) and synced, then ROUNDS rounds of BODY ($r the round) on CPU 0
    while CPU 1 syncs."""
    prelude = """\
i=0
while [ $i -lt %(files)d ]; do
%(setup)s	: > /tmp/v/f$i
	i=$((i + 1))
done
sync
""" % {"files": files, "setup": setup}
    return script_disk.race_script(prelude, rounds, body)


BOX_SCRIPT = box_script(FILES, "", ROUNDS, """\
	mkdir /tmp/v/d$r
	i=0
	while [ $i -lt %(files)d ]; do
		yes "$r.$i" | dd bs=$(((i * 3001 + r * 7001) %% 60000 + 1)) count=1 iflag=fullblock 2>/dev/null > /tmp/v/f$i
		: > /tmp/v/d$r/%(long)s.$i
		mkdir /tmp/v/d$r/s$i
		i=$((i + 1))
	done
	mv /tmp/v/d$r /tmp/v/e$r
	mv /tmp/v/e$r/s0 /tmp/v/s$r
	rm /tmp/v/e$r/%(long)s.1
	[ $r -gt 0 ] && rm -r /tmp/v/e$((r - 1)) /tmp/v/s$((r - 1))
""" % {"files": FILES, "long": LONG})

XROUNDS = 20
XFILES = 12

EXTENT_SCRIPT = box_script(XFILES, """\
	yes "src$i" | dd bs=$((i * 5003 + 3000)) count=1 iflag=fullblock 2>/dev/null > /tmp/src$i
""", XROUNDS, """\
	i=0
	while [ $i -lt %(files)d ]; do
		cat /tmp/src$i > /tmp/v/f$i
		yes "$r.$i" | dd of=/tmp/v/g$i bs=4096 count=$((i + 1)) iflag=fullblock conv=notrunc 2>/dev/null
		cat /tmp/v/f$i >> /tmp/v/g$i
		i=$((i + 1))
	done
	rm /tmp/v/g$((r %% %(files)d))
""" % {"files": XFILES})


def repeat(line, n):
    line = line.encode()
    return (line * (n // len(line) + 1))[:n]


def extent_files():
    """What the extent workload leaves in each file (None: removed)."""
    src = [repeat("src%d\n" % i, i * 5003 + 3000) for i in range(XFILES)]
    files = {"f%d" % i: src[i] for i in range(XFILES)}
    g = [None] * XFILES
    for r in range(XROUNDS):
        for i in range(XFILES):
            head = repeat("%d.%d\n" % (r, i), (i + 1) * 4096)
            old = g[i] or b""
            g[i] = head + old[len(head):] + src[i]
        g[r % XFILES] = None
    files.update({"g%d" % i: g[i] for i in range(XFILES)})
    return files


def content(r, i):
    line = ("%d.%d\n" % (r, i)).encode()
    n = (i * 3001 + r * 7001) % 60000 + 1
    return (line * (n // len(line) + 1))[:n]


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def check_files(vol, work, want):
    """Each named file in the volume's root holds its bytes (None: it is gone)."""
    failures = []
    for name, data in sorted(want.items()):
        out = os.path.join(work, name)
        run(["debugfs", "-R", "dump /%s %s" % (name, out), vol])
        got = open(out, "rb").read() if os.path.exists(out) else None
        if data is None and "not found" not in run(["debugfs", "-R", "stat /" + name, vol]).stderr:
            failures.append("/%s is still there" % name)
        elif data is not None and got != data:
            failures.append("/%s does not hold what the box wrote last" % name)
    return failures


def main():
    sim, image, flash = sys.argv[1:4]
    extents = sys.argv[4:5] == ["extents"]
    os.environ["PATH"] += ":/sbin:/usr/sbin"
    work = tempfile.mkdtemp(prefix="alloc-sync-race.")
    failures = []
    try:
        vol = os.path.join(work, "vol.img")
        subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-O", "^has_journal", "-b", "4096", "-g", "1024",
                        "-E", "root_owner=0:0", vol, "%dk" % (VOL_SECTORS * script_disk.SECTOR >> 10)], check=True)
        disk = os.path.join(work, "disk.img")
        script_disk.make(disk, EXTENT_SCRIPT if extents else BOX_SCRIPT, vol, VOL_SECTORS)
        script_disk.sync_race(sim, image, flash, disk, vol, VOL_SECTORS, XROUNDS if extents else ROUNDS, failures,
                              sim_args=["--quantum", "100"] if extents else ())
        if extents:
            failures += check_files(vol, work, extent_files())
        else:
            failures += check_files(vol, work, {"f%d" % i: content(ROUNDS - 1, i) for i in range(FILES)})
            last = "/e%d" % (ROUNDS - 1)
            r = run(["debugfs", "-R", "ls " + last, vol])
            want = {"s%d" % i for i in range(1, FILES)} | {"%s.%d" % (LONG, i) for i in range(FILES) if i != 1}
            if not want <= set(r.stdout.split()):
                failures.append("%s lacks names the box made: %s" % (last, sorted(want - set(r.stdout.split()))[:5]))
    finally:
        script_disk.drop(work)
    return script_disk.verdict("extent-sync-race" if extents else "alloc-sync-race", failures)


if __name__ == "__main__":
    sys.exit(main())
