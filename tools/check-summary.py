#!/usr/bin/env python3
"""Sums up make check from CTest's JUnit records: a count per group of
tests for each tree, the failed tests, the skipped ones with the reason
each gave, busybox's own testsuite (which runs inside some boots) apart
from the grand total, the slowest tests, and one line over everything.

usage: check-summary.py [--slowest N] --tree HEADING JUNIT-FILE,... [BUSYBOX-DIR]...

A test's group is its name up to the first dot ("ktest.lib" is in
"ktest"); the simulator's GoogleTest cases (named Fixture.Case) form one
group. A skipped test's reason is the last line of its output that says
"SKIPPED: why" (the network bed prints one), or GoogleTest's message of
its skip, else CTest's own. Exits 1 when
a test failed or a tree left no record.
"""
import argparse
import collections
import glob
import os
import re
import sys
import xml.etree.ElementTree as ET

SKIP_LINE = re.compile(r"SKIPPED: (.+)$", re.M)
# GoogleTest's GTEST_SKIP() << why: the line after "file:line: Skipped".
GTEST_SKIP = re.compile(r": Skipped\n(.+)$", re.M)


def group_of(name):
    head = name.split(".", 1)[0]
    if head[:1].isupper() or "/" in head:
        return "simulator (GoogleTest)"
    return head


# The lines of a failed test's output that say why, shown under its name
# (the log's tail may be all a reader of a failed run gets).
WHY_LINE = re.compile(r"FAIL|Timeout|timed out|Kernel panic|Unable to handle|BUG|WARNING|Error|rror:")


def why_failed(out, most=6):
    lines = [ln.strip()[:300] for ln in out.splitlines() if WHY_LINE.search(ln)]
    return lines[-most:]


def read_junit(path):
    """(name, result, seconds, skip reason or why it failed) for each test case."""
    for case in ET.parse(path).getroot().iter("testcase"):
        out = case.findtext("system-out") or ""
        status = case.get("status")
        reason = None
        if status == "notrun":
            said = SKIP_LINE.findall(out) or GTEST_SKIP.findall(out)
            skipped = case.find("skipped")
            reason = said[-1].strip() if said else (skipped.get("message") if skipped is not None else "not run")
            result = "skipped"
        else:
            result = "passed" if status == "run" else "failed"
            if result == "failed":
                reason = why_failed(out)
        yield case.get("name"), result, float(case.get("time") or 0), reason


def busybox(dirs):
    """Busybox's testsuite: its tests passed, and its expected failures
    with their reasons, from the boots' summary files."""
    passed, reasons = 0, {}
    for d in dirs:
        for path in sorted(glob.glob(os.path.join(d, "*.summary"))):
            with open(path) as f:
                for line in f:
                    name, _, why = line.rstrip("\n").partition("\t")
                    if name == "#passed":
                        passed += int(why)
                    elif name:
                        reasons[name] = why
    return passed, reasons


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--slowest", type=int, default=10)
    ap.add_argument("--tree", nargs="+", action="append", default=[], metavar="HEADING JUNIT,... [BUSYBOX-DIR]")
    a = ap.parse_args()
    totals = collections.Counter()
    times = []
    bb_dirs = []
    bad = False
    for heading, junits, *dirs in a.tree:
        bb_dirs += dirs
        print(f"{heading}:")
        counts = collections.OrderedDict()
        failed, skipped = [], []
        for path in junits.split(","):
            if not os.path.exists(path):
                print(f"  no test record ({path}): CTest did not finish")
                bad = True
                continue
            for name, result, secs, reason in read_junit(path):
                c = counts.setdefault(group_of(name), collections.Counter())
                c[result] += 1
                totals[result] += 1
                times.append((secs, name))
                if result == "failed":
                    failed.append((name, reason))
                elif result == "skipped":
                    skipped.append((name, reason))
        for g in sorted(counts):
            c = counts[g]
            print(f"  {g:<24} {c['passed']:4} passed" + (f", {c['failed']} FAILED" if c["failed"] else "")
                  + (f", {c['skipped']} skipped" if c["skipped"] else ""))
        for name, why in failed:
            print(f"  failed: {name}")
            for line in why:
                print(f"      {line}")
        for name, reason in skipped:
            print(f"  skipped: {name}: {reason}")
    bb_passed, reasons = busybox(bb_dirs)
    if bb_passed or reasons:
        # Counted in its own tests, not in make check's: the boots that run
        # it are the tests above.
        print(f"busybox's own testsuite (inside the boot.busybox-testsuite boots, not counted above): "
              f"{bb_passed} of its tests passed, {len(reasons)} failed as expected, each for a reason "
              "outside the kernel:")
        for name in sorted(reasons):
            print(f"    {name}: {reasons[name]}")
    if times and a.slowest:
        print(f"The {a.slowest} slowest tests (wall-clock seconds):" if len(times) >= a.slowest
              else "The tests by length (wall-clock seconds):")
        for secs, name in sorted(times, reverse=True)[:a.slowest]:
            print(f"  {secs:8.1f}  {name}")
    print(f"make check: {totals['passed']} tests passed, {totals['failed']} failed, {totals['skipped']} skipped")
    return 1 if bad or totals["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
