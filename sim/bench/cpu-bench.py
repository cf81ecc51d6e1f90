#!/usr/bin/env python3
"""How fast the simulator runs guest code, by the way it runs it: the plain
reference interpreter, the fast interpreter and the translator (--cpu
reference|fast|jit), beside qemu-mipsel-static's translator on the same
programs, in one run on one machine; then what an idle box costs per virtual
second under each (sim/bench/box-bench.py).

CPU-bound and memory-bound programs: tests/isa/bench/bench.c and membench.c,
built for the box and as user programs for qemu. Times are the user + system
CPU seconds of whole runs (start-up included), the median of --runs; the
instructions and virtual time of every mode must be the same, or the run
stops.

--cache-model runs every mode under the cache checker as the kernel tests do
(--cache-check-stop --alias-check).

--profile records the fast interpreter (or the --cpu given) on the CPU-bound
program with perf and prints where its time goes.

usage: cpu-bench.py [--runs N] [--modes reference,fast,jit] [--programs bench,membench]
                    [--cache-model] [--skip idle] [--profile MODE] [--sim ulvek-box] [BUILD_DIR]
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

STATS = re.compile(r"^ulvek-box: (\d+) instructions \(tp0 \d+, tp1 \d+; (\d+) in skipped loops\), "
                   r"([0-9.]+) s virtual", re.M)


def cpu_seconds(cmd):
    """CPU seconds of one run of cmd, its stdout and stderr. The time is the run's own resource use,
    to the microsecond (the children's times of os.times() count in clock ticks, 10 ms here)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        _, status, ru = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        out, err = out.read().decode(errors="replace"), err.read().decode(errors="replace")
    if p.returncode != 0:
        sys.exit(f"{' '.join(cmd)} failed with status {p.returncode}:\n" + err[-2000:])
    return ru.ru_utime + ru.ru_stime, out, err


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    top = os.path.normpath(os.path.join(here, "..", ".."))
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--sim", default=os.path.join(top, "build", "host", "ulvek-box"))
    ap.add_argument("--qemu", default="qemu-mipsel-static")
    ap.add_argument("--modes", default="reference,fast,jit")
    ap.add_argument("--programs", default="bench,membench")
    ap.add_argument("--skip", default="", help="comma-separated parts to leave out: programs, idle")
    ap.add_argument("--idle-runs", type=int, default=3)
    ap.add_argument("--cache-model", action="store_true", help="run every mode under the cache checker")
    ap.add_argument("--profile", metavar="MODE", help="perf profile of the CPU-bound program under --cpu MODE")
    ap.add_argument("build_dir", nargs="?", default=os.path.join(top, "build", "mips"))
    a = ap.parse_args()
    modes = a.modes.split(",")
    skip = set(filter(None, a.skip.split(",")))
    model = ["--cache-check-stop", "--alias-check"] if a.cache_model else []

    if "programs" not in skip:
        for name in a.programs.split(","):
            box = os.path.join(a.build_dir, "tests", "isa", name + ".box")
            user = os.path.join(a.build_dir, "tests", "isa", name + ".user")
            runs = {m: [a.sim, "--stats", "--cpu", m, "--timeout", "0", "--wall-timeout", "900"] + model + [box]
                    for m in modes}
            runs["qemu"] = [a.qemu, "-cpu", "4KEcR1", user]
            times = {k: [] for k in runs}
            stats, first = {}, None
            for _ in range(a.runs):
                for label, cmd in runs.items():
                    dt, out, err = cpu_seconds(cmd)
                    times[label].append(dt)
                    line = out.splitlines()[0] if out else ""
                    if first is None:
                        first = line
                    elif line != first:
                        sys.exit(f"{name}: {label} computed {line!r}, not {first!r}")
                    if label != "qemu":
                        m = STATS.search(err)
                        if not m:
                            sys.exit(f"{label}: no statistics")
                        stats.setdefault(label, m.groups())
                        if m.groups() != stats[label] or m.groups() != stats[modes[0]]:
                            sys.exit(f"{name}: {label} ran {m.groups()}, {modes[0]} {stats[modes[0]]}")
            insns = int(stats[modes[0]][0])
            med = {k: statistics.median(v) for k, v in times.items()}
            print(f"{name}: {insns} instructions, {stats[modes[0]][2]} s virtual, identical in every mode; "
                  f"host CPU seconds, median of {a.runs}")
            for label, v in times.items():
                ratio = f"  {med[label] / med['qemu']:5.2f}x qemu" if label != "qemu" else ""
                print(f"  {label:10} {med[label]:7.3f} s (min {min(v):.3f}, max {max(v):.3f}) "
                      f"{insns / med[label] / 1e6:6.0f} M/s{ratio}")
            sys.stdout.flush()

    if "idle" not in skip:
        for m in modes:
            p = subprocess.run([sys.executable, os.path.join(here, "box-bench.py"), "--skip", "busy",
                                "--runs", str(a.idle_runs), "--sim", a.sim, "--sim-arg=--cpu", f"--sim-arg={m}"]
                               + [f"--sim-arg={x}" for x in model] + [a.build_dir], stdout=subprocess.PIPE, text=True)
            if p.returncode:
                sys.exit(f"box-bench.py failed for --cpu {m}")
            print(f"{m:10} {p.stdout.strip()}")
            sys.stdout.flush()

    if a.profile:
        if not shutil.which("perf"):
            sys.exit("--profile: perf is not installed")
        box = os.path.join(a.build_dir, "tests", "isa", "bench.box")
        with tempfile.TemporaryDirectory() as tmp:
            data = os.path.join(tmp, "perf.data")
            subprocess.run(["perf", "record", "-q", "-o", data, "--", a.sim, "--cpu", a.profile, "--timeout", "0",
                            box], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            rep = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "--sort", "symbol",
                                  "--percent-limit", "1"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 text=True)
            print(f"where --cpu {a.profile} spends its time on bench:")
            print("\n".join(l for l in rep.stdout.splitlines() if l.strip() and not l.startswith("#")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
