#!/usr/bin/env python3
"""Runs busybox's own test suite on the box and checks the results.

usage: busybox_testsuite.py --sim ulvek-box --expected FILE -- SIM-ARGS... IMAGE

The image's /init runs the suite and prints its result lines ("PASS: name",
"FAIL: name", ...) and "busybox-testsuite: N passed, N failed". Every test
that fails on the box must be listed in FILE, the tests that fail for
reasons outside the kernel (one name per line, "#" starts a comment saying
why). A listed test that passes is reported but is no error; a kernel
oops or panic always is. A kernel message printed inside a result line
is taken out of it first (the kernel's lines are stamped for that).
"""
import argparse
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import console_lines  # noqa: E402
import sim_run  # noqa: E402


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
    # Host CPU seconds (a loaded machine stretches the run, not this), and
    # the wall clock's backstop.
    ap.add_argument("--timeout", type=float, default=1200)
    ap.add_argument("--wall-timeout", type=float, default=4800)
    ap.add_argument("--summary", help="write the expected failures seen, with their reasons, here")
    ap.add_argument("rest", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    args = a.rest[1:] if a.rest and a.rest[0] == "--" else a.rest
    # First on the command line: what follows a "--" there is init's.
    args = ["--append", console_lines.KERNEL_MARKS] + args
    status, out, err = sim_run.run([a.sim] + args, a.timeout, a.wall_timeout)
    raw = (out + err).decode("utf-8", "replace").replace("\r", "")
    sys.stdout.write(raw)
    if isinstance(status, str):
        print(f"FAIL: the test suite {status}")
        return 1
    out = "\n".join(console_lines.lines(raw))
    summary = re.search(r"^busybox-testsuite: (\d+) passed, (\d+) failed$", out, re.M)
    failed = set(re.findall(r"^FAIL: (.+)$", out, re.M))
    passed = set(re.findall(r"^PASS: (.+)$", out, re.M))
    allowed = expected_failures(a.expected)
    problems = []
    if status != 0:
        problems.append(f"simulator exit status {status}")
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
            f.write(f"#passed\t{len(passed)}\n")
            for name in sorted(failed & allowed.keys()):
                f.write(f"{name}\t{allowed[name]}\n")
    fixed = sorted(allowed.keys() & passed)
    if fixed:
        print("note: listed as failing on the build machine but passed here: " + ", ".join(fixed))
    if problems:
        print("FAIL: " + "; ".join(problems))
        return 1
    print(f"PASS: busybox's own testsuite, this share: {len(passed)} of its tests passed, {len(failed)} failed "
          "(each listed with its reason)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
