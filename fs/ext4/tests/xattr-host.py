#!/usr/bin/env python3
"""Extended attributes between the host's debugfs and the box.

prepare IMG: makes /xa with two files and sets attributes on them with
debugfs (small ones in the inode, 500-byte ones in blocks, a trusted one).
check IMG: after the box's flash_volume suite changed them, reads every
attribute of /xa back with debugfs and compares names and values with what
the box's changes must leave; the two files given one set by the box share
one block.

usage: xattr-host.py prepare|check IMG
"""
import os
import re
import subprocess
import sys
import tempfile


def pattern(n, seed):
    # As the box's test makes its values.
    return bytes((seed + k * 7) & 0xFF for k in range(n))


def debugfs(img, cmds, write=False):
    args = ["debugfs"] + (["-w"] if write else []) + ["-f", "-", img]
    return subprocess.run(args, input="\n".join(cmds) + "\n", capture_output=True, text=True, check=True).stdout


def prepare(img, work):
    big = os.path.join(work, "big")
    with open(big, "wb") as f:
        f.write(pattern(500, 1))
    one = os.path.join(work, "one")
    with open(one, "wb") as f:
        f.write(b"x")
    debugfs(img, ["mkdir /xa", "write %s /xa/f1" % one, "write %s /xa/f2" % one,
                  "ea_set /xa/f1 user.host_small hello",
                  "ea_set -f %s /xa/f1 user.host_big" % big,
                  "ea_set -f %s /xa/f2 user.host_big" % big,
                  "ea_set /xa/f1 trusted.t tv"], write=True)


EXPECTED = {
    "/xa/f1": {"user.host_small": b"world!", "user.box": b"box", "user.host_big": pattern(500, 1)},
    "/xa/f2": {},
    "/xa/new1": {"user.shared": pattern(600, 2)},
    "/xa/new2": {"user.shared": pattern(600, 2)},
    "/xa/dir": {"user.d": b"dv"},
}


def debugfs_each(img, cmds):
    """Each command's output, from one debugfs run for them all (split at
    the command lines it echoes): a run for each cost more than the
    checks."""
    parts = re.split(r"^debugfs: .*\n", debugfs(img, cmds), flags=re.M)[1:]
    if len(parts) != len(cmds):
        raise SystemExit("debugfs gave %d outputs for %d commands" % (len(parts), len(cmds)))
    return parts


def names(ea_list):
    # "system.data" holds a small file's content on inline-data volumes.
    return sorted(m.group(1) for m in re.finditer(r"^  (\S+) \(\d+\)", ea_list, re.M) if m.group(1) != "system.data")


def acl_block(stat):
    m = re.search(r"File ACL: (\d+)", stat)
    return int(m.group(1)) if m else 0


def check(img, work):
    paths = list(EXPECTED)
    acl_paths = ["/xa/new1", "/xa/new2", "/xa/f2"]
    outs = debugfs_each(img, ["ea_list %s" % p for p in paths] + ["stat %s" % p for p in acl_paths])
    listed = {p: names(o) for p, o in zip(paths, outs)}
    acl = {p: acl_block(o) for p, o in zip(acl_paths, outs[len(paths):])}
    # The values of the files whose names are right, each to a file of its own.
    gets = [(path, name, os.path.join(work, "value%d" % i))
            for i, (path, name) in enumerate((path, name) for path, want in EXPECTED.items()
                                             if listed[path] == sorted(want) for name in want)]
    if gets:
        debugfs(img, ["ea_get -f %s %s %s" % (out, path, name) for path, name, out in gets])
    got_value = {}
    for path, name, out in gets:
        with open(out, "rb") as f:
            got_value[path, name] = f.read()
    bad = []
    for path, want in EXPECTED.items():
        got = listed[path]
        if got != sorted(want):
            bad.append("%s: names %s, want %s" % (path, got, sorted(want)))
            continue
        for name, value in want.items():
            v = got_value[path, name]
            if v != value:
                bad.append("%s: %s is %r..., want %r..." % (path, name, v[:16], value[:16]))
    b1, b2 = acl["/xa/new1"], acl["/xa/new2"]
    if not b1 or b1 != b2:
        bad.append("new1 and new2 do not share one block (%d, %d)" % (b1, b2))
    if acl["/xa/f2"]:
        bad.append("/xa/f2 keeps an attribute block")
    for b in bad:
        print("FAIL xattr:", b)
    return not bad


def main():
    mode, img = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as work:
        if mode == "prepare":
            prepare(img, work)
        elif not check(img, work):
            sys.exit(1)


if __name__ == "__main__":
    main()
