#!/usr/bin/env python3
"""Sums up one CTest run by group of tests, and lists the busybox suite's
expected failures with their reasons.

usage: check-summary.py --log CTEST_OUTPUT [--busybox-summaries DIR]

A test's group is its name up to the first dot ("ktest.lib" is in "ktest");
the simulator's GoogleTest cases (named Fixture.Case) form one group.
"""
import argparse
import collections
import glob
import os
import re

LINE = re.compile(r"^\s*\d+/\d+ Test\s+#\d+: (\S+) \.*\s*(\*+)?(\w+)")


def group_of(name):
    head = name.split(".", 1)[0]
    if head[:1].isupper() or "/" in head:
        return "simulator (GoogleTest)"
    return head


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True)
    ap.add_argument("--busybox-summaries")
    a = ap.parse_args()
    counts = collections.OrderedDict()
    failed, skipped = [], []
    with open(a.log, errors="replace") as f:
        for line in f:
            m = LINE.match(line)
            if not m:
                continue
            name, result = m.group(1), m.group(3)
            c = counts.setdefault(group_of(name), [0, 0, 0])
            if result == "Passed":
                c[0] += 1
            elif result == "Skipped":
                # A test that found what it needs missing on this machine
                # (ctest's SKIP_RETURN_CODE): neither passed nor failed.
                c[2] += 1
                skipped.append(name)
            else:
                c[1] += 1
                failed.append(f"{name} ({result})")
    for g in sorted(counts):
        p, f, s = counts[g]
        print(f"  {g:<24} {p:4} passed" + (f", {f} FAILED" if f else "") + (f", {s} skipped" if s else ""))
    for name in failed:
        print(f"  failed: {name}")
    for name in skipped:
        print(f"  skipped: {name}")
    if a.busybox_summaries:
        reasons = {}
        for path in sorted(glob.glob(os.path.join(a.busybox_summaries, "*.summary"))):
            with open(path) as f:
                for line in f:
                    name, _, why = line.rstrip("\n").partition("\t")
                    if name:
                        reasons[name] = why
        if reasons:
            print(f"  busybox's own suite: {len(reasons)} tests failed as expected, each for a "
                  "reason outside the kernel:")
            for name in sorted(reasons):
                print(f"    {name}: {reasons[name]}")


if __name__ == "__main__":
    main()
