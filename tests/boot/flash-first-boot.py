#!/usr/bin/env python3
"""Makes the flash image as the box leaves it after its first boot, for the
boots that only use the flash as their root.

The image the build makes holds the UBI image alone: at the first attach
UBI gives the volume the whole partition and erases every other block of it
in the background, writing its erase-counter header (some 9,000 flash
operations, about a second of host time in every boot of a fresh image).
This boots the box once on a copy until that work is done, then checks
that a second boot on the result finds the flash formatted.

usage: flash-first-boot.py --sim ulvek-box --image ulvek.elf --flash flash.img --out FILE
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

# The background erasing of a fresh image ends within some 8 virtual
# seconds; the second boot may still write (the bad-block table, the file
# system's own records), but far fewer.
SETTLE = 12
LEFT_AT_MOST = 1000


def boot(a, flash, script):
    cmd = [a.sim, "--stats", "--timeout", "60", "--nand", flash,
           "--append", 'init=/bin/busybox -- sh -c "%s"' % script, a.image]
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace")
    m = re.search(r"(\d+) flash and disk programs and erases", p.stderr)
    if p.returncode != 0 or not m or "UBIFS: mounted UBI device 0" not in p.stdout:
        sys.exit("flash-first-boot: the box's boot failed (status %d)\n%s\n%s" %
                 (p.returncode, p.stdout[-3000:], p.stderr[-1000:]))
    return int(m.group(1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--flash", required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    tmp = a.out + ".tmp"
    shutil.copyfile(a.flash, tmp)
    boot(a, tmp, "sleep %d; sync; poweroff -f" % SETTLE)
    left = boot(a, tmp + ",snapshot", "poweroff -f")
    if left > LEFT_AT_MOST:
        os.unlink(tmp)
        sys.exit("flash-first-boot: a boot after the first still made %d flash operations" % left)
    os.replace(tmp, a.out)


if __name__ == "__main__":
    main()
