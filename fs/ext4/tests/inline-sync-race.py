#!/usr/bin/env python3
"""Inode records edited in their attribute area on one CPU while the other
syncs, on an ext4 volume with inline data and no journal on the SATA disk.

The host makes the volume (16 MiB, 4 KiB blocks in four groups, 256-byte
inodes with checksums, inline data, no journal) and puts it on the disk
with the box's script. On the box a writer pinned to CPU 0 runs round
after round while a loop pinned to CPU 1 runs sync, which writes the inode
table blocks the writer keeps changing. Each round the writer makes a directory (inline) and in it small
files (inline content, the largest moved to a block) whose names fill its
record and then move to a block; sets an attribute on each file, sets a
second, removes the first and sets a third; appends to each (inline
content grows into the attribute value or moves to a block); makes a
second inline directory whose names reach its attribute value, renames one name over another and removes one; and
removes the round before last. The run is made with the cache checker
stopping at the first device read under a dirty line: a record changed
while its block's write is on the way stops it. Then the host's e2fsck -fn
finds the volume clean and the last round's files hold the content and
attributes the box gave them.

usage: inline-sync-race.py SIM PRODUCT-IMAGE FLASH-IMAGE   (KEEP=1 keeps the work folder)
"""
import os
import subprocess
import sys
import tempfile

import script_disk

VOL_SECTORS = 32768
ROUNDS = 5
FILES = 12
# Names of a length that puts three in the block-map area of an inline
# directory and the rest in its attribute value.
SMALL_DIR = ["name%04d" % k for k in range(5)]

BOX_SCRIPT = script_disk.race_script("yes 0123456789abcdef | head -c 4096 > /tmp/pat\n", ROUNDS, """\
	mkdir /tmp/v/d$r /tmp/v/c$r
	i=0
	while [ $i -lt %(files)d ]; do
		f=/tmp/v/d$r/n$i
		n=$(((i * 37 + r * 11) %% 140 + 1))
		head -c $n /tmp/pat > $f
		setfattr -n user.a -v "v$r.$i" $f
		setfattr -n user.b -v "w$r.$i" $f
		setfattr -x user.a $f
		setfattr -n user.c -v "x$r.$i" $f
		echo "+$r.$i" >> $f
		i=$((i + 1))
	done
	for n in %(small)s; do : > /tmp/v/c$r/$n; done
	mv /tmp/v/c$r/%(first)s /tmp/v/c$r/%(last)s
	rm /tmp/v/c$r/%(second)s
	setfattr -n user.c -v "c$r" /tmp/v/c$r
	[ $r -gt 1 ] && rm -r /tmp/v/d$((r - 2)) /tmp/v/c$((r - 2))
""" % {"files": FILES, "small": " ".join(SMALL_DIR),
       "first": SMALL_DIR[0], "second": SMALL_DIR[1], "last": SMALL_DIR[-1]})


def content(r, i):
    n = (i * 37 + r * 11) % 140 + 1
    return (b"0123456789abcdef\n" * 9)[:n] + b"+%d.%d\n" % (r, i)


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def make_volume(vol):
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-O", "^has_journal,inline_data", "-b", "4096", "-g", "1024",
                    "-I", "256", "-E", "root_owner=0:0", vol, "%dk" % (VOL_SECTORS * script_disk.SECTOR >> 10)],
                   check=True)


def main():
    sim, image, flash = sys.argv[1:4]
    os.environ["PATH"] += ":/sbin:/usr/sbin"
    work = tempfile.mkdtemp(prefix="inline-sync-race.")
    failures = []
    try:
        vol = os.path.join(work, "vol.img")
        make_volume(vol)
        disk = os.path.join(work, "disk.img")
        script_disk.make(disk, BOX_SCRIPT, vol, VOL_SECTORS)
        script_disk.sync_race(sim, image, flash, disk, vol, VOL_SECTORS, ROUNDS, failures)
        last = ROUNDS - 1
        for i in range(FILES):
            path = "/d%d/n%d" % (last, i)
            out = os.path.join(work, "n%d" % i)
            run(["debugfs", "-R", "dump %s %s" % (path, out), vol])
            # debugfs dumps inline content to the end of its block-map area.
            want = content(last, i)
            got = open(out, "rb").read() if os.path.exists(out) else b""
            if got[:len(want)] != want or got[len(want):].strip(b"\0") or len(got) > max(len(want), 60):
                failures.append("%s does not hold what the box wrote" % path)
            for name, want in (("user.a", ""), ("user.b", "w%d.%d" % (last, i)), ("user.c", "x%d.%d" % (last, i))):
                got = run(["debugfs", "-R", "ea_get -V %s %s" % (path, name), vol]).stdout.strip()
                if got != want:
                    failures.append("%s's %s is %r, not %r" % (path, name, got, want))
        # A removed name first in its region stays, with inode 0.
        r = run(["debugfs", "-R", "ls -l /c%d" % last, vol])
        names = {l.split()[-1] for l in r.stdout.splitlines() if l.split() and l.split()[0] != "0"}
        want = set(SMALL_DIR[2:])
        if not want <= names or SMALL_DIR[0] in names or SMALL_DIR[1] in names:
            failures.append("/c%d holds %s" % (last, sorted(n for n in names if n.startswith("name"))))
    finally:
        script_disk.drop(work)
    return script_disk.verdict("inline-sync-race", failures)


if __name__ == "__main__":
    sys.exit(main())
