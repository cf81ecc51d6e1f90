#!/usr/bin/env python3
"""What the box's NAND operations cost: guest instructions and virtual time
per 2 KiB page read, per page program and per block erase, and the first
boot's bad-block table scan of the blank default chip.

Each operation is a named in-image suite (drivers/mtd/nand/tests/
bench_nand.cpp) run after the same set-up; the set-up alone is run too, and
the difference of the simulator's totals (--stats) divided by the number of
operations is the figure. The scan time is the virtual time between the
chip's identification and its partitions' creation in the first boot's log.

usage: nand-bench.py [--sim ulvek-box] [BUILD_DIR]   (the mips tree)
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

STATS = re.compile(r"^ulvek-box: (\d+) instructions .*?, ([0-9.]+) s virtual", re.M)
STAMP = re.compile(r"^\[\s*([0-9.]+)\] (.*)$", re.M)
OPS = 128
RAW_SIZE = 131072 * (2048 + 64)  # the default chip with its spare areas


def run(sim, image, suite, nand=None):
    cmd = [sim, "--stats", "--timeout", "120", "--uart0", "none", "--append",
           f"ktest=drivers-mtd-nand.{suite} printk.time=1", image]
    if nand:
        cmd[1:1] = ["--nand", nand + ",snapshot"]
    log = f"/tmp/nand-bench-{os.getpid()}-{suite}.log"
    cmd[cmd.index("none")] = log
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    m = STATS.search(p.stderr)
    with open(log, errors="replace") as f:
        text = f.read()
    os.unlink(log)
    if not m or p.returncode != 0:
        sys.exit(f"{suite}: status {p.returncode}\n{p.stderr[-1500:]}\n{text[-1500:]}")
    return int(m.group(1)), float(m.group(2)), text


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sim", default=None)
    ap.add_argument("build", nargs="?", default="build/mips")
    a = ap.parse_args()
    sim = a.sim or os.path.join(os.path.dirname(a.build.rstrip("/")), "host", "ulvek-box")
    image = os.path.join(a.build, "ulvek-test.elf")
    base_i, base_t, text = run(sim, image, "bench_nand_setup")
    stamps = {}
    for t, msg in STAMP.findall(text):
        for key in ("nand: device found", "Scanning device for bad blocks", "Creating 3 MTD partitions"):
            if msg.startswith(key) and key not in stamps:
                stamps[key] = float(t)
    if len(stamps) == 3:
        print(f"first-boot table scan and write: {1000 * (stamps['Creating 3 MTD partitions'] - stamps['nand: device found']):.1f} ms virtual"
              f" (factory-marker scan from {stamps['Scanning device for bad blocks']:.6f} s)")
    # The operations run on a chip whose tables are written and whose
    # "rootfs" UBI has finished formatting: on a blank chip UBI's start-up
    # formatting runs beside the suites, as much of it as fits before the
    # power-off, and its cost would not be the same in any two runs.
    with tempfile.TemporaryDirectory(prefix="nand-bench.") as tmp:
        chip = os.path.join(tmp, "chip.img")
        with open(chip, "wb") as f:
            f.write(b"\xff" * RAW_SIZE)
        p = subprocess.run([sim, "--timeout", "120", "--nand", chip, "--append",
                            'rdinit=/bin/busybox -- sh -c "sleep 30; poweroff -f"',
                            os.path.join(a.build, "ulvek-ramroot.elf")],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if p.returncode != 0:
            sys.exit(f"formatting boot: status {p.returncode}\n{p.stderr[-1500:]}")
        base_i, base_t, _ = run(sim, image, "bench_nand_setup", chip)
        for op, unit in (("read", "2 KiB page read"), ("program", "2 KiB page program"),
                         ("erase", "128 KiB block erase")):
            i, t, _ = run(sim, image, f"bench_nand_{op}", chip)
            print(f"{unit}: {(i - base_i) / OPS:.0f} guest instructions, {1e6 * (t - base_t) / OPS:.1f} us virtual")


if __name__ == "__main__":
    main()
