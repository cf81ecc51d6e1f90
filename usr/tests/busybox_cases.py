#!/usr/bin/env python3
"""Runs busybox applets under qemu user mode and compares their output.

Applets whose paths are integer-only run on a release-1 model without an
FPU (4KEcR1), which catches any release-2 instruction they execute. ash and
the test builtin save FP registers in setjmp, and awk, seq and sort compute
in double or save FP registers on the way, so those run on a model with an
FPU (24Kf: qemu has no release-1 model with one) and are kept release-1
clean by the static instruction check instead.

usage: busybox_cases.py [--qemu PROG] BUSYBOX
"""
import argparse
import os
import subprocess
import sys
import tempfile

R1, FPU = "4KEcR1", "24Kf"

# Applets the box relies on; the configuration must keep them.
REQUIRED = """sh ash hush init mount umount ls cp mv rm mkdir cat sed grep awk find
ps top free dmesg ifconfig ip ping udhcpc wget telnet ubiattach ubidetach
ubimkvol ubirmvol ubirsvol ubiupdatevol flash_eraseall nandwrite nanddump
insmod rmmod lsmod poweroff reboot halt switch_root losetup vi""".split()

# (cpu, argv, stdin, expected stdout); "{dir}" is a fixture directory.
CASES = [
    (R1, ["hush", "-c", "i=0; while :; do i=$((i+1)); case $i in 5) break;; esac; done; echo hush $i"],
     "", "hush 5\n"),
    (R1, ["ls", "{dir}"], "", "a.txt\nb\nsub\n"),
    (R1, ["ls", "-1p", "{dir}"], "", "a.txt\nb\nsub/\n"),
    (R1, ["sed", "-e", "s/box/BOX/g; 2d", "-"], "set-top box\ndrop\nbox\n", "set-top BOX\nBOX\n"),
    (R1, ["grep", "-c", "^a", "-"], "ab\nba\nac\n", "2\n"),
    (R1, ["wc", "-l", "{dir}/a.txt"], "", "2 {dir}/a.txt\n"),
    (R1, ["tr", "a-z", "A-Z"], "ulvek\n", "ULVEK\n"),
    (R1, ["cut", "-d:", "-f2", "-"], "a:b:c\n", "b\n"),
    (R1, ["md5sum", "-"], "abc", "900150983cd24fb0d6963f7d28e17f72  -\n"),
    (R1, ["printf", "%d-%x-%s\\n", "42", "255", "x"], "", "42-ff-x\n"),
    (R1, ["expr", "7", "*", "6"], "", "42\n"),
    (FPU, ["sh", "-c", "f() { echo \"$1:$((($2 << 3) % 7))\"; }; for n in 1 2 3; do f x $n; done"],
     "", "x:1\nx:2\nx:3\n"),
    (FPU, ["sh", "-c", "case ulvek in u*) echo yes;; esac; v=$(echo sub); echo ${v}shell; set -- a b; echo $#"],
     "", "yes\nsubshell\n2\n"),
    (FPU, ["awk", "{ s += $1 * $2 } END { printf \"%.2f %d\\n\", s / NR, NR }"],
     "1 2\n3 4.5\n", "7.75 2\n"),
    (FPU, ["awk", "BEGIN { n = split(\"a,b,c\", p, \",\"); x[\"k\"] = 2 ^ 10; print n, p[3], x[\"k\"], sqrt(2) }"],
     "", "3 c 1024 1.41421\n"),
    (FPU, ["sort", "-r", "-u", "-"], "b\na\nc\nb\n", "c\nb\na\n"),
    (FPU, ["seq", "-s", " ", "1", "0.5", "3"], "", "1.0 1.5 2.0 2.5 3.0\n"),
]


def run(qemu, cpu, busybox, argv, stdin):
    return subprocess.run([qemu, "-cpu", cpu, busybox] + argv, input=stdin.encode(),
                          capture_output=True, timeout=60)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qemu", default="qemu-mipsel-static")
    ap.add_argument("busybox")
    a = ap.parse_args()
    failed = 0
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "a.txt"), "w") as f:
            f.write("one\ntwo\n")
        open(os.path.join(d, "b"), "w").close()
        os.mkdir(os.path.join(d, "sub"))

        for cpu, argv, stdin, want in CASES:
            argv = [x.replace("{dir}", d) for x in argv]
            want = want.replace("{dir}", d)
            r = run(a.qemu, cpu, a.busybox, argv, stdin)
            got = r.stdout.decode(errors="replace")
            if r.returncode != 0 or got != want:
                failed += 1
                print(f"FAILED on {cpu}: {argv}\n  status {r.returncode}\n  got  {got!r}\n"
                      f"  want {want!r}\n  stderr {r.stderr.decode(errors='replace')!r}")

        for cpu in (R1, FPU):
            r = run(a.qemu, cpu, a.busybox, ["--list"], "")
            have = set(r.stdout.decode().split())
            missing = [x for x in REQUIRED if x not in have]
            if r.returncode != 0 or missing:
                failed += 1
                print(f"FAILED on {cpu}: busybox --list (status {r.returncode}) lacks {missing}")

    total = len(CASES) + 2
    print(f"busybox cases: {total - failed} of {total} as expected")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
