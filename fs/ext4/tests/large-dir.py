#!/usr/bin/env python3
"""A directory of 100,000 names on host-made volumes, read back and changed
by the box, then checked by the host.

mke2fs and debugfs insert names one at a time into a linear directory,
which takes minutes for 100,000; here the host writes the directory's
blocks itself into a file's blocks, makes that file the directory with
debugfs, and lets e2fsck -fyD count the links and build the hashed index.
e2fsck -fn must then find the volume clean before the box sees it.

Each name entry_NNNNNN links /files/tK (K = N mod 4, content "K\\n"). On
each volume (1 KiB blocks, where the index has two levels, and 4 KiB
blocks with checksums) the box (suite fs-ext4.large_directory) lists the
directory whole with small and large buffers, looks up every name, reads
the four files, then removes every 7th name, adds 1,000 names and renames
1,000 within the directory, and reads it all back after a remount. The host
then runs e2fsck -fn and checks with debugfs that the names the box
removed, added and renamed are as the box left them.

usage: large-dir.py SIM TEST-IMAGE   (KEEP=1 keeps the work folder)
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
MANY = 100000
VOLUMES = [("1k", ["-t", "ext4", "-O", "^has_journal", "-b", "1024"]),
           ("4k", ["-t", "ext4", "-O", "^has_journal", "-b", "4096"])]
MIB = 24


def fail(msg):
    print("FAIL " + msg)
    sys.exit(1)


def debugfs(img, script, write=False):
    return subprocess.run(["debugfs"] + (["-w"] if write else []) + ["-f", "-", img], input=script,
                          capture_output=True, text=True).stdout


def blocks_of(img, path):
    out = subprocess.run(["debugfs", "-R", "blocks " + path, img], capture_output=True, text=True).stdout
    return [int(x) for x in out.split()]


def dirent(ino, name, rec_len, ftype):
    b = name.encode()
    return struct.pack("<IHBB", ino, rec_len, len(b), ftype) + b + bytes(rec_len - 8 - len(b))


def dir_blocks(bs, self_ino, targets):
    """The linear directory: ".", "..", then every name, packed into blocks
    (the last entry of each block reaching its end). e2fsck -D rewrites
    them with checksums and an index."""
    entries = [(self_ino, ".", 2), (2, "..", 2)] + [(targets[n % 4], "entry_%06d" % n, 1) for n in range(MANY)]
    blocks, cur = [], []
    used = 0
    for ino, name, ft in entries:
        need = (8 + len(name) + 3) & ~3
        if used + need > bs:
            blocks.append(cur)
            cur, used = [], 0
        cur.append((ino, name, ft, need))
        used += need
    blocks.append(cur)
    out = bytearray()
    for blk in blocks:
        b = bytearray()
        for k, (ino, name, ft, need) in enumerate(blk):
            b += dirent(ino, name, bs - len(b) if k == len(blk) - 1 else need, ft)
        out += b
    return bytes(out)


def ino_of(img, path):
    m = re.search(r"Inode: (\d+)", debugfs(img, "stat %s\n" % path))
    if not m:
        fail("no inode for %s" % path)
    return int(m.group(1))


def make_volume(work, name, opts):
    bs = 1024 if "1024" in opts else 4096
    tree = os.path.join(work, "tree")
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(os.path.join(tree, "files"))
    for k in range(4):
        with open(os.path.join(tree, "files", "t%d" % k), "w") as f:
            f.write("%d\n" % k)
    # The placeholder for the directory: written (so that its blocks are
    # allocated), the size of the finished linear directory.
    size = len(dir_blocks(bs, 0, [0] * 4))
    with open(os.path.join(tree, "many"), "wb") as f:
        f.write(b"\xAA" * size)
    img = os.path.join(work, name + ".img")
    with open(img, "wb") as f:
        f.truncate(MIB << 20)
    subprocess.run(["mke2fs", "-q", "-F", "-E", "root_owner=0:0"] + opts + ["-d", tree, img], check=True,
                   env=dict(os.environ, MKE2FS_CONFIG="/etc/mke2fs.conf"))
    shutil.rmtree(tree)
    targets = [ino_of(img, "/files/t%d" % k) for k in range(4)]
    self_ino = ino_of(img, "/many")
    data = dir_blocks(bs, self_ino, targets)
    blocks = blocks_of(img, "/many")
    if len(blocks) * bs != len(data):
        fail("%s: the placeholder has %d blocks, the directory needs %d" % (name, len(blocks), len(data) // bs))
    with open(img, "r+b") as f:
        for k, b in enumerate(blocks):
            f.seek(b * bs)
            f.write(data[k * bs:(k + 1) * bs])
    debugfs(img, "sif /many mode 040755\nsif /many links_count 2\n", write=True)
    # Link counts, the entry's file type, the group's directory count and
    # the checksums are e2fsck's to mend; -D builds the index (on a second
    # pass: the first sees a regular file's entry for it).
    for _ in range(2):
        subprocess.run(["e2fsck", "-fyD", img], capture_output=True)
    fsck = subprocess.run(["e2fsck", "-fn", img], capture_output=True, text=True)
    if fsck.returncode != 0:
        fail("%s: e2fsck finds the host-made volume unclean:\n%s" % (name, fsck.stdout))
    st = debugfs(img, "stat /many\nstat /files/t0\n")
    if "Flags: 0x81000" not in st and "Flags: 0x1000" not in st:
        fail("%s: /many is not indexed:\n%s" % (name, st))
    if "Links: %d" % (MANY // 4 + 1) not in st:
        fail("%s: /files/t0 does not have %d links:\n%s" % (name, MANY // 4 + 1, st))
    return img


def check_after(img, name):
    fsck = subprocess.run(["e2fsck", "-fn", img], capture_output=True, text=True)
    if fsck.returncode != 0:
        fail("%s: e2fsck -fn after the box's changes:\n%s" % (name, fsck.stdout[:3000]))
    # What the box did (the suite's own rule): every 7th name removed, its
    # 1,000 new names, and names 1..999 step 7 + 1 renamed.
    probes = [(n, n % 7 != 0) for n in (0, 7, 14, 49994, 99995, 1, 99999)]
    script = "".join("stat /many/entry_%06d\n" % n for n, _ in probes)
    script += "".join("stat /many/new_%04d\n" % k for k in (0, 500, 999))
    script += "".join("stat /many/moved_%06d\n" % n for n in (1, 701, 6994))
    script += "".join("stat /many/entry_%06d\n" % n for n in (701, 6994))
    out = re.split(r"^debugfs: ", debugfs(img, script), flags=re.M)[1:]
    found = ["Inode:" in part for part in out]
    want = [there and n not in (1,) for n, there in probes] + [True] * 3 + [True] * 3 + [False, False]
    if found != want:
        fail("%s: names after the box's changes %s, want %s" % (name, found, want))
    # (A removed name that opened a block stays there with inode 0.)
    ls = debugfs(img, "ls -l /many\n")
    count = len(re.findall(r"^\s*[1-9]\d*\s.*\s(?:entry|new|moved)_\d+$", ls, re.M))
    expect = MANY - (MANY + 6) // 7 + 1000
    if count != expect:
        fail("%s: debugfs lists %d names in /many, the box left %d" % (name, count, expect))


def main():
    sim, elf = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="ext4-large-dir.")
    try:
        for name, opts in VOLUMES:
            img = make_volume(work, name, opts)
            # The volume is the box's SATA disk, which it changes in place.
            p = subprocess.run([sim, "--timeout", "300", "--cpu-timeout", "900", "--wall-timeout", "2400", "--no-nand",
                                "--disk", img, "--append", "host_volume=disk ktest=fs-ext4.large_directory", elf],
                               capture_output=True, text=True)
            console = p.stdout.replace("\r", "")
            if p.returncode != 0 or not re.search(r"^1 passed, 0 failed$", console, re.M):
                print("\n".join(l for l in console.splitlines() if re.search(r"ktest|EXT4|large|panic|Unable", l)))
                fail("%s: the box's run (status %d)" % (name, p.returncode))
            for line in console.splitlines():
                if line.startswith("bench:") or "large_directory:" in line:
                    print("%s: %s" % (name, line))
            check_after(img, name)
            print("ok %s" % name)
    finally:
        if not os.environ.get("KEEP"):
            shutil.rmtree(work)
        else:
            print("work folder: " + work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
