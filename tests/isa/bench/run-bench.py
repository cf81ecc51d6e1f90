#!/usr/bin/env python3
"""Throughput of the simulator next to qemu-mipsel-static on the same
programs: a CPU-bound one (tests/isa/bench/bench.c) and a memory-bound one
(membench.c). Runs each in turn, takes the median wall time of whole runs
(start-up included), and prints the instructions executed per second of
each, their ratio, and the simulator's rate under --cache-check.

The instruction count is the simulator's own (--stats: every instruction of
the whole run, start-up and set-up included); qemu runs the same compiled
program, so the same count stands for its run. Times are user CPU seconds
of the whole process, which a machine shared with other work disturbs less
than wall time.

usage: run-bench.py [--runs N] [--sim ulvek-box] [--qemu qemu-mipsel-static] [BUILD_DIR]
       (BUILD_DIR: the mips tree holding tests/isa/NAME.box and NAME.user)
"""
import argparse
import os
import re
import statistics
import subprocess
import sys


def timed(cmd):
    before = os.times()
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE)
    after = os.times()
    if p.returncode != 0:
        sys.exit(f"{' '.join(cmd)} failed with status {p.returncode}:\n"
                 + p.stderr.decode(errors="replace"))
    return (after.children_user - before.children_user,
            p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace"))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    top = os.path.normpath(os.path.join(here, "..", "..", ".."))
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--sim", default=os.path.join(top, "build", "host", "ulvek-box"))
    ap.add_argument("--qemu", default="qemu-mipsel-static")
    ap.add_argument("--programs", default="bench,membench")
    ap.add_argument("build_dir", nargs="?", default=os.path.join(top, "build", "mips"))
    a = ap.parse_args()

    for name in a.programs.split(","):
        box = os.path.join(a.build_dir, "tests", "isa", name + ".box")
        user = os.path.join(a.build_dir, "tests", "isa", name + ".user")
        sim_cmd = [a.sim, "--stats", "--timeout", "0", "--wall-timeout", "600", box]
        runs = {"simulator": sim_cmd, "simulator --cache-check": sim_cmd[:1] + ["--cache-check"] + sim_cmd[1:],
                "qemu": [a.qemu, "-cpu", "4KEcR1", user]}
        times = {k: [] for k in runs}
        count, first = None, None
        for _ in range(a.runs):
            for label, cmd in runs.items():
                dt, out, err = timed(cmd)
                times[label].append(dt)
                if first is None:
                    first = out.splitlines()[0]
                elif out.splitlines()[0] != first:
                    sys.exit(f"{name}: the runs computed different results")
                m = re.search(r"^ulvek-box: (\d+) instructions", err, re.M)
                if label == "simulator":
                    if not m:
                        sys.exit("the simulator did not report its instructions")
                    count = int(m.group(1))
        insns = count
        med = {k: statistics.median(v) for k, v in times.items()}
        print(f"{name}: {insns} instructions, user CPU time, median of {a.runs} runs")
        for label, v in times.items():
            print(f"  {label:24} {med[label]:7.3f} s (min {min(v):.3f}, max {max(v):.3f}): "
                  f"{insns / med[label] / 1e6:5.0f} M/s")
        print(f"  ratio simulator/qemu time: {med['simulator'] / med['qemu']:.1f}; "
              f"--cache-check costs {med['simulator --cache-check'] / med['simulator']:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
