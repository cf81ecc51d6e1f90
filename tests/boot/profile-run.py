#!/usr/bin/env python3
"""A short profiled boot against the same boot without --profile.

usage: profile-run.py SIM IMAGE WORKDIR

The box hashes 2 MiB of zeros (md5sum, whose block function is nearly all
of its time). The zeros come from /dev/zero through head, which only copies
them in large reads and writes: a source that spends user time of its own
(yes, say) competes with md5sum for the five hottest places by a share that
depends on how the two processors happened to interleave the pipeline. The two runs must show the same console, exit status,
instruction counts and virtual time: sampling may not change the run. The
report must name md5_process_block64 among the user functions, the md5sum
process holding most of its samples in user mode, and the folded stacks
must hold it under md5sum's own frames.
"""
import os
import re
import subprocess
import sys

sim, image, work = sys.argv[1:4]
os.makedirs(work, exist_ok=True)
cmd = ('noflash panic=1 rdinit=/bin/busybox -- sh -c '
       '"mount -t devtmpfs dev /dev; head -c 2097152 /dev/zero | md5sum; poweroff -f"')
base = [sim, "--stats", "--timeout", "60", "--wall-timeout", "600", "--append", cmd, image]
report = os.path.join(work, "profile.txt")


def run(extra):
    p = subprocess.run(base[:1] + extra + base[1:], capture_output=True, text=True)
    stats = [l for l in p.stderr.splitlines() if " instructions (tp0 " in l]
    # The figures of the run itself, without the host's wall and CPU time
    # or the count of loops the interpreter happened to fast-forward.
    figures = re.sub(r"; \d+ in skipped loops|, [\d.]+ s wall.*", "", stats[0]) if stats else ""
    return p.returncode, p.stdout, figures


plain = run([])
profiled = run(["--profile", report, "--profile-period", "2000"])
failed = []
if plain[0] != 0 or "b2d1236c286a3c0704224fe4105eca49" not in plain[1]:
    failed.append(f"the plain run failed: status {plain[0]}")
for what, a, b in (("status", plain[0], profiled[0]), ("console", plain[1], profiled[1]),
                   ("figures", plain[2], profiled[2])):
    if a != b:
        failed.append(f"--profile changed the run's {what}: {a!r} against {b!r}")

text = open(report).read() if os.path.exists(report) else ""
user = text.split("user functions", 1)[1].split("\ninstructions", 1)[0] if "user functions" in text else ""
top = [l for l in user.splitlines()[2:7]]
if not any("md5_process_block64 (busybox_unstripped)" in l for l in top):
    failed.append("md5_process_block64 is not among the five hottest user functions:\n" + "\n".join(top))
m = re.search(r"^\s+(\d+)\s+([\d.]+)%\s+([\d.]+)%\s+([\d.]+)%\s+md5sum$", text, re.M)
if not m or float(m.group(4)) > 50:
    failed.append("no md5sum process mostly in user mode in the report")
folded = open(report + ".folded").read() if os.path.exists(report + ".folded") else ""
if not re.search(r"^md5sum;.*md5_hash;md5_process_block64 \d+$", folded, re.M):
    failed.append("no md5sum;...;md5_hash;md5_process_block64 stack in the folded file")
if not re.search(r"_\[k\] \d+$", folded, re.M):
    failed.append("no kernel frames in the folded file")

for f in failed:
    print("FAIL:", f)
if failed:
    print(text[:4000])
    sys.exit(1)
print("profile-run: same run with and without --profile; report and stacks name md5sum's block function")
