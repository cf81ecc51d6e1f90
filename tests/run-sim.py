#!/usr/bin/env python3
"""Boots an image on the board simulator and checks what the console shows.

usage: run-sim.py --sim ulvek-box [--status N] [--expect REGEX]... [--expect-line TEXT]...
                  [--reject REGEX]... -- SIM-ARGS... IMAGE

The run passes when the simulator exits with the expected status, every
--expect regular expression matches some console line, every --expect-line
equals some console line exactly, and no --reject expression matches.
Console text is taken from the simulator's standard output with CR removed.
"""
import argparse
import re
import shlex
import subprocess
import sys
import tempfile


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sim", required=True)
    ap.add_argument("--status", type=int, default=0)
    ap.add_argument("--expect", action="append", default=[])
    ap.add_argument("--expect-line", action="append", default=[])
    ap.add_argument("--reject", action="append", default=[])
    ap.add_argument("--timeout", type=float, default=300)
    # Keystrokes fed to the simulator's standard input (Python escapes: \\r, \\x03 ...),
    # from a file, so that they reach the guest at the same times on every run.
    ap.add_argument("--input", default=None)
    ap.add_argument("rest", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    args = a.rest[1:] if a.rest and a.rest[0] == "--" else a.rest
    cmd = [a.sim] + args
    # The log names the image (and so the root) each run booted.
    print("run-sim: " + shlex.join(cmd), flush=True)
    try:
        if a.input is None:
            p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               stdin=subprocess.DEVNULL, timeout=a.timeout)
        else:
            keys = a.input.encode("latin-1").decode("unicode_escape").encode("latin-1")
            with tempfile.TemporaryFile() as f:
                f.write(keys)
                f.seek(0)
                p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   stdin=f, timeout=a.timeout)
    except subprocess.TimeoutExpired:
        print(f"FAIL: {' '.join(cmd)} did not end within {a.timeout} s")
        return 1
    out = p.stdout.decode("utf-8", "replace").replace("\r", "")
    err = p.stderr.decode("utf-8", "replace")
    lines = out.split("\n")
    problems = []
    if p.returncode != a.status:
        problems.append(f"exit status {p.returncode}, expected {a.status}")
    for rx in a.expect:
        if not any(re.search(rx, l) for l in lines):
            problems.append(f"no console line matches {rx!r}")
    for want in a.expect_line:
        if want not in lines:
            problems.append(f"no console line equals {want!r}")
    for rx in a.reject:
        bad = [l for l in lines if re.search(rx, l)]
        if bad:
            problems.append(f"console line matches {rx!r}: {bad[0]!r}")
    sys.stdout.write(out)
    if err:
        sys.stdout.write("--- simulator stderr ---\n" + err)
    if problems:
        print("FAIL: " + "; ".join(problems))
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
