#!/usr/bin/env python3
"""Checks which in-image test suites may boot with the small test root.

Most suites start no user program, and their runs boot the test image whose
RAM root holds only the root tree's skeleton; the suites of the source files
listed as needing the full root boot the image that carries busybox, the box
tools and the test programs. A suite file (with the headers it includes) must
be listed when it

  - starts a program (the harness's program runner, or an exec or user-mode
    helper call of its own),
  - reads the image's own archive, or
  - names a path, in a string literal, that the full root holds and the small
    one lacks, or a folder whose contents differ (a literal holding a '%'
    stands for the folder its name is made in).

Every file that does either and is not listed is reported with its reasons,
and the check fails, as it does for a listed file that does not exist; a
listed file the scan finds no reason for is only mentioned (a program name
put together at run time escapes the scan).

usage: ktest-root-check.py --source TOP --full CPIO... --small CPIO
                           [--full-root-sources FILE...]
"""
import argparse
import os
import re
import sys

KERNEL_DIRS = ("init arch/mips drivers kernel mm fs ipc security crypto block lib sound net").split()
# Calls that start a user program.
EXEC_CALL = re.compile(r"\b(do_execve\w*|kernel_execve|call_usermodehelper\w*|request_module\w*|"
                       r"ktest_programs::run)\s*\(")
# The image's own archive (what it holds is the full root's or the small one's).
ARCHIVE_USE = re.compile(r"\b(__initramfs_start|__initramfs_end)\b")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def cpio_paths(path):
    """Every member's path ("/a/b") of one or more concatenated newc archives."""
    with open(path, "rb") as f:
        data = f.read()
    paths = set()
    off = 0
    while off + 110 <= len(data):
        if data[off:off + 6] != b"070701":
            # Archives are padded to 4 bytes; zeros may follow a trailer.
            if data[off:off + 4] == b"\0\0\0\0":
                off += 4
                continue
            raise SystemExit(f"{path}: bad cpio header at {off}")
        fields = [int(data[off + 6 + 8 * i:off + 14 + 8 * i], 16) for i in range(13)]
        size, namesize = fields[6], fields[11]
        name = data[off + 110:off + 110 + namesize - 1].decode()
        off = (off + 110 + namesize + 3) & ~3
        off = (off + size + 3) & ~3
        if name != "TRAILER!!!" and name != ".":
            paths.add("/" + name.lstrip("./"))
    return paths


def literals_and_code(text):
    """The source's string literals (adjacent ones joined) and its code with
    comments and literals blanked out."""
    lits, code = [], []
    i, n = 0, len(text)
    pending = None  # a literal that a following one may extend
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
            continue
        if c == '"' or c == "'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            body = text[i + 1:j]
            i = j + 1
            if c == '"':
                pending = body if pending is None else pending + body
            code.append(" ")
            continue
        if not c.isspace() and pending is not None:
            lits.append(pending)
            pending = None
        code.append(c)
        i += 1
    if pending is not None:
        lits.append(pending)
    return lits, "".join(code)


def suite_files(top):
    """Every suite source (.cpp) below a tests/ folder of the kernel's
    folders, relative to top."""
    found = []
    for d in KERNEL_DIRS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(top, d)):
            dirnames.sort()
            for name in sorted(filenames):
                rel = os.path.relpath(os.path.join(dirpath, name), top)
                if "/tests/" in rel and name.endswith(".cpp"):
                    found.append(rel)
    return found


def reasons_for(files, top, missing, cache):
    """Why a group with these files needs the full root (empty: it does not)."""
    seen, todo, found = set(), list(files), []
    while todo:
        f = todo.pop()
        if f in seen or not os.path.isfile(f):
            continue
        seen.add(f)
        if f not in cache:
            with open(f, encoding="utf-8", errors="replace") as fh:
                text = fh.read()
            cache[f] = literals_and_code(text), INCLUDE.findall(text)
        (lits, code), includes = cache[f]
        # The harness's shared headers come along ("tests/kernel/x.h").
        for inc in includes:
            for base in (top, os.path.dirname(f)):
                todo.append(os.path.normpath(os.path.join(base, inc)))
        rel = os.path.relpath(f, top)
        for m in EXEC_CALL.finditer(code):
            found.append(f"{rel}: starts a program ({m.group(1)})")
        for m in ARCHIVE_USE.finditer(code):
            found.append(f"{rel}: reads the image's own archive ({m.group(1)})")
        for lit in lits:
            path = lit.split("%")[0]
            if not path.startswith("/") or any(ch.isspace() for ch in path):
                continue
            # A name put together at run time stands for its whole folder.
            if lit != path:
                path = path[:path.rindex("/") + 1]
            stem = path.rstrip("/")
            if not stem:
                continue
            if stem in missing:
                found.append(f'{rel}: "{lit}" ({stem} is only in the full root)')
            elif any(p.startswith(stem + "/") for p in missing):
                found.append(f'{rel}: "{lit}" (what is in {stem} is only in the full root)')
    return sorted(set(found))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--source", required=True, help="the checkout")
    ap.add_argument("--full", required=True, nargs="+", help="the full root's archives")
    ap.add_argument("--small", required=True, help="the small root's archive")
    ap.add_argument("--full-root-sources", nargs="*", default=[],
                    help="suite files (relative to the checkout) whose suites boot the full root")
    a = ap.parse_args(argv)

    full = set().union(*(cpio_paths(p) for p in a.full))
    small = cpio_paths(a.small)
    missing = full - small
    files = suite_files(a.source)
    listed = set(a.full_root_sources)
    cache = {}
    bad = 0
    for rel in files:
        reasons = reasons_for([os.path.join(a.source, rel)], a.source, missing, cache)
        if reasons and rel not in listed:
            bad += 1
            print(f"{rel}: its suites need the full root but boot the small one:")
            for r in reasons:
                print(f"    {r}")
        elif rel in listed and not reasons:
            print(f"{rel}: listed for the full root; the scan finds nothing it needs there")
    for rel in sorted(listed - set(files)):
        bad += 1
        print(f"{rel}: listed for the full root, but there is no such suite file")
    print(f"ktest roots: {len(files) - len(listed)} suite files on the small root ({len(small)} entries), "
          f"{len(listed)} on the full one ({len(full)} entries); {bad} wrong")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
