#!/usr/bin/env python3
"""Boots an image on the board simulator and checks what the console shows.

usage: run-sim.py --sim ulvek-box [--status N] [--expect REGEX]... [--expect-line TEXT]...
                  [--reject REGEX]... [--kernel-marks] [--timeout CPU-SECONDS]
                  [--wall-timeout SECONDS] -- SIM-ARGS... IMAGE

The run passes when the simulator exits with the expected status, every
--expect regular expression matches some console line, every --expect-line
equals some console line exactly, and no --reject expression matches.
Console text is taken from the simulator's standard output with CR removed.

--kernel-marks boots with the kernel's console lines stamped, so that a
kernel message printed inside a program's line is taken out of it before
the lines are matched (console_lines.py). ULVEK_CONSOLE_NOISE=US in the
environment provokes such messages: a process beside init writes them to
the kernel's log, US microseconds apart (0: back to back), while the
boot's programs run.

ULVEK_INTERLEAVE_SEED=N in the environment runs the boot with the two thread
processors interleaved at random in small quanta from seed N (make
wifi-interleave runs whole groups of boots so).

--timeout counts the simulator's CPU time, which a loaded host stretches
in wall time without bringing it nearer; --wall-timeout is the backstop for
a simulator that waits for ever (sim_run.py).
"""
import argparse
import os
import re
import shlex
import signal
import sys
import tempfile

import console_lines
import sim_run

# Init's wrapper for ULVEK_CONSOLE_NOISE (in the box's root tree).
NOISE_INIT = "/usr/libexec/ulvek-console-noise"


def with_noise(args, pause_us):
    """The simulator's arguments with init (rdinit= or init= followed by
    its own arguments after "--") started through NOISE_INIT."""
    out, done = [], False
    for x in args:
        if not done:
            y = re.sub(r"(?<![\w.])((?:rd)?init=)(\S+) -- ",
                       lambda m: f"console_noise_us={pause_us} {m[1]}{NOISE_INIT} -- {m[2]} ", x, count=1)
            done = y != x
            x = y
        out.append(x)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sim", required=True)
    ap.add_argument("--status", type=int, default=0)
    ap.add_argument("--expect", action="append", default=[])
    ap.add_argument("--expect-line", action="append", default=[])
    ap.add_argument("--reject", action="append", default=[])
    # Host CPU seconds of the simulator (its own --cpu-timeout comes first);
    # the wall clock's backstop is six times that unless given.
    ap.add_argument("--timeout", type=float, default=330)
    ap.add_argument("--wall-timeout", type=float, default=None)
    ap.add_argument("--kernel-marks", action="store_true")
    # Keystrokes fed to the simulator's standard input (Python escapes: \\r, \\x03 ...),
    # from a file, so that they reach the guest at the same times on every run.
    ap.add_argument("--input", default=None)
    ap.add_argument("rest", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    args = a.rest[1:] if a.rest and a.rest[0] == "--" else a.rest
    if a.kernel_marks:
        # First on the command line: what follows a "--" there is init's.
        args = ["--append", console_lines.KERNEL_MARKS] + args
    seed = os.environ.get("ULVEK_INTERLEAVE_SEED", "")
    if seed:
        args = ["--interleave", "random", "--seed", str(int(seed)), "--quantum", "8"] + args
    noise = os.environ.get("ULVEK_CONSOLE_NOISE", "")
    if noise:
        args = with_noise(args, int(noise))
    cmd = [a.sim] + args
    # The log names the image (and so the root) each run booted.
    print("run-sim: " + shlex.join(cmd), flush=True)
    if a.wall_timeout is None:
        a.wall_timeout = 6 * a.timeout
    # Ended from outside (a host checker that failed first, the bed going
    # away): what the box printed until then is the evidence, so it is
    # shown rather than lost with this process.
    def stop(signum, frame):
        raise sim_run.Stopped()

    signal.signal(signal.SIGTERM, stop)
    try:
        if a.input is None:
            status, out, err = sim_run.run(cmd, a.timeout, a.wall_timeout)
        else:
            keys = a.input.encode("latin-1").decode("unicode_escape").encode("latin-1")
            with tempfile.TemporaryFile() as f:
                f.write(keys)
                f.seek(0)
                status, out, err = sim_run.run(cmd, a.timeout, a.wall_timeout, stdin=f)
    except sim_run.Stopped as stopped:
        sys.stdout.write(stopped.out.decode("utf-8", "replace").replace("\r", ""))
        print("FAIL: ended from outside while the simulator ran", flush=True)
        return 1
    if isinstance(status, str):
        sys.stdout.write(out.decode("utf-8", "replace"))
        print(f"FAIL: {' '.join(cmd)} {status}")
        return 1
    out = out.decode("utf-8", "replace").replace("\r", "")
    err = err.decode("utf-8", "replace")
    lines = console_lines.lines(out) if a.kernel_marks else out.split("\n")
    problems = []
    if status != a.status:
        problems.append(f"exit status {status}, expected {a.status}")
    for rx in a.expect:
        if not any(re.search(rx, l) for l in lines):
            problems.append(f"no console line matches {rx!r}")
    for want in a.expect_line:
        if want not in lines:
            problems.append(f"no console line equals {want!r}")
    for rx in a.reject:
        bad = [l for l in lines if re.search(rx, l)]
        if bad:
            problems.append(f"console line matches {rx!r}: {bad[0]!r}")
    sys.stdout.write(out)
    if err:
        sys.stdout.write("--- simulator stderr ---\n" + err)
    if problems:
        print("FAIL: " + "; ".join(problems))
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
