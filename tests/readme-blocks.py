#!/usr/bin/env python3
"""Runs the command blocks of README.md and docs/*.md as they are written,
so that an example that stops working is seen.

usage: readme-blocks.py --top CHECKOUT --kinds KIND,... [--list] [--only REGEX]

Every block (indented by four spaces, or fenced with ```) follows a marker
line that says how it is checked, with a blank line or nothing between:

  <!-- check: run [timeout=S] -->   run by bash, stopping at the first failure
  <!-- check: box [timeout=S] -->   the same, typing at the box's shell prompt
                                    the block's "# then...: COMMANDS" comment,
                                    then poweroff: the run must end by itself,
                                    every command must succeed, and the console
                                    must show no kernel panic or oops
  <!-- check: syntax -->            bash -n; each `make TARGET` as `make -n`;
                                    each program named by a path must exist
  <!-- check: skip WHY -->          not run (WHY says what checks it instead)

A run or box marker may also say group=NAME: --group NAME runs only the
blocks of that group, --group none only those of no group (the default,
all, runs every block), so that long walkthroughs can run beside the rest.

A block without a marker fails the check, and so does a link to a file of
the checkout or to a heading that is not there (with run or syntax). Blocks run in a scratch copy of
the checkout's top (links to its folders; build/host linked, build/mips a
folder of links with copies of the flash images), so files an example makes stay
out of the checkout. There `make` keeps the trees as they are built (it
runs with "-o all -o host -o mips -o boot-parts -o lab-parts"): the test checks the examples, not the
build. A block that exits 77 (the network bed on a host without what it
needs) is skipped with its reason; the test then exits 77 when nothing
failed.
"""
import argparse
import glob
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

MARK = re.compile(r"^<!-- check: (run|box|syntax|skip)\b(.*?)-->\s*$")
THEN = re.compile(r"#\s*then[^:]*:\s*(.+)$")
MAKE_PRELUDE = "make() { command make -o all -o host -o mips -o boot-parts -o lab-parts \"$@\"; }\n"
FLASH_IMAGES = ("flash.img", "lab-flash.img")  # copied: make run and run-lab write to them


def blocks(path):
    """(line, kind, options, text) for each command block of a Markdown file."""
    lines = open(path).read().split("\n")
    out = []
    i = 0
    while i < len(lines):
        line = lines[i]
        fenced = line.startswith("```")
        indented = line.startswith("    ") and (i == 0 or not lines[i - 1].strip())
        if not (fenced or indented):
            i += 1
            continue
        start = i
        if fenced:
            i += 1
            body = []
            while i < len(lines) and not lines[i].startswith("```"):
                body.append(lines[i])
                i += 1
            i += 1
        else:
            body = []
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                body.append(lines[i][4:])
                i += 1
            while body and not body[-1].strip():
                body.pop()
        j = start - 1
        while j >= 0 and not lines[j].strip():
            j -= 1
        m = MARK.match(lines[j]) if j >= 0 else None
        kind, opts = (m.group(1), m.group(2).strip()) if m else (None, "")
        out.append((start + 1, kind, opts, "\n".join(body) + "\n"))
    return out


LINK = re.compile(r"\]\(([^)\s]+)\)")


def slug(heading):
    """A heading's anchor as Markdown renderers make it."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def broken_links(path):
    """Links to files of the checkout, or to their headings, that lead nowhere."""
    text = open(path).read()
    bad = []
    for target in LINK.findall(text):
        if re.match(r"[a-z]+:", target):
            continue
        file, _, anchor = target.partition("#")
        dest = os.path.normpath(os.path.join(os.path.dirname(path), file)) if file else path
        if not os.path.exists(dest):
            bad.append(f"{target}: no such file")
        elif anchor and dest.endswith(".md"):
            heads = {slug(h) for h in re.findall(r"^#+ (.+)$", open(dest).read(), re.M)}
            if anchor not in heads:
                bad.append(f"{target}: no such heading")
    return bad


def option(opts, name, default):
    m = re.search(rf"\b{name}=(\S+)", opts)
    return type(default)(m.group(1)) if m else default


def scratch(top, into, copy_flash):
    """The checkout's top as links, its build trees as described above."""
    for name in os.listdir(top):
        if name not in ("build", "local", ".git"):
            os.symlink(os.path.join(top, name), os.path.join(into, name))
    os.makedirs(os.path.join(into, "build", "mips"))
    host = os.path.join(top, "build", "host")
    if os.path.isdir(host):
        os.symlink(host, os.path.join(into, "build", "host"))
    mips = os.path.join(top, "build", "mips")
    if os.path.isdir(mips):
        for name in os.listdir(mips):
            src, dst = os.path.join(mips, name), os.path.join(into, "build", "mips", name)
            if name in FLASH_IMAGES and copy_flash:
                # The product image as the build made it (make run writes
                # flash.img, which may hold anything a user left there).
                built = os.path.join(mips, "flash-built.img")
                if name == "flash.img" and os.path.exists(built):
                    src = built
                shutil.copyfile(src, dst)
            else:
                os.symlink(src, dst)


def then_commands(text):
    """The commands a block's "# then...: COMMANDS" comments give the box."""
    return [m.group(1).strip() for m in map(THEN.search, text.splitlines()) if m]


class Console:
    """The block's output as it comes, and a way to answer its prompts as
    a person would: after the box's shell shows its prompt and the console
    has been quiet for a moment (devices still being found print first)."""

    # A shell's prompt at the start of a line; kernel messages may follow it.
    PROMPT = re.compile(rb"(?m)^[^\s#$]*[#$] ")

    def __init__(self, proc):
        self.proc, self.out, self.last = proc, bytearray(), time.monotonic()
        self.mark = 0  # where the output after the last typed line starts
        self.lock = threading.Lock()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        while True:
            b = self.proc.stdout.read1(4096)
            if not b:
                return
            with self.lock:
                self.out += b
                self.last = time.monotonic()

    def text(self):
        with self.lock:
            return self.out.decode(errors="replace").replace("\r", "")

    def type(self, line, deadline, quiet):
        while time.monotonic() < deadline and self.proc.poll() is None:
            with self.lock:
                ready = self.PROMPT.search(self.out, self.mark) and time.monotonic() - self.last >= quiet
                if ready:
                    self.out += b"\n"  # what was typed ends the prompt's line
                    self.mark = len(self.out)
            if ready:
                self.proc.stdin.write(line.encode() + b"\n")
                self.proc.stdin.flush()
                return True
            time.sleep(0.1)
        return False


def program_paths(text):
    """Programs named by a path at the start of a command."""
    found = []
    for line in text.splitlines():
        line = line.split("#", 1)[0]
        for part in re.split(r"&&|\|\||;|\|", line):
            try:
                words = shlex.split(part)
            except ValueError:
                continue
            if words and "/" in words[0] and not words[0].startswith("-"):
                found.append(words[0])
    return found


def check_syntax(text, cwd):
    r = subprocess.run(["bash", "-n"], input=text, text=True, capture_output=True, cwd=cwd)
    if r.returncode:
        return f"bash -n: {r.stderr.strip()}"
    for prog in program_paths(text):
        if not os.access(os.path.join(cwd, prog), os.X_OK):
            return f"{prog}: no such program"
    for line in text.splitlines():
        m = re.match(r"\s*make\s+(.*?)\s*(#.*)?$", line)
        if m:
            r = subprocess.run(["bash", "-c", MAKE_PRELUDE + "make -n " + m.group(1)], cwd=cwd,
                               capture_output=True, text=True)
            if r.returncode:
                return f"make -n {m.group(1)}: {r.stderr.strip()[-300:]}"
    return None


def run_block(kind, opts, text, cwd, settle):
    """None when the block did what it shows; 'skip: why', or the failure."""
    timeout = option(opts, "timeout", 120 if kind == "box" else 60)
    deadline = time.monotonic() + timeout
    proc = subprocess.Popen(["bash", "-c", "set -e\n" + MAKE_PRELUDE + text], cwd=cwd, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    RUNNING[:] = [proc]
    console = Console(proc)
    then = then_commands(text) if kind == "box" else []
    typed = True
    if kind == "box":
        for cmd in then + ["poweroff"]:
            typed = typed and console.type(cmd if cmd == "poweroff" else f"{cmd}; echo readme-box-status=$?",
                                           deadline, settle)
    proc.stdin.close()
    try:
        proc.wait(max(1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        return f"still running after {timeout} s\n{console.text()[-2000:]}"
    time.sleep(0.2)  # the reader's last bytes
    out = console.text()
    if proc.returncode == 77:
        said = re.findall(r"SKIPPED: (.+)", out)
        return "skip: " + (said[-1] if said else "the block exited 77")
    if proc.returncode:
        return f"status {proc.returncode}\n{out[-3000:]}"
    if kind == "box":
        statuses = re.findall(r"^readme-box-status=(\d+)", out, re.M)
        for bad in ("Kernel panic", "Oops[", "Unable to handle kernel"):
            if bad in out:
                return f"the console shows '{bad}'\n{out[-3000:]}"
        if not typed or len(statuses) != len(then) or any(st != "0" for st in statuses):
            return f"the box's commands gave {statuses}, {len(then)} expected 0\n{out[-3000:]}"
    return None


RUNNING = []  # the block's process, whose session goes when the checker is stopped


def stop(signum, _frame):
    for proc in RUNNING:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    sys.exit(128 + signum)


def main():
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, stop)
    ap = argparse.ArgumentParser()
    ap.add_argument("--top", required=True)
    ap.add_argument("--kinds", default="run,box,syntax")
    ap.add_argument("--group", default="all", help="all, none (blocks of no group) or a group's name")
    ap.add_argument("--list", action="store_true", help="list the blocks and their markers only")
    ap.add_argument("--only", help="run only the blocks whose 'FILE:LINE: first line' matches")
    ap.add_argument("--settle", type=float, default=2.5,
                    help="seconds of a quiet console after the prompt before typing")
    a = ap.parse_args()
    top = os.path.abspath(a.top)
    kinds = set(a.kinds.split(","))
    files = [os.path.join(top, "README.md")] + sorted(glob.glob(os.path.join(top, "docs", "*.md")))
    failed = skipped = ran = 0
    with tempfile.TemporaryDirectory(prefix="readme-blocks-") as cwd:
        if not a.list:
            scratch(top, cwd, "box" in kinds)
        for path in files:
            rel = os.path.relpath(path, top)
            if kinds & {"run", "syntax"}:
                for why in broken_links(path):
                    print(f"FAIL {rel}: a link {why}")
                    failed += 1
            for line, kind, opts, text in blocks(path):
                where = f"{rel}:{line}"
                first = text.splitlines()[0] if text.strip() else ""
                if kind is None:
                    print(f"FAIL {where}: a command block without a '<!-- check: ... -->' marker: {first}")
                    failed += 1
                    continue
                if a.list:
                    print(f"{where}: {kind} {opts}: {first}")
                    continue
                if kind == "skip" or kind not in kinds:
                    continue
                if a.group != "all" and option(opts, "group", "none") != a.group:
                    continue
                if a.only and not re.search(a.only, f"{where}: {first}"):
                    continue
                ran += 1
                why = check_syntax(text, cwd) if kind == "syntax" else run_block(kind, opts, text, cwd, a.settle)
                if why is None:
                    print(f"ok   {where} ({kind}): {first}")
                elif why.startswith("skip: "):
                    print(f"SKIPPED: {where}: {why[6:]}")
                    skipped += 1
                else:
                    print(f"FAIL {where} ({kind}): {first}\n  {why}")
                    failed += 1
    print(f"readme-blocks: {ran} blocks checked, {failed} failed, {skipped} skipped")
    return 1 if failed else 77 if skipped else 0


if __name__ == "__main__":
    sys.exit(main())
