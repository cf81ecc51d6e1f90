#!/usr/bin/env python3
"""What an unprivileged user does on a journalled ext4 volume (16 MiB, 4 KiB
blocks, a 4 MiB journal, made by the host's mke2fs) on the SATA disk.

"remove" (one boot): as uid 1000, a symbolic link too long for the inode
is made and removed, which frees a block of metadata that no buffer of
the block device's cache holds (the link's text went through its own
pages): the journal must still revoke it. The volume unmounts, and the
host's e2fsck -fn finds it clean.

"race SEED..." (one boot per seed, the two CPUs interleaved at random): on
the volume mounted data=journal, uid 1000 on CPU 0 writes a new file with
fsync, renames it over another and writes and cuts a third, while on
CPU 1 it cuts that other file short, writes into it and syncs. Each cut
sends the log home while the other CPU's handles run and its own sync
writes pages the journal holds (some past the new end). Both loops end,
no warning is printed, the volume unmounts, and e2fsck -fn finds it
clean. ROUNDS=N sets the rounds per boot (12).

usage: user-journal.py SIM PRODUCT-IMAGE FLASH-IMAGE remove|race SEED...   (KEEP=1 keeps the work folder)
"""
import os
import subprocess
import sys
import tempfile

import script_disk

VOL_SECTORS = 32768

# The clock is set first: at the box's start-up time of 1970 a name removed
# a second later gets a deletion time of 1, which e2fsck takes for a link of
# the orphan list.
PRELUDE = """\
date -s 2024-01-01 >/dev/null
mount -t proc proc /proc
mount -t tmpfs tmp /tmp
mkdir /tmp/m
mount -t ext4 %(opts)s/dev/sda2 /tmp/m || echo "t: mount failed"
chmod 777 /tmp/m
u() { chpst -u 1000:1000 "$@"; }
"""

END = """\
umount /tmp/m && echo "t: unmounted"
poweroff -f
"""

REMOVE = PRELUDE % {"opts": ""} + """\
u ln -s "$(printf 'x%.0s' $(seq 77))" /tmp/m/l && u rm /tmp/m/l && echo "t: long link removed"
""" + END

RACE_ROUNDS = int(os.environ.get("ROUNDS", "12"))

RACE = PRELUDE % {"opts": "-o data=journal "} + """\
u touch /tmp/m/a /tmp/m/b
taskset 1 chpst -u 1000:1000 sh -c '
r=0
while [ $r -lt %(rounds)d ]; do
	yes "w$r" | dd of=/tmp/m/n bs=3000 count=$((r %% 5 + 2)) iflag=fullblock conv=fsync 2>/dev/null
	mv /tmp/m/n /tmp/m/a
	yes "x$r" | dd of=/tmp/m/b bs=5000 count=2 iflag=fullblock conv=fsync 2>/dev/null
	truncate -s $((r * 300)) /tmp/m/b
	r=$((r + 1))
done
echo "t: writer done"' &
taskset 2 chpst -u 1000:1000 sh -c '
r=0
while [ $r -lt %(rounds)d ]; do
	truncate -s $((r * 700)) /tmp/m/a 2>/dev/null
	yes "y$r" | dd of=/tmp/m/a bs=2000 count=2 seek=1 iflag=fullblock conv=notrunc 2>/dev/null
	sync
	r=$((r + 1))
done
echo "t: truncater done"' &
wait
""" % {"rounds": RACE_ROUNDS} + END


def one_boot(sim, image, flash, work, script, want, failures, sim_args=(), what=""):
    vol = os.path.join(work, "vol.img")
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-b", "4096", "-J", "size=4", vol,
                    "%dk" % (VOL_SECTORS * script_disk.SECTOR >> 10)], check=True)
    script_disk.boot_and_check(sim, image, flash, work, script, vol, VOL_SECTORS, want, failures, what=what,
                               sim_args=sim_args)

def main():
    sim, image, flash, mode = sys.argv[1:5]
    os.environ["PATH"] += ":/sbin:/usr/sbin"
    work = tempfile.mkdtemp(prefix="user-journal.")
    failures = []
    try:
        if mode == "remove":
            one_boot(sim, image, flash, work, REMOVE, ["long link removed", "unmounted"], failures)
        else:
            for seed in sys.argv[5:]:
                one_boot(sim, image, flash, work, RACE, ["writer done", "truncater done", "unmounted"], failures,
                         sim_args=["--interleave", "random", "--seed", seed, "--quantum", "50"],
                         what="seed %s: " % seed)
    finally:
        script_disk.drop(work)
    return script_disk.verdict("user-journal " + mode, failures)


if __name__ == "__main__":
    sys.exit(main())
