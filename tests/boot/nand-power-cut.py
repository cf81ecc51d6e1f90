#!/usr/bin/env python3
"""Power cuts on the box's NAND, with the simulator's --power-cut, on a raw
chip image (data and spare areas, so that what a cut leaves in the ECC bytes
survives to the next boot).

  page: one 2 KiB page of "kernel" (mtd1) is written with a cut at each of
        its programs in turn; the next boot must read the page as
        uncorrectable (EBADMSG) or as erased, never as other data.
  ubi:  a UBI volume is made and filled with ubimkvol and ubiupdatevol on
        "rootfs" with a cut at one operation of the sequence (every one,
        or --sample N spread evenly); the next boot must attach, the volume
        must be absent, empty, marked as interrupted (and refuse reads) or
        whole, and the host's checker must find every header sound.

usage: nand-power-cut.py --sim ulvek-box --image ulvek-ramroot.elf --checker ubi-check.py
                         {page|ubi} [--sample N] [SIM-ARGS...]
The operations the sequence makes are counted first (ulvek-box --stats), so
the cuts aim at its own operations whatever start-up writes."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import console_lines  # noqa: E402

RAW_SIZE = 131072 * (2048 + 64)  # the simulated chip: 2048 blocks of 64 pages
ROOTFS_OFFSET = 0xE00000
ROOTFS_UBI_SIZE = 0xF200000 - 4 * 0x20000  # the last four blocks keep the bad-block tables

PAGE_WANT = "dd if=/dev/zero bs=2048 count=1 2>/dev/null | tr '\\000' U >/tmp/want"
PAGE_WRITE = PAGE_WANT + " && dd if=/tmp/want of=/dev/mtd1 bs=2048 seek=128 2>/dev/null"
PAGE_READ = (PAGE_WANT + "; dd if=/dev/mtd1 of=/tmp/got bs=2048 skip=128 count=1 2>/tmp/err;"
             " if cmp -s /tmp/got /tmp/want; then echo cut-page: whole;"
             " elif grep -q 'Bad message' /tmp/err; then echo cut-page: uncorrectable;"
             " elif [ -s /tmp/got ] && [ $(tr -d '\\377' </tmp/got | wc -c) = 0 ]; then echo cut-page: erased;"
             " else echo cut-page: WRONG; cat /tmp/err; fi")
UBI_WANT = "dd if=/dev/zero bs=1024 count=300 2>/dev/null | tr '\\000' V >/tmp/want"
UBI_WRITE = (UBI_WANT + " && ubimkvol /dev/ubi0 -N cut -s 1MiB >/dev/null"
             " && ubiupdatevol /dev/ubi0_0 /tmp/want")
# The volume after the cut: not made yet; made and never written (all
# 0xff); its update interrupted (the update marker stands, reads refused);
# or whole. Anything else read back is wrong.
UBI_READ = (UBI_WANT + "; v=/sys/class/ubi/ubi0_0; if [ ! -e $v ]; then echo cut-ubi: absent;"
            " elif [ $(cat $v/corrupted) = 1 ] || [ $(cat $v/upd_marker) = 1 ]; then"
            " dd if=/dev/ubi0_0 of=/dev/null bs=1024 count=1 2>/dev/null && echo cut-ubi: WRONG readable"
            " || echo cut-ubi: interrupted;"
            " elif ! dd if=/dev/ubi0_0 of=/tmp/got bs=1024 count=300 2>/dev/null; then echo cut-ubi: WRONG unreadable;"
            " elif cmp -s /tmp/got /tmp/want; then echo cut-ubi: whole;"
            " elif [ $(tr -d '\\377' </tmp/got | wc -c) = 0 ]; then echo cut-ubi: fresh;"
            " else echo cut-ubi: WRONG mixed; fi")
# Every boot first lets UBI's start-up work (erasures, the fastmap) finish,
# so that the operations before the sequence are the same in every run.
PRELUDE = ("mount -t proc proc /proc; mount -t sysfs sysfs /sys; mount -t devtmpfs devtmpfs /dev;"
           " mount -t tmpfs tmpfs /tmp; export PATH=/usr/sbin:/usr/bin:/sbin:/bin; sleep 2; ")


class Box:
    """Boots a.image on a flash file with a shell script as its first program
    (rdinit=, or init= for an image whose root is on the flash)."""

    def __init__(self, a, extra, init="rdinit"):
        self.a = a
        self.extra = extra
        self.init = init

    def boot(self, image, script, more=()):
        cmd = [self.a.sim, "--timeout", "120", "--cpu-timeout", "600", "--wall-timeout", "2400", "--stats",
               *self.extra, *more, "--nand", image, "--append", console_lines.KERNEL_MARKS, "--append",
               '%s=/bin/busybox -- sh -c "%s; poweroff -f"' % (self.init, (PRELUDE + script).replace('"', '\\"')),
               self.a.image]
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        # A kernel message printed inside one of the script's lines is taken out.
        out = "\n".join(console_lines.lines(p.stdout.decode("latin-1")))
        m = re.search(r"ulvek-box: (\d+) flash and disk programs and erases", out)
        return p.returncode, out, int(m.group(1)) if m else None


def fail(msg, out=""):
    sys.stdout.write(out[-4000:])
    print("nand-power-cut: FAILED: " + msg)
    sys.exit(1)


def count_operations(box, base, work, script):
    """The flash operations of a boot from `base` without and with `script`,
    and the output of the one with it; the cuts aim between the two counts."""
    shutil.copyfile(base, work)
    status, out, idle = box.boot(work, "true")
    shutil.copyfile(base, work)
    status2, out2, busy = box.boot(work, script)
    if status or status2 or idle is None or busy is None or busy <= idle:
        fail("counting boots: status %d/%d, operations %s/%s" % (status, status2, idle, busy), out2)
    return idle, busy, out2


def cut_points(idle, busy, sample, ops):
    """The operations to cut at: those named (to replay a failure), else the
    script's own, all of them or `sample` spread evenly over them."""
    if ops:
        return [int(n) for n in ops.split(",")]
    points = list(range(idle + 1, busy + 1))
    if sample and sample < len(points):
        points = [points[i * len(points) // sample] for i in range(sample)]
    return points


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--checker", required=True)
    ap.add_argument("what", choices=["page", "ubi"])
    ap.add_argument("--sample", type=int, default=0, help="cut at this many operations (0: every one)")
    ap.add_argument("--ops", help="cut at these operations only (comma-separated), to replay a failure")
    a, extra = ap.parse_known_args()
    box = Box(a, extra)
    write, read = (PAGE_WRITE, PAGE_READ) if a.what == "page" else (UBI_WRITE, UBI_READ)

    with tempfile.TemporaryDirectory(prefix="nand-power-cut.") as tmp:
        base = os.path.join(tmp, "base.img")
        with open(base, "wb") as f:
            # A block at a time: one buffer of the whole chip cost seconds.
            erased = b"\xff" * (2048 + 64) * 64
            for _ in range(RAW_SIZE // len(erased)):
                f.write(erased)
        # The first boot writes the bad-block tables and formats UBI (its
        # background thread erases every block and writes its header).
        status, out, _ = box.boot(base, "sleep 30")
        if status != 0:
            fail("first boot ended with status %d" % status, out)
        work = os.path.join(tmp, "work.img")
        idle, busy, out2 = count_operations(box, base, work, write)
        if a.what == "page" and busy - idle != 4:
            fail("a 2 KiB page took %d programs, not one per 512-byte sector" % (busy - idle), out2)
        ops = cut_points(idle, busy, a.sample, a.ops)
        outcomes = {}
        for n in ops:
            shutil.copyfile(base, work)
            status, out, _ = box.boot(work, write, ["--power-cut", "ops=%d,seed=%d" % (n, n)])
            if status != 4:
                fail("cut at operation %d: status %d, not the power cut's 4" % (n, status), out)
            status, out, _ = box.boot(work, read)
            m = re.search(r"^cut-(?:page|ubi): (\w+)$", out, re.M)
            if status != 0 or not m or m.group(1) == "WRONG":
                fail("after a cut at operation %d (status %d)" % (n, status), out)
            if re.search(r"Kernel panic|Unable to handle|ubi0 error: ubi_attach", out):
                fail("after a cut at operation %d the boot failed" % n, out)
            if a.what == "ubi":
                chk = subprocess.run([sys.executable, a.checker, "--oob", "64", "--quiet",
                                      "--offset", str(ROOTFS_OFFSET), "--size", str(ROOTFS_UBI_SIZE), work],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                if chk.returncode != 0:
                    fail("after a cut at operation %d the checker found:\n%s" % (n, chk.stdout.decode()), out)
            outcomes[m.group(1)] = outcomes.get(m.group(1), 0) + 1
        summary = ", ".join("%d %s" % (v, k) for k, v in sorted(outcomes.items()))
        print("nand-power-cut: %s: %d cuts of operations %d-%d: %s" % (a.what, len(ops), idle + 1, busy, summary))


if __name__ == "__main__":
    main()
