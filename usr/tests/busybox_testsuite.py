#!/usr/bin/env python3
"""Runs busybox's own test suite on the box and checks the results.

usage: busybox_testsuite.py --sim ulvek-box --expected FILE -- SIM-ARGS... IMAGE

The image's /init runs the suite and prints its result lines ("PASS: name",
"FAIL: name", ...) and "busybox-testsuite: N passed, N failed". Every test
that fails on the box must be listed in FILE, the tests that fail for
reasons outside the kernel (one name per line, "#" starts a comment saying
why). A listed test that passes is reported but is no error; a kernel
oops or panic always is.
"""
import argparse
import os
import re
import subprocess
import sys


def expected_failures(path):
    """name -> why: the line's own comment, else the comment block above it
    (a line holding only "#" ends a block)."""
    names = {}
    block, in_block = [], False
    with open(path) as f:
        for line in f:
            name, _, note = (part.strip() for part in line.partition("#"))
            if name:
                names[name] = note or " ".join(block).rstrip(":")
                in_block = False
            elif note:
                if not in_block:
                    block = []
                block.append(note)
                in_block = True
            elif line.strip() == "#":
                block, in_block = [], False
    return names


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sim", required=True)
    ap.add_argument("--expected", required=True)
    ap.add_argument("--timeout", type=float, default=1200)
    ap.add_argument("--summary", help="write the expected failures seen, with their reasons, here")
    ap.add_argument("rest", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    args = a.rest[1:] if a.rest and a.rest[0] == "--" else a.rest
    try:
        p = subprocess.run([a.sim] + args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           stdin=subprocess.DEVNULL, timeout=a.timeout)
    except subprocess.TimeoutExpired:
        print(f"FAIL: the test suite did not end within {a.timeout} s")
        return 1
    out = p.stdout.decode("utf-8", "replace").replace("\r", "")
    sys.stdout.write(out)
    summary = re.search(r"^busybox-testsuite: (\d+) passed, (\d+) failed$", out, re.M)
    failed = set(re.findall(r"^FAIL: (.+)$", out, re.M))
    passed = set(re.findall(r"^PASS: (.+)$", out, re.M))
    allowed = expected_failures(a.expected)
    problems = []
    if p.returncode != 0:
        problems.append(f"simulator exit status {p.returncode}")
    for bad in ("Kernel panic", "Unable to handle kernel", "Oops["):
        if bad in out:
            problems.append(f"the console shows '{bad}'")
    if not summary:
        problems.append("no summary line")
    elif int(summary.group(1)) == 0:
        problems.append("no test passed")
    unexpected = sorted(failed - allowed.keys())
    if unexpected:
        problems.append(f"{len(unexpected)} failures not seen on the build machine: "
                        + ", ".join(unexpected))
    if a.summary:
        os.makedirs(os.path.dirname(os.path.abspath(a.summary)), exist_ok=True)
        with open(a.summary, "w") as f:
            for name in sorted(failed & allowed.keys()):
                f.write(f"{name}\t{allowed[name]}\n")
    fixed = sorted(allowed.keys() & passed)
    if fixed:
        print("note: listed as failing on the build machine but passed here: " + ", ".join(fixed))
    if problems:
        print("FAIL: " + "; ".join(problems))
        return 1
    print(f"PASS: {len(passed)} passed, {len(failed)} failed (each listed with its reason)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
