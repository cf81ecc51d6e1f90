#!/usr/bin/env python3
"""What the board simulator costs the host on whole kernel runs.

Idle box: the RAM-root image booted to its shell (skew_tick=1, as `make run`
boots it; "noflash", so that no blank NAND is formatted meanwhile) and left
alone; the simulator reports its instructions and host CPU time when virtual
time reaches the first limit (--stats-at) and again at the second, where the
run ends, so the difference is the idle box alone, without its boot:
host CPU seconds per virtual second, guest instructions per virtual second
and host nanoseconds per guest instruction.

Busy box: a group of the test image's in-image suites, run as its test runs
it (under the cache model) and without the cache model: host CPU seconds,
instructions and host nanoseconds per instruction.

Times are user + system CPU seconds (a machine shared with other work
disturbs them less than wall time), the median of --runs runs. On a shared
virtual machine they are often bimodal, from where the host runs the CPU
the simulator landed on (the idle box makes no system call and never
sleeps: the same binary pinned to one CPU stays fast or slow there for
minutes, and which CPUs are slow changes): --cpu N runs everything on CPU
N, so that two builds are compared on the same one. The host instructions
(valgrind's callgrind over the same runs) do not depend on the load.

usage: box-bench.py [--runs N] [--sim ulvek-box] [--sim-arg ARG]... [--idle A,B] [--group G] [--cpu N] [BUILD_DIR]
       (BUILD_DIR: the mips tree holding ulvek-ramroot.elf and ulvek-test.elf)
"""
import argparse
import os
import re
import statistics
import subprocess
import sys

STATS = re.compile(r"^ulvek-box: (\d+) instructions \(tp0 \d+, tp1 \d+; (\d+) in skipped loops\), "
                   r"([0-9.]+) s virtual.*, ([0-9.]+) s host CPU$", re.M)
AT = re.compile(r"^ulvek-box: at ([0-9.]+) s virtual: (\d+) instructions \((\d+) in skipped loops\), "
                r"([0-9.]+) s host CPU$", re.M)


def idle_run(cmd):
    """One idle run: (CPU seconds, instructions, skipped, virtual seconds) from the checkpoint to the end."""
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = p.stderr.decode("utf-8", "replace")
    m, at = STATS.search(err), AT.search(err)
    if not m or not at:
        sys.exit(f"{' '.join(cmd)}: no statistics (status {p.returncode}):\n{err[-2000:]}")
    return (float(m.group(4)) - float(at.group(4)), int(m.group(1)) - int(at.group(2)),
            int(m.group(2)) - int(at.group(3)), float(m.group(3)) - float(at.group(1)))


def run(cmd):
    """Runs the simulator once: (CPU seconds, instructions, skipped, virtual seconds, status)."""
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = p.stderr.read().decode("utf-8", "replace")
    _, status, ru = os.wait4(p.pid, 0)
    m = STATS.search(err)
    if not m:
        sys.exit(f"{' '.join(cmd)}: no statistics (status {status}):\n{err[-2000:]}")
    return (ru.ru_utime + ru.ru_stime, int(m.group(1)), int(m.group(2)), float(m.group(3)),
            os.waitstatus_to_exitcode(status))


def median_runs(cmd, runs):
    results = [run(cmd) for _ in range(runs)]
    counts = {r[1:] for r in results}
    if len(counts) != 1:
        sys.exit(f"{' '.join(cmd)}: runs differ (instructions, skipped, virtual s, status): {sorted(counts)}")
    return statistics.median(r[0] for r in results), results[0][1:], [r[0] for r in results]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    top = os.path.normpath(os.path.join(here, "..", ".."))
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--sim", default=os.path.join(top, "build", "host", "ulvek-box"))
    ap.add_argument("--idle", default="4,24", help="the virtual times the idle box is measured between (s)")
    ap.add_argument("--group", default="kernel-sched", help="the in-image suite group of the busy runs")
    ap.add_argument("--skip", default="", help="comma-separated parts to leave out: idle, busy")
    ap.add_argument("--sim-arg", action="append", default=[], help="extra simulator option (repeatable)")
    ap.add_argument("--cpu", type=int, help="run the simulator on this host CPU only")
    ap.add_argument("build_dir", nargs="?", default=os.path.join(top, "build", "mips"))
    a = ap.parse_args()
    if a.cpu is not None:
        # Inherited by every simulator run.
        os.sched_setaffinity(0, {a.cpu})
    skip = set(filter(None, a.skip.split(",")))
    base = [a.sim, "--stats", "--wall-timeout", "3000"] + a.sim_arg

    if "idle" not in skip:
        lo, hi = (float(x) for x in a.idle.split(","))
        image = os.path.join(a.build_dir, "ulvek-ramroot.elf")
        cmd = base + ["--timeout", str(hi), "--stats-at", str(lo), "--append", "skew_tick=1 noflash", image]
        results = [idle_run(cmd) for _ in range(a.runs)]
        if len({r[1:] for r in results}) != 1:
            sys.exit(f"{' '.join(cmd)}: runs differ (instructions, skipped, virtual s): "
                     f"{sorted({r[1:] for r in results})}")
        cpus = [r[0] for r in results]
        cpu, (n, s_, dv) = statistics.median(cpus), results[0][1:]
        dn = n - s_
        print(f"idle box ({lo:g} to {hi:g} virtual s, median of {a.runs}): "
              f"{cpu / dv:.4f} host s per virtual s (min {min(cpus) / dv:.4f}, max {max(cpus) / dv:.4f}), "
              f"{n / dv / 1e6:.2f} M instructions per virtual s "
              f"({s_ / dv / 1e6:.2f} M in skipped loops), "
              f"{cpu / dn * 1e9 if dn else 0:.1f} ns per interpreted instruction")

    if "busy" not in skip:
        image = os.path.join(a.build_dir, "ulvek-test.elf")
        for label, extra in (("cache model", ["--cache-check-stop"]), ("plain", [])):
            cmd = base + ["--timeout", "60"] + extra + ["--append", f"ktest={a.group}", image]
            cpu, (n, s, v, status), all_cpu = median_runs(cmd, a.runs)
            print(f"busy box, ktest={a.group}, {label} (median of {a.runs}): {cpu:.2f} host s "
                  f"(min {min(all_cpu):.2f}, max {max(all_cpu):.2f}), {n / 1e6:.1f} M instructions "
                  f"({s / 1e6:.1f} M in skipped loops), {v:.3f} virtual s, "
                  f"{cpu / (n - s) * 1e9:.1f} ns per interpreted instruction, status {status}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
