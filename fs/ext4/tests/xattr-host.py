#!/usr/bin/env python3
"""Extended attributes between the host's debugfs and the box.

prepare IMG: makes /xa with three files and sets attributes on them with
debugfs (small ones in the inode, 500-byte ones in blocks, a trusted one,
"security." ones the box has no handler for).
check IMG: after the box's flash_volume suite changed them, reads every
attribute of /xa back with debugfs and compares names and values with what
the box's changes must leave; the two files given one set by the box share
one block.

prepare-grown IMG: the same, and records that the box must grow (the volume
wants more extra inode bytes than they have), checked too.

usage: xattr-host.py prepare|prepare-grown|check IMG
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


def prepare_grown(img, work):
    """Records of 32 extra bytes on a volume that wants 64 (at least 48):
    /xa/g/crowd with four 8-byte attributes (three fit the inode), inline
    files with a small attribute (inl), filling the area (stuck), and with
    an attribute block left no room (fullblk)."""
    files = {"big": 5000 * b"c", "s80": b"%080d" % 7, "s128": b"%0128d" % 9, "full": pattern(4040, 3)}
    for name, content in files.items():
        with open(os.path.join(work, name), "wb") as f:
            f.write(content)
    w = lambda n: os.path.join(work, n)
    debugfs(img, ["ssv want_extra_isize 64", "ssv min_extra_isize 48", "mkdir /xa/g",
                  "write %s /xa/g/crowd" % w("big"), "write %s /xa/g/inl" % w("s80"),
                  "write %s /xa/g/stuck" % w("s128"), "write %s /xa/g/fullblk" % w("s80")]
            + ["ea_set /xa/g/crowd user.c%d v%dv%dv%dv%d" % (k, k, k, k, k) for k in range(4)]
            + ["ea_set /xa/g/inl user.i iv", "ea_set /xa/g/fullblk user.f fv",
               "ea_set -f %s /xa/g/fullblk user.big" % w("full")], write=True)


GROWN = {
    "/xa/g/crowd": ({"user.c%d" % k: b"v%dv%dv%dv%d" % (k, k, k, k) for k in range(4)}, 64, 5000 * b"c"),
    "/xa/g/inl": ({"user.i": b"iv"}, 56, b"%080d" % 7),
    "/xa/g/stuck": ({}, 32, b"%0128d" % 9),
    "/xa/g/fullblk": ({"user.f": b"fv", "user.big": pattern(4040, 3)}, 32, b"%080d" % 7),
}


def check_grown(img, work):
    """The records' extra sizes and contents after the box changed them."""
    bad = []
    paths = list(GROWN)
    outs = debugfs_each(img, ["stat %s" % p for p in paths])
    for p, out in zip(paths, outs):
        m = re.search(r"Size of extra inode fields: (\d+)", out)
        if not m or int(m.group(1)) != GROWN[p][1]:
            bad.append("%s: extra size %s, want %d" % (p, m and m.group(1), GROWN[p][1]))
    debugfs(img, ["dump %s %s" % (p, os.path.join(work, "grown%d" % k)) for k, p in enumerate(paths)])
    for k, p in enumerate(paths):
        with open(os.path.join(work, "grown%d" % k), "rb") as f:
            if f.read() != GROWN[p][2]:
                bad.append("%s: the content changed" % p)
    return bad


def prepare(img, work, grown):
    big = os.path.join(work, "big")
    with open(big, "wb") as f:
        f.write(pattern(500, 1))
    one = os.path.join(work, "one")
    with open(one, "wb") as f:
        f.write(b"x")
    sec = os.path.join(work, "sec")
    with open(sec, "wb") as f:
        f.write(pattern(400, 4))
    # "security." names have no handler on the box: the entries stay where
    # they are, in the inode (f1) and in a block (f3), through the box's
    # changes around them.
    debugfs(img, ["mkdir /xa", "write %s /xa/f1" % one, "write %s /xa/f2" % one, "write %s /xa/f3" % one,
                  "ea_set /xa/f1 user.host_small hello",
                  "ea_set -f %s /xa/f1 user.host_big" % big,
                  "ea_set -f %s /xa/f2 user.host_big" % big,
                  "ea_set /xa/f1 trusted.t tv",
                  "ea_set /xa/f1 security.label lbl",
                  "ea_set /xa/f3 user.u uv",
                  "ea_set -f %s /xa/f3 security.blk" % sec], write=True)
    if grown:
        prepare_grown(img, work)


EXPECTED = {
    "/xa/f1": {"user.host_small": b"world!", "user.box": b"box", "user.host_big": pattern(500, 1),
               "security.label": b"lbl"},
    "/xa/f2": {},
    "/xa/f3": {"user.u": b"uv", "user.more": pattern(300, 3), "security.blk": pattern(400, 4)},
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
    grown = "crowd" in debugfs(img, ["ls /xa/g"])
    expected = dict(EXPECTED, **{p: want[0] for p, want in GROWN.items()}) if grown else EXPECTED
    paths = list(expected)
    acl_paths = ["/xa/new1", "/xa/new2", "/xa/f2"]
    outs = debugfs_each(img, ["ea_list %s" % p for p in paths] + ["stat %s" % p for p in acl_paths])
    listed = {p: names(o) for p, o in zip(paths, outs)}
    acl = {p: acl_block(o) for p, o in zip(acl_paths, outs[len(paths):])}
    # The values of the files whose names are right, each to a file of its own.
    gets = [(path, name, os.path.join(work, "value%d" % i))
            for i, (path, name) in enumerate((path, name) for path, want in expected.items()
                                             if listed[path] == sorted(want) for name in want)]
    if gets:
        debugfs(img, ["ea_get -f %s %s %s" % (out, path, name) for path, name, out in gets])
    got_value = {}
    for path, name, out in gets:
        with open(out, "rb") as f:
            got_value[path, name] = f.read()
    bad = []
    for path, want in expected.items():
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
    if grown:
        bad += check_grown(img, work)
    for b in bad:
        print("FAIL xattr:", b)
    return not bad


def main():
    mode, img = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as work:
        if mode in ("prepare", "prepare-grown"):
            prepare(img, work, mode == "prepare-grown")
        elif not check(img, work):
            sys.exit(1)


if __name__ == "__main__":
    main()
