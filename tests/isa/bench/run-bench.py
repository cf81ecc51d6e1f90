#!/usr/bin/env python3
"""Throughput of the simulator next to qemu-mipsel-static on the same
CPU-bound program (tests/isa/bench/bench.c): runs each in turn, takes the
median wall time of whole runs (start-up included), and prints the
instructions executed per second of each and their ratio.

The instruction count comes from the bare-metal run itself: the program
prints how far CP0 Count advanced over its main loop, and Count runs at
half the simulator's instruction rate. Both runs execute the same compiled
loop, so the same count stands for qemu's run.

usage: run-bench.py [--runs N] [--sim ulvek-box] [--qemu qemu-mipsel-static] BUILD_DIR
       (BUILD_DIR: the mips tree holding tests/isa/bench.box and bench.user)
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import time


def timed(cmd):
    t0 = time.perf_counter()
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE)
    dt = time.perf_counter() - t0
    if p.returncode != 0:
        sys.exit(f"{' '.join(cmd)} failed with status {p.returncode}:\n"
                 + p.stderr.decode(errors="replace"))
    return dt, p.stdout.decode(errors="replace")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    top = os.path.normpath(os.path.join(here, "..", "..", ".."))
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--sim", default=os.path.join(top, "build", "host", "ulvek-box"))
    ap.add_argument("--qemu", default="qemu-mipsel-static")
    ap.add_argument("build_dir", nargs="?", default=os.path.join(top, "build", "mips"))
    a = ap.parse_args()
    box = os.path.join(a.build_dir, "tests", "isa", "bench.box")
    user = os.path.join(a.build_dir, "tests", "isa", "bench.user")
    sim_cmd = [a.sim, "--timeout", "0", "--wall-timeout", "600", box]
    qemu_cmd = [a.qemu, "-cpu", "4KEcR1", user]

    sim_t, qemu_t, count = [], [], None
    for _ in range(a.runs):
        dt, out = timed(sim_cmd)
        sim_t.append(dt)
        m = re.search(r"^count (\d+)$", out, re.M)
        if not m:
            sys.exit("the bare-metal run did not report its Count")
        count = int(m.group(1))
        dt, qout = timed(qemu_cmd)
        qemu_t.append(dt)
        if qout.splitlines()[0] != out.splitlines()[0]:
            sys.exit("the two runs computed different results")

    insns = 2 * count
    s, q = statistics.median(sim_t), statistics.median(qemu_t)
    print(f"instructions in the main loop: {insns}")
    print(f"simulator: median {s:.3f} s over {a.runs} runs "
          f"(min {min(sim_t):.3f}, max {max(sim_t):.3f}): {insns / s / 1e6:.0f} MIPS")
    print(f"qemu:      median {q:.3f} s over {a.runs} runs "
          f"(min {min(qemu_t):.3f}, max {max(qemu_t):.3f}): {insns / q / 1e6:.0f} MIPS")
    print(f"ratio qemu/simulator: {s / q:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
