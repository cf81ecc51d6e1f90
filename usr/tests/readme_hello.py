#!/usr/bin/env python3
"""Runs the README's "Your own programs" example as written, in a scratch
checkout whose build folder is this build's: the program compiles with the
box's compiler wrapper into local/, runs on a release-1 model printing its
line, and the root staging puts it at its path in the box's root.

usage: readme_hello.py --top REPO --build BUILD_MIPS --qemu QEMU --stage-args ARG...
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile


def example(readme):
    m = re.search(r"^## Your own programs\n(.*?)(?=^## |\Z)", readme, re.S | re.M)
    if not m:
        sys.exit("README: no 'Your own programs' section")
    lines = [ln[4:] for ln in m.group(1).splitlines() if ln.startswith("    ")]
    if not lines or not lines[-1].startswith("make run"):
        sys.exit("README: the example does not end in 'make run'")
    return lines[:-1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--top", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--qemu", required=True)
    ap.add_argument("--stage-args", nargs=argparse.REMAINDER, default=[])
    a = ap.parse_args()
    with open(os.path.join(a.top, "README.md")) as f:
        steps = example(f.read())
    with tempfile.TemporaryDirectory() as t:
        os.makedirs(os.path.join(t, "build"))
        os.symlink(os.path.abspath(a.build), os.path.join(t, "build/mips"))
        for step in steps:
            r = subprocess.run(step, shell=True, cwd=t, capture_output=True, text=True)
            if r.returncode:
                sys.exit(f"README step failed: {step}\n{r.stdout}{r.stderr}")
        prog = os.path.join(t, "local/usr/bin/hello")
        r = subprocess.run([a.qemu, "-cpu", "4KEcR1", prog], capture_output=True, text=True)
        if r.returncode or r.stdout != "hello from the box\n":
            sys.exit(f"the example printed {r.stdout!r} (status {r.returncode})")
        staged = os.path.join(t, "staged")
        r = subprocess.run([sys.executable, os.path.join(a.top, "tools/stage-rootfs.py"),
                            "--out", staged, "--overlay", os.path.join(t, "local"),
                            *a.stage_args], capture_output=True, text=True)
        if r.returncode:
            sys.exit(f"staging failed: {r.stderr}")
        with open(prog, "rb") as f, open(os.path.join(staged, "usr/bin/hello"), "rb") as g:
            if f.read() != g.read():
                sys.exit("the staged root's /usr/bin/hello is not the example's program")
    print("README example: compiled, ran and staged")


if __name__ == "__main__":
    main()
