#!/usr/bin/env python3
"""Power cuts on the NOR chip (the simulator's AMD top-boot model) with
--power-cut: the test image's power_cut_workload suite erases four 64 KiB
blocks from 1 MiB and programs 4 KiB of a new pattern into each, over a chip
file that holds the old pattern there and marks everywhere else. A cut at
one of the workload's operations must leave every block before it new,
every block after it old, the block it struck anything (to be erased
again), and nothing outside those four blocks changed; a second boot on the
same file runs the workload whole and leaves all four blocks new.

usage: nor-power-cut.py --sim ulvek-box --image ulvek-test.elf [--sample N]
The workload's operations are counted first (ulvek-box --stats, against a
boot that makes none), so the cuts aim at its own operations."""
import argparse
import os
import re
import subprocess
import sys
import tempfile

CHIP = 4 << 20
BASE, BLOCK, DATA = 1 << 20, 64 << 10, 4096


def pattern(block, gen):
    return bytes((i * 7 + block * 13 + gen * 101) & 0xFF for i in range(DATA))


def old_image():
    # Marks everywhere: a 256-byte period, repeated (a byte at a time took 0.4 s).
    img = bytearray(bytes((i * 11 + 5) & 0xFF for i in range(256)) * (CHIP // 256))
    for b in range(4):
        at = BASE + b * BLOCK
        img[at:at + BLOCK] = b"\xff" * BLOCK
        img[at:at + DATA] = pattern(b, 0)
    return bytes(img)


def new_block(b):
    return pattern(b, 1) + b"\xff" * (BLOCK - DATA)


def boot(sim, image, nor, suite, extra=()):
    cmd = [sim, "--timeout", "60", "--cpu-timeout", "300", "--wall-timeout", "2400", "--stats", "--nor-chip", "amd-top", "--nor", nor,
           *extra, "--append", "ktest=drivers-mtd-chips." + suite, image]
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    m = re.search(r"(\d+) flash and disk programs and erases", p.stderr)
    return p.returncode, int(m.group(1)) if m else -1, p.stdout + p.stderr


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--sample", type=int, default=0, help="cut at N operations spread evenly (0: every one)")
    a = ap.parse_args()
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        nor = os.path.join(tmp, "nor.img")
        old = old_image()
        with open(nor, "wb") as f:
            f.write(old)
        st, idle, out = boot(a.sim, a.image, nor + ",snapshot", "power_cut_idle")
        st2, total, out2 = boot(a.sim, a.image, nor + ",snapshot", "power_cut_workload")
        if st or st2 or idle < 0 or total <= idle:
            print("counting runs failed:", st, st2, idle, total)
            print(out[-2000:], out2[-2000:])
            return 1
        ops = total - idle
        cuts = list(range(1, ops + 1))
        if a.sample:
            cuts = sorted({1 + (ops - 1) * i // max(1, a.sample - 1) for i in range(a.sample)})
        print(f"nor-power-cut: the workload makes {ops} operations; cutting at {len(cuts)} of them")
        for k in cuts:
            with open(nor, "wb") as f:
                f.write(old)
            st, _, out = boot(a.sim, a.image, nor, "power_cut_workload", ["--power-cut", f"ops={idle + k}"])
            with open(nor, "rb") as f:
                got = f.read()
            problems = []
            if st != 4 or "power cut during NOR" not in out:
                problems.append(f"status {st}, not a NOR power cut")
            if got[:BASE] != old[:BASE] or got[BASE + 4 * BLOCK:] != old[BASE + 4 * BLOCK:]:
                problems.append("bytes outside the workload's blocks changed")
            torn = 0
            for b in range(4):
                blk = got[BASE + b * BLOCK:BASE + (b + 1) * BLOCK]
                if blk == new_block(b):
                    if torn:
                        problems.append(f"block {b} new after a torn or old block")
                elif blk == old[BASE + b * BLOCK:BASE + (b + 1) * BLOCK]:
                    torn = max(torn, 1)
                else:
                    if torn == 2:
                        problems.append(f"block {b} is the second torn block")
                    torn = 2
            # A second boot erases and programs again: everything new.
            st2, _, out2 = boot(a.sim, a.image, nor, "power_cut_workload")
            with open(nor, "rb") as f:
                again = f.read()
            if st2 != 0 or any(again[BASE + b * BLOCK:BASE + (b + 1) * BLOCK] != new_block(b) for b in range(4)):
                problems.append(f"the boot after the cut did not restore the blocks (status {st2})")
            if again[:BASE] != old[:BASE] or again[BASE + 4 * BLOCK:] != old[BASE + 4 * BLOCK:]:
                problems.append("the boot after the cut changed other bytes")
            if problems:
                failures += 1
                print(f"nor-power-cut: cut at operation {k}: " + "; ".join(problems))
                print(out[-1500:])
            else:
                print(f"nor-power-cut: cut at operation {k}: ok")
    print(f"nor-power-cut: {len(cuts) - failures} ok, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
