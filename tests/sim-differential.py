#!/usr/bin/env python3
"""Runs an image on the board simulator twice, with the fast interpreter (or
the translator: --cpu jit) and with the plain reference one (--cpu
reference), and checks that the two runs are the same run: the same console
bytes, the same exit status, and the same instructions retired by each
thread in the same virtual time.

usage: sim-differential.py --sim ulvek-box [--cpu fast|jit] -- SIM-ARGS... IMAGE
"""
import argparse
import re
import subprocess
import sys

STATS = re.compile(r"^ulvek-box: (\d+) instructions \(tp0 (\d+), tp1 (\d+); (\d+) in skipped loops\), "
                   r"([0-9.]+) s virtual", re.M)


def run(cmd, timeout):
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=timeout)
    err = p.stderr.decode("utf-8", "replace")
    m = STATS.search(err)
    return p.returncode, p.stdout, m.groups() if m else None, err


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sim", required=True)
    ap.add_argument("--timeout", type=float, default=600)
    ap.add_argument("--cpu", default="fast", choices=["fast", "jit"])
    ap.add_argument("rest", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    args = a.rest[1:] if a.rest and a.rest[0] == "--" else a.rest
    fast = [a.sim, "--stats", "--cpu", a.cpu] + args
    ref = [a.sim, "--stats", "--cpu", "reference"] + args
    f_rc, f_out, f_stats, f_err = run(fast, a.timeout)
    r_rc, r_out, r_stats, r_err = run(ref, a.timeout)
    problems = []
    if f_stats is None or r_stats is None:
        problems.append("a run printed no statistics")
    elif f_stats != r_stats:
        problems.append(f"instructions/time differ: {a.cpu} {f_stats}, reference {r_stats}")
    if f_rc != r_rc:
        problems.append(f"exit status: {a.cpu} {f_rc}, reference {r_rc}")
    if f_out != r_out:
        problems.append(f"console output differs ({len(f_out)} and {len(r_out)} bytes)")
    if problems:
        print(" ".join(fast))
        print("\n".join(problems))
        print(f"--- {a.cpu} stderr ---\n" + f_err[-3000:] + "\n--- reference stderr ---\n" + r_err[-3000:])
        print("FAIL")
        return 1
    print(f"PASS: {f_stats[0]} instructions, {len(f_out)} console bytes, status {f_rc}, identical")
    return 0


if __name__ == "__main__":
    sys.exit(main())
