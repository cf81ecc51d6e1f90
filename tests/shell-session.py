#!/usr/bin/env python3
"""Types commands into the box's console shell and checks what comes back.

usage: shell-session.py --sim ulvek-box --script FILE [--timeout S] -- SIM-ARGS... IMAGE

The script holds one step per line:
    prompt REGEX      the shell's prompt (searched for after each command)
    send TEXT         type TEXT and Enter, then wait for the prompt again
    expect REGEX      a line printed since the last "send" must match
    reject REGEX      no line printed since the last "send" may match
    forbid REGEX      no console line of the whole run may match (checked at the end)
    final TEXT        type TEXT and Enter, then wait for the simulator to end
    status N          the status the simulator must end with (default 0)
Blank lines and lines starting with "#" are skipped. The first prompt is
awaited before anything is typed, so keys never reach a line nobody reads.
The kernel's console lines are stamped, and the lines the checks read have
any kernel message printed inside a line taken out (console_lines.py).
"""
import argparse
import os
import re
import select
import signal
import subprocess
import sys
import time

import console_lines


class Console:
    """The simulator's standard output, read as it comes, CR removed."""

    def __init__(self, proc):
        self.proc = proc
        self.text = ""
        self.mark = 0

    def _read(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        ready, _, _ = select.select([self.proc.stdout], [], [], left)
        if not ready:
            return False
        chunk = os.read(self.proc.stdout.fileno(), 4096)
        if not chunk:
            return False
        self.text += chunk.decode("utf-8", "replace").replace("\r", "")
        return True

    def wait_for(self, rx, deadline):
        """Waits until rx matches the text after the mark; moves the mark past it."""
        pat = re.compile(rx, re.M)
        while True:
            m = pat.search(self.text, self.mark)
            if m:
                since = self.text[self.mark:m.start()]
                self.mark = m.end()
                return since
            if not self._read(deadline):
                return None

    def drain(self, deadline):
        while self._read(deadline):
            pass


WORDS = ("prompt", "send", "expect", "reject", "forbid", "final", "status")


def parse(path, words=WORDS):
    steps = []
    with open(path) as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            word, _, arg = line.partition(" ")
            if word not in words:
                sys.exit(f"{path}:{n}: unknown step {word!r}")
            steps.append((word, arg, n))
    return steps


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sim", required=True)
    ap.add_argument("--script", required=True)
    ap.add_argument("--timeout", type=float, default=120, help="seconds per step")
    ap.add_argument("rest", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    args = a.rest[1:] if a.rest and a.rest[0] == "--" else a.rest
    steps = parse(a.script)
    # First on the command line: what follows a "--" there is init's.
    args = ["--append", console_lines.KERNEL_MARKS] + args
    proc = subprocess.Popen([a.sim] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    con = Console(proc)
    prompt, status, output, problems = None, 0, "", []
    forbidden = [arg for word, arg, _ in steps if word == "forbid"]

    def type_line(text):
        proc.stdin.write(text.encode() + b"\r")
        proc.stdin.flush()

    try:
        for word, arg, n in steps:
            deadline = time.monotonic() + a.timeout
            if word == "prompt":
                prompt = arg
                if con.wait_for(prompt, deadline) is None:
                    problems.append(f"line {n}: no prompt {prompt!r} within {a.timeout} s")
                    break
            elif word == "send":
                type_line(arg)
                output = con.wait_for(prompt, deadline)
                if output is None:
                    problems.append(f"line {n}: {arg!r} did not come back to the prompt")
                    break
                output = "\n".join(console_lines.lines(output))
            elif word == "expect":
                if not re.search(arg, output, re.M):
                    problems.append(f"line {n}: no output line matches {arg!r}")
            elif word == "reject":
                bad = re.search(arg, output, re.M)
                if bad:
                    problems.append(f"line {n}: output matches {arg!r}: {bad.group(0)!r}")
            elif word == "status":
                status = int(arg)
            elif word == "final":
                type_line(arg)
                try:
                    code = proc.wait(timeout=a.timeout)
                except subprocess.TimeoutExpired:
                    problems.append(f"line {n}: {arg!r} did not end the run")
                    break
                con.drain(time.monotonic() + 5)
                if code != status:
                    problems.append(f"exit status {code}, expected {status}")
    finally:
        if problems and proc.poll() is None:
            ask_state(proc, con)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
            con.drain(time.monotonic() + 1)
    return verdict(con.text, forbidden, problems, "console")


def ask_state(proc, con):
    """A guest gone silent: the simulator prints both processors' state
    twice, two seconds apart, so the log shows where the guest is and
    whether its time still moves (or that the simulator itself is stuck)."""
    for _ in range(2):
        try:
            proc.send_signal(signal.SIGUSR1)
        except ProcessLookupError:
            return
        con.drain(time.monotonic() + 2)


def verdict(text, forbidden, problems, where):
    """Adds the forbidden texts found in `text` (the `where` the session
    saw) to problems, prints the text and PASS or FAIL; the exit status."""
    lines = "\n".join(console_lines.lines(text))
    for rx in forbidden:
        bad = re.search(rx, lines, re.M)
        if bad:
            problems.append(f"{where} matches {rx!r}: {bad.group(0)!r}")
    sys.stdout.write(text)
    if problems:
        print("FAIL: " + "; ".join(problems))
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
