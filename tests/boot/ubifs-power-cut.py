#!/usr/bin/env python3
"""Power cuts under the UBIFS root, with the simulator's --power-cut, on a copy
of the build's flash image: the product image boots from its UBIFS root and
copies /bin/busybox into files with fsync, removing older ones and syncing
(which commits) between them, until the power fails during one program or
erase. The next boot must mount the root (recovering it), every file that
was reported synced and not yet being removed must be whole, any other file
must be a start of busybox (never other bytes), and the host's checker must
find UBI's headers sound.

usage: ubifs-power-cut.py --sim ulvek-box --image ulvek.elf --flash flash.img
                          --checker ubi-check.py [--sample N] [--ops N,...]
The operations the workload makes are counted first (ulvek-box --stats), so
the cuts aim at its own operations whatever start-up writes."""
import argparse
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tempfile

# The boots themselves are the NAND power-cut script's.
_spec = importlib.util.spec_from_file_location("nand_power_cut", os.path.join(os.path.dirname(__file__),
                                                                               "nand-power-cut.py"))
nand_power_cut = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(nand_power_cut)

FILES = 4

WRITE = ("mkdir -p /cut && sync; i=0; while [ $i -lt %d ]; do i=$((i+1));"
         " dd if=/bin/busybox of=/cut/f$i bs=4096 conv=fsync 2>/dev/null && echo cut-synced $i;"
         " rm -f /cut/f$((i-2)); sync; done" % FILES)
CHECK = ("for f in /cut/f*; do [ -e $f ] || continue;"
         " if cmp -s $f /bin/busybox; then echo cut-file: $f whole;"
         " elif cmp $f /bin/busybox 2>&1 | grep -q EOF; then echo cut-file: $f prefix;"
         " else echo cut-file: $f WRONG; fi; done; echo cut-check: done")
FAULTS = r"Kernel panic|Unable to handle|Oops|BUG:|VFS: Cannot open root"


def fail(msg, out=""):
    sys.stdout.write(out[-6000:])
    print("ubifs-power-cut: FAILED: " + msg)
    sys.exit(1)


def check_after(box, work, n, checker, cut_out):
    status, out, _ = box.boot(work, CHECK)
    if status != 0 or "cut-check: done" not in out or re.search(FAULTS, out):
        fail("after a cut at operation %d the box did not come up (status %d)" % (n, status), cut_out + out)
    files = dict(re.findall(r"^cut-file: /cut/f(\d+) (\w+)$", out, re.M))
    synced = [int(k) for k in re.findall(r"^cut-synced (\d+)$", cut_out, re.M)]
    last = max(synced, default=0)
    # The last two files reported synced were not yet being removed.
    for k in range(max(1, last - 1), last + 1):
        if files.get(str(k)) != "whole":
            fail("after a cut at operation %d: /cut/f%d was synced but is %s" % (n, k, files.get(str(k), "absent")),
                 cut_out + out)
    if "WRONG" in files.values():
        fail("after a cut at operation %d a file holds other bytes" % n, out)
    chk = subprocess.run([sys.executable, checker, "--quiet", "--offset", str(nand_power_cut.ROOTFS_OFFSET),
                          "--size", str(nand_power_cut.ROOTFS_UBI_SIZE), work], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if chk.returncode != 0:
        fail("after a cut at operation %d the checker found:\n%s" % (n, chk.stdout.decode()), out)
    return "recovery needed" in out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--flash", required=True)
    ap.add_argument("--checker", required=True)
    ap.add_argument("--sample", type=int, default=0, help="cut at this many operations (0: every one)")
    ap.add_argument("--ops", help="cut at these operations only (comma-separated), to replay a failure")
    a = ap.parse_args()
    box = nand_power_cut.Box(a, [], init="init")
    with tempfile.TemporaryDirectory(prefix="ubifs-power-cut.") as tmp:
        base = os.path.join(tmp, "base.img")
        shutil.copyfile(a.flash, base)
        # The first boot resizes the volume and mounts the root once.
        status, out, _ = box.boot(base, "true")
        if status != 0:
            fail("first boot ended with status %d" % status, out)
        work = os.path.join(tmp, "work.img")
        idle, busy, out2 = nand_power_cut.count_operations(box, base, work, WRITE)
        if len(re.findall(r"^cut-synced \d+$", out2, re.M)) != FILES:
            fail("the workload did not finish without a cut", out2)
        ops = nand_power_cut.cut_points(idle, busy, a.sample, a.ops)
        recovered = 0
        for n in ops:
            shutil.copyfile(base, work)
            status, out, _ = box.boot(work, WRITE, ["--power-cut", "ops=%d,seed=%d" % (n, n)])
            if status != 4:
                fail("cut at operation %d: status %d, not the power cut's 4" % (n, status), out)
            recovered += check_after(box, work, n, a.checker, out)
        print("ubifs-power-cut: %d cuts of operations %d-%d, %d recovered" % (len(ops), idle + 1, busy, recovered))


if __name__ == "__main__":
    main()
