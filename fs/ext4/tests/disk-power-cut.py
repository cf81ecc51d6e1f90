#!/usr/bin/env python3
"""Power cuts under a journalled ext4 volume on the SATA disk, with the
simulator's --power-cut: mke2fs makes the volume (the whole disk) with a
source file /src of seeded random bytes; the box (busybox on the RAM-root
image) copies starts of /src into files with fsync and gives them extended
attributes (some sharing one block), appends 4 KiB blocks of
/src to a log file with fsync, removes older files and makes and renames
directories, until the power fails while one sector reaches the medium
(whatever the drive still held in its write cache is lost with it). The
next boot mounts the volume, which replays the journal (saying "recovery
complete" exactly when the cut left it to replay), and unmounts it (a
read-only mount of a copy first, whose replay must equal e2fsck's, or
debugfs's when it leaves orphans, in every block but the superblocks;
one whose orphans that mount cleaned up must pass e2fsck -fn instead);
then the host's e2fsck -fn must find the volume clean, every file reported
synced (and not yet being removed) must hold exactly its data, the log at
least what was synced, and every other file a start of /src (with
data=writeback, only as far as it was synced: that mode may leave stale
bytes in the rest).

usage: disk-power-cut.py --sim ulvek-box --image ulvek-ramroot.elf
                         [--blocksize B] [--sample N] [--ops N,...]
                         [--data journal] [--journal-cuts N]
The workload's sector writes are counted first (ulvek-box --stats, against
a boot that mounts and unmounts only), so the cuts aim at its own writes.
--data journal runs everything with file data through the journal (or
--data writeback with file data unordered);
--journal-cuts N adds N cuts of a data=journal run to an ordered one (at
the same share of the workload: journalled data only writes more)."""
import argparse
import os
import random
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests"))
import console_lines  # noqa: E402

FILES = 10
SRC = 192 * 1024
MOUNT = ("date -s 2024-01-01 >/dev/null; mount -t devtmpfs dev /dev 2>/dev/null; mkdir -p /m && mount -t ext4 %s/dev/sda /m"
         " && echo cut-mounted;")


def mount(data=None):
    return MOUNT % ("-o data=%s " % data if data else "")


WORK = (" mkdir -p /m/cut && sync; i=0; while [ $i -lt %d ]; do i=$((i+1)); n=$(( (i * 37) %% 180 + 3 ));"
        " dd if=/m/src of=/m/cut/f$i bs=1k count=$n conv=fsync 2>/dev/null && echo cut-synced f$i $n;"
        # Attributes: a short one in the inode, a long one in a block
        # shared by every file that has the same.
        " setfattr -n user.s -v $i /m/cut/f$i; setfattr -n user.big -v $(printf %%0300d $((i %% 2))) /m/cut/f$i;"
        " dd if=/m/src of=/m/cut/log bs=4k count=1 skip=$((i-1)) seek=$((i-1)) conv=notrunc,fsync 2>/dev/null"
        " && echo cut-synced log $((i*4));"
        " rm -f /m/cut/f$((i-3)); mkdir /m/cut/d$i && mv /m/cut/d$i /m/cut/e$i; rmdir /m/cut/e$((i-2)); done;"
        " umount /m && echo cut-done;" % FILES)
CHECK = " ls /m >/dev/null && umount /m && echo cut-check: done;"
SUPER_SECTORS = (2, 3)  # the primary superblock, bytes 1024-2047
FAULTS = r"Kernel panic|Unable to handle|Oops|BUG:|cache check|EXT4-fs error|JBD2: .*(error|Invalid)"


def said(out, line):
    # Whole console lines only: the command line echoes the script.
    return re.search("^" + re.escape(line) + "$", out, re.M) is not None


def fail(msg, out=""):
    sys.stdout.write(out[-6000:])
    print("disk-power-cut: FAILED: " + msg)
    sys.exit(1)


def make_volume(path, blocksize, work):
    src = random.Random(7).randbytes(SRC)
    tree = os.path.join(work, "tree")
    os.makedirs(tree, exist_ok=True)
    with open(os.path.join(tree, "src"), "wb") as f:
        f.write(src)
    with open(path, "wb") as f:
        f.truncate(24 << 20)
    # On 4 KiB blocks the directories (and any small file) live in their
    # inodes, so inline content is replayed too.
    features = ["-O", "inline_data"] if blocksize == 4096 else []
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-b", str(blocksize), "-J", "size=1" if blocksize < 4096
                    else "size=4", "-E", "lazy_itable_init=0,root_owner=0:0"] + features + ["-d", tree, path],
                   check=True, env=dict(os.environ, PATH=os.environ["PATH"] + ":/sbin:/usr/sbin"))
    return src


def boot(sim, image, disk, script, extra=()):
    cmd = [sim, "--timeout", "120", "--cpu-timeout", "900", "--wall-timeout", "2400", "--stats", "--no-nand", "--disk", disk,
           *extra, "--append", console_lines.KERNEL_MARKS,
           "--append", 'rdinit=/bin/busybox -- sh -c "%s poweroff -f"' % script, image]
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    m = re.search(r"(\d+) flash and disk programs and erases", p.stderr)
    # A kernel message printed inside one of the script's lines is taken out.
    return p.returncode, int(m.group(1)) if m else -1, "\n".join(console_lines.lines(p.stdout)) + p.stderr


def debugfs(disk, req, write=False):
    return subprocess.run(["debugfs"] + (["-w", "-n"] if write else []) + ["-R", req, disk], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL).stdout


def e2fsck(disk, *mode):
    return subprocess.run(["e2fsck", *mode, disk], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          env=dict(os.environ, PATH=os.environ["PATH"] + ":/sbin:/usr/sbin"))


def superblock(disk):
    return subprocess.run(["dumpe2fs", "-h", disk], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                          env=dict(os.environ, PATH=os.environ["PATH"] + ":/sbin:/usr/sbin")).stdout


def needs_recovery(disk):
    m = re.search(r"^Filesystem features:(.*)$", superblock(disk), re.M)
    return m is not None and "needs_recovery" in m.group(1).split()


# The clock set first, as a box's would be: a deletion time near 1970 from
# the mount's orphan clean-up reads to e2fsck as a link of the orphan chain.
RO_REPLAY = ("date -s @1700000000 >/dev/null; mount -t devtmpfs dev /dev 2>/dev/null; mkdir -p /m && mount -t ext4 -o ro /dev/sda /m && umount /m"
             " && echo cut-check: done;")


def replay_as_e2fsck(a, disk, n, cut_out):
    """The box's replay (a read-only mount) against e2fsck's (journal only)
    on copies of the disk the cut left: equal in every block but the two
    superblocks. Orphans the replay leaves are deleted by both, each with
    times of its own: then the box's volume must pass e2fsck -fn instead.
    A volume the box leaves with orphans is compared with debugfs's replay
    (the same e2fsprogs recovery, without the deletion). Gives "e2fsck",
    "debugfs" or "cleaned"."""
    host, box = disk + ".host", disk + ".box"
    for copy in (host, box):
        subprocess.run(["cp", disk, copy], check=True)
    status, _, out = boot(a.sim, a.image, box, RO_REPLAY)
    if status != 0 or not said(out, "cut-check: done") or re.search(FAULTS, out):
        fail("after a cut at write %d the read-only mount that replays failed (status %d)" % (n, status),
             cut_out + out)
    if "orphan cleanup on readonly fs" in out:
        # The box's read-only mount finished the orphans the replay left,
        # with deletion times of its own: no host tool leaves the same
        # blocks, so the host checks the result instead.
        checked = e2fsck(box, "-fn")
        if checked.returncode != 0 or "First orphan inode" in superblock(box):
            fail("after a cut at write %d the read-only mount's orphan clean-up left the volume unclean" % n,
                 cut_out + out + checked.stdout)
        return "cleaned"
    tool = "debugfs" if "First orphan inode" in superblock(box) else "e2fsck"
    if tool == "e2fsck":
        e2fsck(host, "-p", "-E", "journal_only")
    else:
        # Without checking the bitmaps' checksums: the replay makes them right.
        debugfs(host, "jr", write=True)
    if needs_recovery(host):
        fail("after a cut at write %d %s did not replay the journal" % (n, tool), cut_out)
    bs = a.blocksize
    allowed = {0 if bs > 1024 else 1, int(debugfs(host, "bmap <8> 0").split()[0])}
    with open(host, "rb") as f:
        ref = f.read()
    with open(box, "rb") as f:
        got = f.read()
    bad = [b for b in range(len(ref) // bs) if ref[b * bs:(b + 1) * bs] != got[b * bs:(b + 1) * bs] and b not in allowed]
    if bad:
        fail("after a cut at write %d the box's replay differs from %s's in blocks %s" % (n, tool, bad[:20]),
             cut_out + out)
    return tool


def check_after(a, disk, src, n, cut_out, data):
    pending = needs_recovery(disk)
    struck = re.search(r"power cut during disk write \d+ \(sector (\d+)\)", cut_out)
    compared = ""
    if pending and not (struck and int(struck.group(1)) in SUPER_SECTORS):
        compared = replay_as_e2fsck(a, disk, n, cut_out)
    status, _, out = boot(a.sim, a.image, disk, mount() + CHECK)
    torn = False
    if struck and int(struck.group(1)) in SUPER_SECTORS and said(out, "cut-check: done") is False:
        # The superblock's two sectors were caught between old and new: the
        # mount must refuse it cleanly, and e2fsck repairs it from a backup.
        if status != 0 or "invalid superblock checksum" not in out or re.search(FAULTS, out):
            fail("after a cut in the superblock at write %d the mount did not refuse it cleanly" % n, cut_out + out)
        e2fsck(disk, "-fy")
        torn = True
    elif status != 0 or not said(out, "cut-check: done") or re.search(FAULTS, out):
        fail("after a cut at write %d the volume did not mount and unmount cleanly (status %d)" % (n, status),
             cut_out + out)
    # A volume left with its journal to replay says so once it has; one
    # left clean replays nothing.
    if not torn and (re.search(r"EXT4-fs \(sda\): recovery complete$", out, re.M) is not None) != pending:
        fail("after a cut at write %d the journal was %sleft to replay, and the mount %s \"recovery complete\"" %
             (n, "" if pending else "not ", "did not say" if pending else "said"), cut_out + out)
    fsck = e2fsck(disk, "-fn")
    if fsck.returncode != 0:
        fail("after a cut at write %d e2fsck -fn finds the volume unclean:\n%s" % (n, fsck.stdout), cut_out + out)
    names = set(debugfs(disk, "ls -l /cut").decode(errors="replace").split())
    synced = re.findall(r"^cut-synced (\S+) (\d+)$", cut_out, re.M)
    files = {name: int(kib) for name, kib in synced if name != "log"}
    last = max((int(name[1:]) for name in files), default=0)
    for name in names:
        if not re.fullmatch(r"f\d+|log", name):
            continue
        body = debugfs(disk, "cat /cut/" + name)
        if name in files and int(name[1:]) > last - 3 and len(body) != files[name] * 1024:
            fail("after a cut at write %d: /cut/%s was synced with %d KiB but holds %d bytes" %
                 (n, name, files[name], len(body)), cut_out + out)
        want = (max((int(k) for nm, k in synced if nm == "log"), default=0) if name == "log" else
                files.get(name, 0)) * 1024
        # data=writeback may leave stale bytes in what was never synced.
        exact = len(body) if data != "writeback" else min(want, len(body))
        if body[:exact] != src[:exact]:
            fail("after a cut at write %d: /cut/%s (%d bytes) is not a start of /src" % (n, name, len(body)),
                 cut_out + out)
        if name == "log":
            if len(body) < want:
                fail("after a cut at write %d: the log holds %d bytes, %d were synced" % (n, len(body), want),
                     cut_out + out)
    for name, kib in files.items():
        if int(name[1:]) > last - 3 and name not in names:
            fail("after a cut at write %d: /cut/%s was synced but is gone" % (n, name), cut_out + out)
    return "torn" if torn else compared


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--blocksize", type=int, default=1024)
    ap.add_argument("--sample", type=int, default=0, help="cut at N writes spread evenly (0: every one)")
    ap.add_argument("--ops", help="cut at these writes of the workload (comma-separated)")
    ap.add_argument("--data", help="the data mode of the workload's mounts")
    ap.add_argument("--journal-cuts", type=int, default=0, help="cuts of a data=journal run besides")
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as work:
        pristine = os.path.join(work, "pristine.img")
        disk = os.path.join(work, "disk.img")
        src = make_volume(pristine, a.blocksize, work)
        # Writes of a boot that mounts and unmounts only, then of the whole workload.
        subprocess.run(["cp", pristine, disk], check=True)
        status, base, out = boot(a.sim, a.image, disk, mount(a.data) + CHECK)
        if status != 0 or base < 0 or not said(out, "cut-check: done"):
            fail("the mount-only boot failed (status %d)" % status, out)
        subprocess.run(["cp", pristine, disk], check=True)
        status, total, out = boot(a.sim, a.image, disk, mount(a.data) + WORK)
        if status != 0 or not said(out, "cut-done") or re.search(FAULTS, out):
            fail("the uncut workload failed (status %d)" % status, out)
        check_after(a, disk, src, 0, out, a.data)
        work_ops = total - base
        if work_ops <= 0:
            fail("the workload wrote nothing (%d writes, %d for a mount)" % (total, base), out)
        if a.ops:
            cuts = [base + int(k) for k in a.ops.split(",")]
        elif a.sample:
            cuts = sorted({base + 1 + (work_ops - 1) * k // max(1, a.sample - 1) for k in range(a.sample)})
        else:
            cuts = list(range(base + 1, total + 1))
        runs = [(n, a.data) for n in cuts]
        if a.journal_cuts:
            runs += [(base + 1 + (work_ops - 1) * (2 * k + 1) // (2 * a.journal_cuts), "journal")
                     for k in range(a.journal_cuts)]
        outcomes = []
        for n, data in runs:
            subprocess.run(["cp", pristine, disk], check=True)
            status, _, cut_out = boot(a.sim, a.image, disk, mount(data) + WORK, ["--power-cut", "ops=%d,seed=%d" % (n, n)])
            if status != 4:
                fail("a cut at write %d did not end the run with the power-cut status (status %d)" % (n, status),
                     cut_out)
            if re.search(FAULTS, cut_out):
                fail("a fault before the cut at write %d" % n, cut_out)
            outcomes.append(check_after(a, disk, src, n, cut_out, data))
        print("disk-power-cut: %d cuts among %d writes of the workload (%d KiB blocks%s), %d replayed as e2fsck "
              "replays (%d with orphans left, as debugfs replays), %d with orphans cleaned at the read-only mount, "
              "%d torn superblocks repaired, all clean" %
              (len(runs), work_ops, a.blocksize // 1024, ", data=%s" % a.data if a.data else "",
               outcomes.count("e2fsck") + outcomes.count("debugfs"), outcomes.count("debugfs"),
               outcomes.count("cleaned"), outcomes.count("torn")))


if __name__ == "__main__":
    main()
