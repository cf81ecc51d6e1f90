#!/usr/bin/env python3
"""Boots the test image twice with different simulator seeds and compares
the random bytes each boot drew: interrupt timing differs between the runs,
so the pools, seeded from it, must give different bytes.

usage: random-boots.py --sim ulvek-box --seeds A,B -- SIM-ARGS... IMAGE
"""
import argparse
import re
import subprocess
import sys


def boot(sim, seed, args):
    cmd = [sim, "--interleave", "random", "--seed", str(seed)] + args
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       stdin=subprocess.DEVNULL, timeout=600)
    out = p.stdout.decode("utf-8", "replace").replace("\r", "")
    sys.stdout.write(out)
    m = re.search(r"^entropy: boot bytes ([0-9a-f]{32})$", out, re.M)
    ok = p.returncode == 0 and re.search(r"^[0-9]+ passed, 0 failed$", out, re.M)
    return (m.group(1) if m else None), bool(ok)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sim", required=True)
    ap.add_argument("--seeds", default="1,2")
    ap.add_argument("rest", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    args = a.rest[1:] if a.rest and a.rest[0] == "--" else a.rest
    seeds = [int(s) for s in a.seeds.split(",")]
    draws = []
    for seed in seeds:
        got, ok = boot(a.sim, seed, args)
        if not ok or not got:
            print(f"FAIL: boot with seed {seed} did not pass or drew nothing")
            return 1
        draws.append(got)
    if len(set(draws)) != len(draws):
        print(f"FAIL: boots with seeds {a.seeds} drew the same bytes {draws[0]}")
        return 1
    print(f"PASS: {' '.join(draws)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
