#!/usr/bin/env python3
"""Runs one corpus program on the board simulator and under qemu-mipsel-static
and compares the two runs: the same bytes on the console, the same exit
status, and a last line of "done" (the program ran to its end).

usage: run-isa.py --sim ulvek-box --qemu qemu-mipsel-static PROG.box PROG.user
"""
import argparse
import difflib
import subprocess
import sys

QEMU_CPU = "4KEcR1"  # a MIPS32 release-1 core, as the box has
LIMIT_S = 60


def run(cmd):
    try:
        p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=LIMIT_S)
    except subprocess.TimeoutExpired:
        return None, b"", f"did not end within {LIMIT_S} s".encode()
    return p.returncode, p.stdout, p.stderr


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sim", required=True)
    ap.add_argument("--qemu", required=True)
    ap.add_argument("--sim-arg", action="append", default=[],
                    help="extra simulator option (repeatable)")
    ap.add_argument("box")
    ap.add_argument("user")
    a = ap.parse_args()

    sim_cmd = [a.sim, "--timeout", "20", "--wall-timeout", "40"] + a.sim_arg + [a.box]
    qemu_cmd = [a.qemu, "-cpu", QEMU_CPU, a.user]
    s_rc, s_out, s_err = run(sim_cmd)
    q_rc, q_out, q_err = run(qemu_cmd)

    problems = []
    if s_rc != q_rc:
        problems.append(f"exit status: simulator {s_rc}, qemu {q_rc}")
    if s_out != q_out:
        problems.append("console output differs (simulator first, qemu second):")
        diff = difflib.unified_diff(s_out.decode("latin-1").splitlines(),
                                    q_out.decode("latin-1").splitlines(),
                                    "simulator", "qemu", lineterm="", n=2)
        problems.extend(list(diff)[:60])
    if not q_out.endswith(b"done\n"):
        problems.append("qemu's run did not reach the end of the program")
    if problems:
        print(" ".join(sim_cmd))
        print(" ".join(qemu_cmd))
        print("\n".join(problems))
        for name, err in (("simulator", s_err), ("qemu", q_err)):
            if err:
                print(f"--- {name} stderr ---\n" + err.decode("utf-8", "replace"))
        print("FAIL")
        return 1
    lines = s_out.count(b"\n")
    print(f"PASS: {lines} lines and exit status {s_rc} identical")
    return 0


if __name__ == "__main__":
    sys.exit(main())
