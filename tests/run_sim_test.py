#!/usr/bin/env python3
"""Checks the boot harness itself: kernel messages taken out of the user
lines they cut, and the host limits of run-sim.py (CPU time ends a spinning
simulator, a waiting one is left to the wall clock). Stand-in simulators
are small host scripts."""
import os
import stat
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import console_lines  # noqa: E402
import sim_run  # noqa: E402

# (what the console showed, the lines a test sees)
SPLITS = [
    ("quiet", "[    0.100000] Brought up 2 CPUs\nvm: 12 checks, 0 failed\n",
     ["Brought up 2 CPUs", "vm: 12 checks, 0 failed", ""]),
    ("inside a line", "ulvek-tests: 3 pas[    4.000001] random: nonblocking pool is initialized\nsed, 0 failed\n",
     ["random: nonblocking pool is initialized", "ulvek-tests: 3 passed, 0 failed", ""]),
    ("two messages, two places", "FAI[   10.000000] a\nL[   10.500000] b\n[   10.600000] c\nED line 3\n",
     ["a", "b", "c", "FAILED line 3", ""]),
    ("just before the newline", "done[  123.456789] usb 1-1: new device\n\nnext\n",
     ["usb 1-1: new device", "done", "next", ""]),
    ("unstamped text with brackets", "[1.5] is not a stamp [ 2.1234567]\n",
     ["[1.5] is not a stamp [ 2.1234567]", ""]),
    ("an early line runs into the first stamped one",
     "Kernel command line: " + "x" * 40 + "[    0.000000] PID hash table entries: 16\nvm: ok\n",
     ["Kernel command line: " + "x" * 40, "PID hash table entries: 16", "vm: ok", ""]),
    ("a record cut at the line limit runs into the next", "a [    1.000000] long, cut[    1.000001] next\nb\n",
     ["long, cut", "next", "a b", ""]),
    ("cut, then the run ends", "partial[    1.000000] Kernel panic - not syncing: x\r\n",
     ["Kernel panic - not syncing: x", "partial"]),
]


# What the kernel printed before any program ran (stamps start there).
BOOT = "Ulvek version 4.0.1\n[    0.000000] Booting\n"


def check_splits(problems):
    for name, console, want in SPLITS:
        if not name.startswith("an early line"):
            console, want = BOOT + console, ["Ulvek version 4.0.1", "Booting"] + want
        got = console_lines.lines(console)
        if got != want:
            problems.append(f"lines(), {name}: {got!r}, expected {want!r}")


def fake_sim(folder, name, body):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(f"#!{sys.executable}\n{body}\n")
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return path


def check_harness(problems):
    with tempfile.TemporaryDirectory() as d:
        # The simulator's arguments start with the marks' --append when asked.
        split = fake_sim(d, "split", """import sys
assert (sys.argv[1:3] == ["--append", "printk.time=1"]) == ("marks" in sys.argv[-2]), sys.argv
sys.stdout.write("[    0.000000] Booting\\nvm: 12 che[    3.000000] console noise 7\\ncks, 0 failed\\n")""")
        spin = fake_sim(d, "spin", "while True: pass")
        wait = fake_sim(d, "wait", "import time; time.sleep(2); print('woke')")
        # (case, simulator, run-sim.py's options, the simulator's, status, output)
        cases = [
            ("marks join the cut line", split, ["--kernel-marks", "--expect-line", "vm: 12 checks, 0 failed",
                                                "--expect", "^console noise 7$"], ["marks"], 0, None),
            ("without marks the cut line is not found", split, ["--expect-line", "vm: 12 checks, 0 failed"],
             ["plain"], 1, "no console line equals"),
            ("CPU time ends a spinning simulator", spin, ["--timeout", "1", "--wall-timeout", "60"], [], 1,
             "used 1 s of host CPU time"),
            ("a waiting simulator is left to the wall clock", wait, ["--timeout", "1", "--expect-line", "woke"],
             [], 0, None),
            ("the wall clock still ends it", wait, ["--timeout", "1", "--wall-timeout", "1"], [], 1,
             "did not end within 1 s"),
        ]
        for name, sim, args, sim_args, want_rc, want_text in cases:
            p = subprocess.run([sys.executable, os.path.join(HERE, "run-sim.py"), "--sim", sim, *args, "--",
                                *sim_args, "image"], capture_output=True, text=True, timeout=120)
            if p.returncode != want_rc or (want_text and want_text not in p.stdout):
                problems.append(f"run-sim.py, {name}: status {p.returncode}, output {p.stdout[-400:]!r}")
        # Ended from outside (SIGTERM, as a failed host checker ends the
        # box), run-sim.py still shows what the simulator printed.
        talk = fake_sim(d, "talk", "import sys, time; print('box: said this', flush=True); time.sleep(60)")
        p = subprocess.Popen([sys.executable, os.path.join(HERE, "run-sim.py"), "--sim", talk, "--", "image"],
                             stdout=subprocess.PIPE, text=True)
        time.sleep(1)
        p.terminate()
        out, _ = p.communicate(timeout=30)
        if p.returncode != 1 or "box: said this" not in out or "ended from outside" not in out:
            problems.append(f"run-sim.py ended by SIGTERM: status {p.returncode}, output {out[-400:]!r}")
        # A simulator that has ended is answered at once, not at the next
        # look at its limits: a test's job is free for the next one.
        done = os.path.join(d, "done")
        with open(done, "w") as f:
            f.write("#!/bin/sh\nexit 7\n")
        os.chmod(done, 0o755)
        start = time.monotonic()
        results = {sim_run.run([done], 60, 60)[0] for _ in range(20)}
        took = time.monotonic() - start
        if results != {7} or took > 2.5:
            problems.append(f"sim_run.run of 20 ended simulators: {took:.2f} s, statuses {results}")


def main():
    problems = []
    check_splits(problems)
    check_harness(problems)
    for p in problems:
        print("FAIL: " + p)
    if problems:
        return 1
    print(f"PASS: {len(SPLITS)} console cases, harness limits")
    return 0


if __name__ == "__main__":
    sys.exit(main())
