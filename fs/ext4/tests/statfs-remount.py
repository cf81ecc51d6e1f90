#!/usr/bin/env python3
"""What statfs says of an ext4 volume, and what a remount may change, on
volumes made by the host's mke2fs (1 KiB blocks, 1024-block groups with
flexible groups, a 1 MiB journal) on the SATA disk.

"size" boot: the volume (48 MiB in a 96 MiB partition) carries no overhead
figure, so the box counts its own metadata: the size statfs gives must be
the block count less mke2fs's figure, journal included (mke2fs's figure is
taken before it is cleared). resize2fs then grows the mounted volume to its
partition: the used blocks statfs gives stay what they were. A remount may
not add dioread_nolock, which this block size refuses at mount. The mount
warns that the check time is past and gives a volume whose maximum mount
count was 0 the usual 20. Volumes of 16 KiB clusters and of groups
without flexible groups give the sizes mke2fs counts too. With mke2fs's
figure kept, a mount after the online grow still gives the right size.

"orphans" boot: the volume, marked as having errors, has an orphan chain
(debugfs): a read-only mount keeps the chain, and a remount read-write is
refused. "checksum" boot: one group descriptor's checksum is wrong: a
read-only mount is allowed, a remount read-write is refused. In every
boot the volume unmounts and the host's e2fsck -fn has nothing new to say.
"revision" boot: a superblock of a later revision mounts read-only and
cannot be remounted read-write; nothing on the volume changes.

usage: statfs-remount.py SIM PRODUCT-IMAGE FLASH-IMAGE   (KEEP=1 keeps the work folder)
"""
import os
import re
import subprocess
import sys
import tempfile

import script_disk

PART_MIB = 96
VOL_MIB = 48
PART_SECTORS = PART_MIB << 11

PRELUDE = """\
date -s 2024-01-01 >/dev/null
mount -t proc proc /proc
mount -t tmpfs tmp /tmp
mkdir /tmp/m
"""

SIZE = PRELUDE + """\
mount -t ext4 /dev/sda2 /tmp/m || echo "t: mount failed"
echo "t: statfs $(stat -f -c '%b %f' /tmp/m)"
mount -o remount,dioread_nolock /tmp/m 2>/dev/null || echo "t: dioread_nolock refused"
grep -q dioread_nolock /proc/mounts && echo "t: dioread_nolock taken"
resize2fs /dev/sda2 >/dev/null 2>&1 || echo "t: resize2fs failed"
echo "t: grown $(stat -f -c '%b %f' /tmp/m)"
umount /tmp/m && echo "t: unmounted"
poweroff -f
"""

NEWER_REVISION = PRELUDE + """\
mount -t ext4 /dev/sda2 /tmp/m || echo "t: mount failed"
grep -q '/tmp/m ext4 ro' /proc/mounts && echo "t: mounted read-only"
touch /tmp/m/new 2>/dev/null || echo "t: not written"
mount -o remount,rw /tmp/m 2>/dev/null || echo "t: rw refused"
umount /tmp/m && echo "t: unmounted"
poweroff -f
"""

REMOUNT_RW = PRELUDE + """\
mount -t ext4 -o ro /dev/sda2 /tmp/m || echo "t: mount failed"
mount -o remount,rw /tmp/m 2>/dev/null || echo "t: rw refused"
umount /tmp/m && echo "t: unmounted"
poweroff -f
"""


def dumpe2fs(vol):
    out = subprocess.run(["dumpe2fs", "-h", vol], capture_output=True, text=True).stdout
    return dict((k.strip(), v.strip()) for k, v in (l.split(":", 1) for l in out.splitlines() if ":" in l))


def debugfs_w(vol, commands):
    subprocess.run(["debugfs", "-w", "-f", "-", vol], input=commands, text=True, capture_output=True, check=True)


def make_volume(work):
    vol = os.path.join(work, "vol.img")
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-b", "1024", "-g", "1024", "-J", "size=1",
                    "-E", "nodiscard,root_owner=0:0", vol, "%dM" % VOL_MIB], check=True)
    with open(vol, "r+b") as f:
        f.truncate(PART_SECTORS * script_disk.SECTOR)
    return vol


def size_boot(sim, image, flash, work, failures):
    vol = make_volume(work)
    head = dumpe2fs(vol)
    blocks, overhead = int(head["Block count"]), int(head["Overhead clusters"])
    used = blocks - overhead - int(head["Free blocks"])
    debugfs_w(vol, "ssv overhead_clusters 0\nssv max_mnt_count 0\nssv lastcheck 20000101\n"
                   "ssv checkinterval 86400\n")
    lines = []

    def bad(line):
        lines.append(line)
        return script_disk.warned(line)
    kept = script_disk.boot_and_check(sim, image, flash, work, SIZE, vol, PART_SECTORS,
                                      ["statfs %d %d" % (blocks - overhead, blocks - overhead - used),
                                       "dioread_nolock refused", "unmounted"], failures, what="size: ", bad=bad,
                                      loose=("grown ",))
    # Grown, the volume's metadata is what is in use beyond the files.
    head = dumpe2fs(vol)
    blocks = int(head["Block count"])
    overhead = blocks - int(head["Free blocks"]) - used
    if blocks != PART_SECTORS // 2 or kept != ["grown %d %d" % (blocks - overhead, blocks - overhead - used)]:
        failures.append("size: grown to %d blocks, %d of them metadata; the box said %s" % (blocks, overhead, kept))
    if not any("checktime reached" in l for l in lines):
        failures.append("size: no check-time warning at the mount")
    if head.get("Maximum mount count") != "20":
        failures.append("size: maximum mount count %s" % head.get("Maximum mount count"))


# Other layouts whose size statfs must give as mke2fs counts it: clusters
# holding several groups' bitmaps, groups each holding their own.
LAYOUTS = [["-O", "bigalloc", "-C", "16384", "-b", "1024", "-J", "size=4"],
           ["-O", "^flex_bg", "-b", "2048", "-J", "size=4"]]

STATFS_ONLY = PRELUDE + """\
mount -t ext4 /dev/sda2 /tmp/m || echo "t: mount failed"
echo "t: statfs $(stat -f -c '%b %f' /tmp/m)"
umount /tmp/m && echo "t: unmounted"
poweroff -f
"""


def layout_boot(sim, image, flash, work, options, failures):
    vol = os.path.join(work, "vol.img")
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", *options, vol, "%dM" % PART_MIB], check=True,
                   capture_output=True)
    head = dumpe2fs(vol)
    ratio = int(head.get("Cluster size", head["Block size"])) // int(head["Block size"])
    size = int(head["Block count"]) - int(head["Overhead clusters"]) * ratio
    debugfs_w(vol, "ssv overhead_clusters 0\n")
    kept = script_disk.boot_and_check(sim, image, flash, work, STATFS_ONLY, vol, PART_SECTORS, ["unmounted"], failures,
                                      what=" ".join(options) + ": ", loose=("statfs ",))
    if [k.split()[:2] for k in kept] != [["statfs", str(size)]]:
        failures.append("%s: statfs %s, mke2fs counts %d blocks" % (" ".join(options), kept, size))


GROW_AND_MOUNT = PRELUDE + """\
mount -t ext4 /dev/sda2 /tmp/m || echo "t: mount failed"
resize2fs /dev/sda2 >/dev/null 2>&1 || echo "t: resize2fs failed"
umount /tmp/m
mount -t ext4 /dev/sda2 /tmp/m || echo "t: mount failed"
echo "t: statfs $(stat -f -c '%b %f' /tmp/m)"
umount /tmp/m && echo "t: unmounted"
poweroff -f
"""


def kept_figure_boot(sim, image, flash, work, failures):
    """The overhead figure mke2fs stored follows an online resize: the next
    mount's size counts the new groups' metadata out."""
    vol = make_volume(work)
    head = dumpe2fs(vol)
    used = int(head["Block count"]) - int(head["Overhead clusters"]) - int(head["Free blocks"])
    kept = script_disk.boot_and_check(sim, image, flash, work, GROW_AND_MOUNT, vol, PART_SECTORS, ["unmounted"],
                                      failures, what="kept figure: ", loose=("statfs ",))
    head = dumpe2fs(vol)
    blocks, free = int(head["Block count"]), int(head["Free blocks"])
    if kept != ["statfs %d %d" % (blocks - (blocks - free - used), free)]:
        failures.append("kept figure: grown to %d blocks, %d free, %d used by files; the box said %s" % (
            blocks, free, used, kept))


def remount_boot(sim, image, flash, work, kind, message, failures):
    vol = make_volume(work)
    if kind == "orphans":
        data = os.path.join(work, "data")
        with open(data, "wb") as f:
            f.write(b"orphan\n" * 10000)
        debugfs_w(vol, "write %s gone\n" % data)
        ino = re.search(r"Inode: (\d+)", subprocess.run(["debugfs", "-R", "stat /gone", vol], capture_output=True,
                                                       text=True).stdout).group(1)
        debugfs_w(vol, "unlink /gone\nsif <%s> links_count 0\nssv last_orphan %s\nssv state 3\n" % (ino, ino))
    else:
        # Group 3's descriptor: 64 bytes each from block 2 of the volume.
        with open(vol, "r+b") as f:
            f.seek(2 * 1024 + 3 * 64 + 0x1E)
            c = f.read(2)
            f.seek(-2, 1)
            f.write(bytes([c[0] ^ 0x5A, c[1]]))
    before = subprocess.run(["e2fsck", "-fn", vol], capture_output=True, text=True).stdout
    lines = []

    def bad(line):
        lines.append(line)
        return script_disk.warned(line)
    sub = []
    script_disk.boot_and_check(sim, image, flash, work, REMOUNT_RW, vol, PART_SECTORS, ["rw refused", "unmounted"],
                               sub, what=kind + ": ", bad=bad)
    # The damage made here is e2fsck's to find; nothing else may be.
    after = subprocess.run(["e2fsck", "-fn", vol], capture_output=True, text=True).stdout
    failures += [f for f in sub if not f.startswith(kind + ": e2fsck -fn")]
    if strip(after) != strip(before):
        failures.append("%s: e2fsck -fn before the boot:\n%s\nafter it:\n%s" % (kind, before[-1500:], after[-1500:]))
    if not any(message in l for l in lines):
        failures.append("%s: no \"%s\" on the console" % (kind, message))


def revision_boot(sim, image, flash, work, failures):
    """A superblock of a revision above ours mounts read-only, and the
    box writes nothing to the volume."""
    vol = make_volume(work)
    debugfs_w(vol, "ssv rev_level 2\n")
    with open(vol, "rb") as f:
        before = f.read()
    lines = []

    def bad(line):
        lines.append(line)
        return script_disk.warned(line)
    sub = []
    script_disk.boot_and_check(sim, image, flash, work, NEWER_REVISION, vol, PART_SECTORS,
                               ["mounted read-only", "not written", "rw refused", "unmounted"], sub, what="revision: ", bad=bad)
    failures += [f for f in sub if not f.startswith("revision: e2fsck -fn")]
    with open(vol, "rb") as f:
        if f.read() != before:
            failures.append("revision: the box wrote to the volume")
    if not any("revision level too high, forcing read-only mode" in l for l in lines):
        failures.append("revision: no warning on the console")


def strip(report):
    """An e2fsck report without its last line's counts of the volume."""
    return [l for l in report.splitlines() if "files (" not in l]


def main():
    sim, image, flash = sys.argv[1:4]
    os.environ["PATH"] += ":/sbin:/usr/sbin"
    work = tempfile.mkdtemp(prefix="statfs-remount.")
    failures = []
    try:
        size_boot(sim, image, flash, work, failures)
        for options in LAYOUTS:
            layout_boot(sim, image, flash, work, options, failures)
        kept_figure_boot(sim, image, flash, work, failures)
        remount_boot(sim, image, flash, work, "orphans", "unprocessed orphan inode list", failures)
        remount_boot(sim, image, flash, work, "checksum", "ext4_remount: Checksum for group 3 failed", failures)
        revision_boot(sim, image, flash, work, failures)
    finally:
        script_disk.drop(work)
    return script_disk.verdict("statfs-remount", failures)


if __name__ == "__main__":
    sys.exit(main())
