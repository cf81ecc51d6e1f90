#!/usr/bin/env python3
"""Boots on a damaged copy of a flash image.

usage: flash-damaged.py --flash FILE --at OFFSET[,OFFSET...] [--seed S] -- COMMAND...

Copies FILE to a temporary file, writes 512 random bytes (from the seed) at
each offset, and runs COMMAND with "@FLASH@" replaced by the copy's path;
its status is this script's. The copy is removed afterwards.
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--flash", required=True)
    ap.add_argument("--at", required=True)
    ap.add_argument("--seed", type=int, default=13)
    ap.add_argument("command", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    cmd = a.command[1:] if a.command and a.command[0] == "--" else a.command
    r = random.Random(a.seed)
    with tempfile.TemporaryDirectory(prefix="ulvek-flash-") as tmp:
        copy = os.path.join(tmp, "flash.img")
        shutil.copyfile(a.flash, copy)
        with open(copy, "r+b") as f:
            for off in a.at.split(","):
                f.seek(int(off, 0))
                f.write(bytes(r.randrange(256) for _ in range(512)))
        return subprocess.call([x.replace("@FLASH@", copy) for x in cmd])


if __name__ == "__main__":
    sys.exit(main())
