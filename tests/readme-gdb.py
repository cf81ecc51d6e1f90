#!/usr/bin/env python3
"""Runs the README's debugging example as written (on a free port instead of
its fixed one, so parallel runs do not collide) and checks that gdb sees a
MIPS target stopped at the image's entry point."""
import argparse
import os
import re
import shlex
import socket
import subprocess
import sys


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--top", required=True, help="the checkout (README.md, build/)")
    args = ap.parse_args()

    readme = open(os.path.join(args.top, "README.md")).read()
    m = re.search(r"^\s*(\S*ulvek-box --gdb (\d+) .*?)\s*# then: (gdb-multiarch .*)$", readme, re.M)
    if not m:
        sys.exit("README: no line with 'ulvek-box --gdb PORT ... # then: gdb-multiarch ...'")
    sim_cmd, port, gdb_cmd = m.group(1), m.group(2), m.group(3)
    new_port = str(free_port())
    sim_cmd = sim_cmd.replace(f"--gdb {port}", f"--gdb {new_port}")
    gdb_cmd = gdb_cmd.replace(f":{port}", f":{new_port}")

    sim = subprocess.Popen(shlex.split(sim_cmd), cwd=args.top, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        line = sim.stderr.readline()
        if "waiting for gdb" not in line:
            sys.exit(f"simulator did not wait for gdb: {line.strip()}")
        checks = ["-batch", "-ex", "info symbol $pc", "-ex", "info registers"]
        gdb = subprocess.run(shlex.split(gdb_cmd) + checks, cwd=args.top, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=60)
    finally:
        sim.kill()
        sim.wait()
    out = gdb.stdout + gdb.stderr
    print(out)
    failures = []
    if "kernel_entry" not in out:
        failures.append("gdb does not place the PC at kernel_entry (no symbols?)")
    if not re.search(r"\bzero\b.*\bat\b.*\bv0\b", out):
        failures.append("gdb does not show MIPS registers")
    if "Cannot access memory" in out or re.search(r"\beax\b", out):
        failures.append("gdb took the target for another architecture")
    for f in failures:
        print("FAIL:", f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
