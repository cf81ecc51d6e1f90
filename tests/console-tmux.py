#!/usr/bin/env python3
"""Drives the box's console through a real terminal, as a person would.

usage: console-tmux.py --sim ulvek-box --script FILE [--timeout S] -- SIM-ARGS... IMAGE

The simulator runs in a detached tmux session (its console on the pane's
terminal, so its input is raw keys and its output is what a screen shows);
keys go in with send-keys and the screen comes back with capture-pane.
The script holds one step per line:
    prompt REGEX    the shell's prompt, awaited first and after each "send"
    send TEXT       type TEXT and Enter, then wait for the prompt again
    type TEXT       type TEXT (no Enter), without waiting
    press KEYS      press tmux keys (C-c, C-z, BSpace, Enter, ...), without waiting
    wait REGEX      wait until REGEX shows after what was matched last
    pause S         let S seconds pass
    quiet S         the screen must not change for S seconds
    expect REGEX    a line shown since the last "send" or "wait" must match
    reject REGEX    no line shown since then may match
    forbid REGEX    no line of the whole run may match (checked at the end)
    final TEXT      type TEXT and Enter, then wait for the simulator to end
    status N        the status the simulator ended with (after "final"; 128+S
                    for a signal S)
Lines of the screen are compared with trailing blanks removed.
"""
import argparse
import importlib.util
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("shell_session", os.path.join(HERE, "shell-session.py"))
shell_session = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(shell_session)

RANDOM_READY = re.compile(r"random: \w+ pool is initialized\n")
WORDS = ("prompt", "send", "type", "press", "wait", "pause", "quiet", "expect", "reject", "forbid", "final",
         "status")


class Pane(shell_session.Console):
    """The pane's history and screen as one text; the session's waiting is shell-session's."""

    def __init__(self, tmux):
        super().__init__(None)
        self.tmux = tmux

    def capture(self):
        out = self.tmux("capture-pane", "-p", "-J", "-S", "-", "-t", "box", check=False)
        lines = [line.rstrip() for line in out.split("\n")]
        while lines and not lines[-1]:
            lines.pop()
        # The random pool's notice comes when the pool has gathered enough,
        # at no fixed point of the session, and may split a line it lands in.
        return RANDOM_READY.sub("", "\n".join(lines) + "\n")

    def _read(self, deadline):
        # The screen only grows at its end (and the line being typed changes),
        # so positions before the mark stay where they were.
        while time.monotonic() < deadline:
            text = self.capture()
            if text != self.text:
                self.text = text
                return True
            time.sleep(0.05)
        return False

    def alive(self):
        # Only tmux's own word ends it: an answer lost to a busy server is
        # not the simulator's end.
        return self.tmux("display-message", "-p", "-t", "box", "#{pane_dead}", check=False).strip() != "1"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sim", required=True)
    ap.add_argument("--script", required=True)
    ap.add_argument("--timeout", type=float, default=60, help="seconds per step")
    ap.add_argument("rest", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    args = a.rest[1:] if a.rest and a.rest[0] == "--" else a.rest
    steps = shell_session.parse(a.script, WORDS)

    tmpdir = tempfile.mkdtemp(prefix="ulvek-tmux-")
    sock = os.path.join(tmpdir, "sock")
    conf = os.path.join(tmpdir, "tmux.conf")
    with open(conf, "w") as f:
        # Long boots scroll a lot; a dead pane keeps its last screen.
        f.write("set -g history-limit 100000\nset -g remain-on-exit on\nset -g status off\n")

    env = dict(os.environ, TERM=os.environ.get("TERM") or "xterm")
    env.pop("TMUX", None)  # a server of its own even when run inside tmux

    def tmux(*cmd, check=True):
        r = subprocess.run(["tmux", "-S", sock, "-f", conf] + list(cmd), capture_output=True, text=True, env=env)
        if check and r.returncode:
            raise RuntimeError(f"tmux {' '.join(cmd)}: {r.stderr.strip()}")
        return r.stdout

    # The pane's shell notes the simulator's status in a file. tmux's own
    # record of it can be lost: the pane's end (the terminal's last close)
    # may reach tmux first, and while its login-record helper runs, tmux
    # has SIGCHLD at its default, which drops the simulator's exit signal;
    # the simulator then stays a zombie and tmux never reaps it.
    status_file = os.path.join(tmpdir, "status")
    command = shlex.join(["sh", "-c", '"$@"; echo $? >"$0"', status_file, a.sim] + args)
    tmux("new-session", "-d", "-s", "box", "-x", "200", "-y", "50", command)
    pane = Pane(tmux)
    prompt, output, problems = None, "", []
    forbidden = [arg for word, arg, _ in steps if word == "forbid"]

    def keys(*k):
        tmux("send-keys", "-t", "box", *k)

    try:
        for word, arg, n in steps:
            deadline = time.monotonic() + a.timeout
            if word == "prompt":
                prompt = arg
                if pane.wait_for(prompt, deadline) is None:
                    problems.append(f"line {n}: no prompt {prompt!r} within {a.timeout} s")
                    break
            elif word == "send":
                keys("-l", arg)
                keys("Enter")
                output = pane.wait_for(prompt, deadline)
                if output is None:
                    problems.append(f"line {n}: {arg!r} did not come back to the prompt")
                    break
            elif word == "type":
                keys("-l", arg)
            elif word == "press":
                keys(*arg.split())
            elif word == "wait":
                output = pane.wait_for(arg, deadline)
                if output is None:
                    problems.append(f"line {n}: {arg!r} did not show within {a.timeout} s")
                    break
            elif word == "pause":
                time.sleep(float(arg))
            elif word == "quiet":
                before = pane.capture()
                time.sleep(float(arg))
                if pane.capture() != before:
                    problems.append(f"line {n}: the screen changed within {arg} s")
            elif word == "expect":
                if not re.search(arg, output, re.M):
                    problems.append(f"line {n}: no line matches {arg!r}")
            elif word == "reject":
                bad = re.search(arg, output, re.M)
                if bad:
                    problems.append(f"line {n}: a line matches {arg!r}: {bad.group(0)!r}")
            elif word == "final":
                keys("-l", arg)
                keys("Enter")
                while pane.alive() and time.monotonic() < deadline:
                    time.sleep(0.1)
                if pane.alive():
                    problems.append(f"line {n}: {arg!r} did not end the run")
            elif word == "status":
                # Written before the pane's shell ends, so there by now
                # unless the shell itself was ended.
                got = ""
                if os.path.exists(status_file):
                    with open(status_file) as f:
                        got = f.read().strip()
                if got != arg:
                    problems.append(f"line {n}: the simulator ended with status {got or '(none)'}, not {arg}")
        pane._read(time.monotonic() + 0.2)
    finally:
        tmux("kill-server", check=False)
        for name in (sock, conf, status_file):
            if os.path.exists(name):
                os.unlink(name)
        os.rmdir(tmpdir)
    return shell_session.verdict(pane.text, forbidden, problems, "screen")


if __name__ == "__main__":
    sys.exit(main())
