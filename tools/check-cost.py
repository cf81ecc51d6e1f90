#!/usr/bin/env python3
"""What make check costs the host, from tests/test-cpu.py's records (--json)
of each tree: the tests that take the most host CPU and the most wall-clock
time, the sums, and an estimate of make check's length on JOBS cores.

usage: check-cost.py [--top N] [--jobs J] RECORD.json...

The estimate follows tools/check.sh: the tests labelled wall-paced run
four at a time beside the others, which hold the J jobs. A test that is
not paced takes about its CPU time on a core of its own; the paced ones
take their wall time in their four lanes, and their CPU comes out of the
same cores. So make check lasts about the longest of: all the CPU over J
cores, the other tests' schedule (longest first, as CTest orders them) on J
cores with the paced tests' CPU spread over it, and the paced tests' wall
time in their four lanes. Wall times measured on a loaded machine are long
for the CPU-bound tests, which is why their CPU is what counts for them.
"""
import argparse
import heapq
import json
import sys

PACED_LANES = 4  # tools/check.sh: ctest -L wall-paced -j 4


def lanes(durations, n):
    """Length of a longest-first schedule of DURATIONS on N lanes."""
    ends = [0.0] * n
    for d in sorted(durations, reverse=True):
        heapq.heapreplace(ends, ends[0] + d)
    return max(ends)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--top", type=int, default=25)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("records", nargs="+")
    a = ap.parse_args()
    tests = []
    for path in a.records:
        with open(path) as f:
            tests += json.load(f)
    for t in tests:
        t["paced"] = "wall-paced" in t.get("labels", [])
        t["cpu"] = max(t["cpu"], 0.0)
    failed = [t["name"] for t in tests if t["status"] not in ("ok", "skip")]

    def table(title, key):
        print(f"{title}:")
        print(f"  {'CPU s':>8} {'wall s':>8}  test")
        for t in sorted(tests, key=key, reverse=True)[:a.top]:
            print(f"  {t['cpu']:8.1f} {t['wall']:8.1f}  {t['name']}" + ("  (wall-paced)" if t["paced"] else "")
                  + ("" if t["status"] in ("ok", "skip") else f"  {t['status']}"))

    table(f"The {a.top} tests that take the most host CPU", lambda t: t["cpu"])
    print()
    table(f"The {a.top} longest tests by wall-clock time", lambda t: t["wall"])
    paced = [t for t in tests if t["paced"]]
    others = [t for t in tests if not t["paced"]]
    cpu = sum(t["cpu"] for t in tests)
    paced_cpu = sum(t["cpu"] for t in paced)
    paced_wall = sum(t["wall"] for t in paced)
    spread = lanes([t["cpu"] for t in others], a.jobs) + paced_cpu / a.jobs
    paced_span = lanes([t["wall"] for t in paced], PACED_LANES)
    estimate = max(cpu / a.jobs, spread, paced_span)
    print()
    print(f"{len(tests)} tests: {cpu:.0f} host CPU s in all; the {len(paced)} wall-paced ones "
          f"{paced_cpu:.0f} CPU s in {paced_wall:.0f} wall s, idle {paced_wall - paced_cpu:.0f} s of it")
    print(f"on {a.jobs} cores: all CPU / {a.jobs} = {cpu / a.jobs:.0f} s; the other tests' schedule with "
          f"the paced ones' CPU = {spread:.0f} s; the paced tests in {PACED_LANES} lanes = {paced_span:.0f} s")
    print(f"estimate of make check's tests on {a.jobs} cores: {estimate / 60:.1f} min ({estimate:.0f} s)")
    if failed:
        print(f"failed while measured ({len(failed)}): " + ", ".join(failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
