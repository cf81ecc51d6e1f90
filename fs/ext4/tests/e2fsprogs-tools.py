#!/usr/bin/env python3
"""The box's own e2fsprogs on the SATA disk, against the host's, in one boot
of the product image (the tools live in its flash root).

The disk (GPT) holds the box's script (e2fsprogs-box.sh) in sda1, a blank
sda2, a host-made volume in sda3 (a fragmented file, a sparse file with an
unwritten range), a damaged copy of it in sda4 and a 20 MiB volume at the
start of the larger sda5. On the box: mke2fs makes sda2, which is mounted,
written, given immutable and append-only files and, through a loop device
over a file on it, trimmed; e2fsck -fn runs on sda3 and sda4, tune2fs -l
and filefrag -v on sda3; resize2fs grows the mounted sda5 to 24 MiB (within
its last group). Two more volumes, found by their labels, are grown by new
groups: "bygroups" (4 MiB, groups of 1 MiB, nearly full, a reserve of 255
descriptor blocks its 1 MiB journal cannot change at once) gets two described
groups and is then grown to 24 MiB by resize2fs while another process
writes; "tometabg" (4 MiB, groups of 1 MiB, a one-block reserve of
descriptor blocks, no journal and no flexible groups) is grown to 33 MiB, which turns it to meta groups on the
way, while another process sets the large-file and attribute features it lacked. Then the host checks:
- e2fsck -fn finds both volumes grown by groups clean, with the new block
  and inode counts, every superblock copy and descriptor copy up to date,
  "tometabg" with meta groups and no resize inode, and every file as
  written;
- e2fsck -fn finds sda2 clean, and debugfs reads what the box wrote; the
  attribute flags are set as lsattr showed them;
- the box's e2fsck reports on sda3 and sda4 are the host's word for word
  (status and text), and so is its tune2fs -l;
- filefrag's extents (FIEMAP) are the host's block map of both files;
- the loop device's backing file has holes exactly where the volume inside
  it has free blocks (every free range discarded, nothing else);
- e2fsck -fn finds the grown volume clean, the superblock's copy in group 1
  has the new size, and the groups lie where the host's resize2fs puts
  them when it grows a copy of the same image offline;
- e2fsck -fn -j finds the volume in sda6 and its journal on the USB stick
  clean, both written by the box through the journal named by path and by
  device number; debugfs reads the files.

usage: e2fsprogs-tools.py SIM PRODUCT-IMAGE FLASH-IMAGE   (KEEP=1 keeps the work folder)
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests"))
import console_lines  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SECTOR = 512
# name, start sector, sectors
PARTS = [("script", 2048, 2048), ("boxmade", 4096, 32768), ("host", 36864, 16384),
         ("damaged", 53248, 16384), ("grow", 69632, 327680), ("xvol", 397312, 32768)]
# The USB stick that holds the journal of the volume in sda6.
STICK_BYTES = 4 << 20
# bytes, in 1 KiB blocks: groups 0 and 1 full, the growth all in group 2,
# and a superblock copy in group 1 to bring up to date
GROW_FROM, GROW_TO = 20 << 20, 24 << 20
GROW_BS = 1024
# The volumes grown by new groups, after the others: label, start sector,
# sectors, mke2fs arguments, size made, size grown to, blocks per group.
BY_GROUPS = [("bygroups", 430080, 49152, ["-g", "1024"], 4 << 20, 24 << 20, 1024),
             ("tometabg", 479232, 69632, ["-g", "1024", "-E", "resize=32768", "-O",
                                          "^has_journal,^flex_bg,^large_file,^ext_attr"],
              4 << 20, 33 << 20, 1024)]
failures = []


def fail(msg):
    failures.append(msg)
    print("FAIL:", msg)


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def debugfs(image, *requests, write=False):
    """debugfs's answers (one request: its output alone; several: each
    after its echoed "debugfs: REQUEST" line)."""
    cmd = ["debugfs"] + (["-w"] if write else [])
    if len(requests) == 1:
        return run(cmd + ["-R", requests[0], image]).stdout
    return run(cmd + ["-f", "-", image], input="".join(r + "\n" for r in requests)).stdout


def part_bytes(disk, index, size=None):
    _, start, n = PARTS[index]
    with open(disk, "rb") as f:
        f.seek(start * SECTOR)
        return f.read(size or n * SECTOR)


def put_part(disk, index, data):
    _, start, n = PARTS[index]
    assert len(data) <= n * SECTOR
    with open(disk, "r+b") as f:
        f.seek(start * SECTOR)
        f.write(data)


def extract(disk, index, path, size=None):
    with open(path, "wb") as f:
        f.write(part_bytes(disk, index, size))
    return path


def make_host_volume(work):
    """An 8 MiB volume of 1 KiB blocks: 40 one-block files of which every
    other one is removed, so that a file written after them takes the gaps;
    and a sparse file with a range preallocated (unwritten)."""
    tree = os.path.join(work, "tree")
    os.makedirs(tree)
    for i in range(40):
        with open(os.path.join(tree, "s%02d" % i), "wb") as f:
            f.write(bytes([65 + i % 26]) * 1024)
    with open(os.path.join(tree, "sparse"), "wb") as f:
        for off in (0, 300 * 1024, 1000 * 1024):
            f.seek(off)
            f.write(b"data" * 1024)
        f.truncate(2 * 1024 * 1024)
    img = os.path.join(work, "host.img")
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-b", "1024", "-L", "hostmade",
                    "-E", "root_owner=0:0,lazy_itable_init=0", "-d", tree, img, "8M"], check=True)
    src = os.path.join(work, "fragsrc")
    with open(src, "wb") as f:
        f.write(bytes(range(256)) * 80)
    reqs = ["rm /s%02d" % i for i in range(1, 40, 2)]
    reqs += ["write %s frag" % src, "fallocate /sparse 1500 1599"]
    debugfs(img, *reqs, write=True)
    return img


def damage(img, out):
    """A copy with a wrong link count, a used block marked free and an
    inode's block count off."""
    shutil.copyfile(img, out)
    blk = re.search(r"\(0\):(\d+)", debugfs(out, "stat /s02")).group(1)
    debugfs(out, "sif /s00 links_count 3", "freeb %s" % blk, "sif /s04 blocks 6", write=True)
    return out


def make_disk(work):
    disk = os.path.join(work, "disk.img")
    parts = PARTS + [p[:3] for p in BY_GROUPS]
    last = max(s + n for _, s, n in parts)
    with open(disk, "wb") as f:
        f.truncate((last + 2048) * SECTOR)
    table = "label: gpt\n" + "".join("start=%d,size=%d,name=%s\n" % (s, n, name) for name, s, n in parts)
    subprocess.run(["sfdisk", "-q", disk], input=table, text=True, check=True)
    with open(os.path.join(HERE, "e2fsprogs-box.sh"), "rb") as f:
        put_part(disk, 0, f.read())
    host = make_host_volume(work)
    with open(host, "rb") as f:
        put_part(disk, 2, f.read())
    with open(damage(host, os.path.join(work, "damaged.img")), "rb") as f:
        put_part(disk, 3, f.read())
    grow = os.path.join(work, "grow.img")
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-b", str(GROW_BS), "-E", "root_owner=0:0",
                    grow, "%dk" % (GROW_FROM >> 10)], check=True)
    with open(grow, "rb") as f:
        put_part(disk, 4, f.read())
    for label, start, sectors, args, size, _, _ in BY_GROUPS:
        img = os.path.join(work, label + ".img")
        subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-b", "1024", "-L", label, "-E", "root_owner=0:0"] +
                       args + [img, "%dk" % (size >> 10)], check=True)
        with open(disk, "r+b") as f, open(img, "rb") as src:
            f.seek(start * SECTOR)
            f.write(src.read())
    return disk, host, os.path.join(work, "damaged.img"), grow


def tagged(console, tag):
    return [l[len(tag) + 2:] for l in console if l.startswith(tag + ": ")]


def check_boxmade(work, disk, console):
    img = extract(disk, 1, os.path.join(work, "boxmade.img"))
    r = run(["e2fsck", "-fn", img])
    if r.returncode:
        fail("e2fsck -fn on the box's volume:\n" + r.stdout[-3000:])
    for want in ("made", "unmounted"):
        if want not in tagged(console, "mkfs"):
            fail("mkfs: no '%s'" % want)
    head = run(["dumpe2fs", "-h", img]).stdout
    for want in (r"Filesystem volume name:\s+boxmade", r"Filesystem features:.*has_journal.*extent.*metadata_csum"):
        if not re.search(want, head):
            fail("the box's volume: no /%s/ in dumpe2fs -h" % want)
    if debugfs(img, "cat /note") != "from the box\n":
        fail("/note does not hold what the box wrote")
    big = os.path.join(work, "big")
    debugfs(img, "dump /d/big %s" % big)
    if open(big, "rb").read() != (b"box\n" * 15000):
        fail("/d/big does not hold what the box wrote")
    # dd's O_DIRECT copy of its first 14 blocks.
    if tagged(console, "dio") != ["written", "read back"]:
        fail("dio: %s" % tagged(console, "dio"))
    direct = os.path.join(work, "direct")
    debugfs(img, "dump /direct %s" % direct)
    if open(direct, "rb").read() != (b"box\n" * 15000)[:57344]:
        fail("/direct does not hold what dd wrote with oflag=direct")
    # e4defrag moved a file of many runs onto one; its data is as written.
    frag = os.path.join(work, "frag")
    debugfs(img, "dump /frag %s" % frag)
    lines = tagged(console, "defrag")
    before = [l for l in lines if l.startswith("before ")]
    after = [l for l in lines if l.startswith("after ")]
    if not before or not re.match(r"before ([2-9]|\d\d+) extents found", before[0]):
        fail("defrag: the file was not fragmented first: %s" % lines)
    if not after or after[0] != "after 1 extent found":
        fail("defrag: e4defrag left the file in more than one run:\n  %s" % "\n  ".join(lines))
    if open(frag, "rb").read() != (b"frag\n" * 820)[:4096] * 16:
        fail("/frag does not hold what the box wrote before e4defrag moved it")
    return img


def check_attrs(img, console):
    attr = tagged(console, "attr")
    eperm, eacces = "Operation not permitted", "Permission denied"
    # Only the owner may change a file's flags (EACCES for others); the
    # immutable and append-only ones take the privilege besides (EPERM).
    # Opening an immutable file for writing fails the permission check
    # (EACCES); removing, renaming or linking it is refused (EPERM).
    for what, err in (("write imm", eacces), ("append imm", eacces), ("remove imm", eperm),
                      ("rename imm", eperm), ("link imm", eperm), ("overwrite log", eperm),
                      ("remove log", eperm), ("user clears imm", "Permission denied"),
                      ("owner sets +i", eperm)):
        line = [a for a in attr if a.startswith(what + ":")]
        if not line or err not in line[0]:
            fail("attr: '%s' was not refused with '%s': %s" % (what, err, line))
    for want in ("set", "appended log", "owner sets +d: done", "log holds one two "):
        if want not in attr:
            fail("attr: no '%s'" % want)
    # lsattr's letters against the flags the host reads (i 0x10, a 0x20,
    # d 0x40, e 0x80000).
    flags = {}
    for path, bits in (("imm", 0x10), ("log", 0x20), ("own", 0x40)):
        m = re.search(r"Flags: (0x[0-9a-f]+)", debugfs(img, "stat /" + path))
        flags[path] = int(m.group(1), 16) if m else 0
        if flags[path] & 0x70 != bits:
            fail("/%s: flags %#x on disk" % (path, flags[path]))
    for line in tagged(console, "lsattr"):
        m = re.match(r"(\S+) /tmp/a/(\w+)$", line)
        if not m or m.group(2) not in flags:
            continue
        letters = m.group(1)
        want = {"i": 0x10, "a": 0x20, "d": 0x40, "e": 0x80000}
        for letter, bit in want.items():
            if (letter in letters) != bool(flags[m.group(2)] & bit):
                fail("lsattr /%s: '%s' against flags %#x" % (m.group(2), letters, flags[m.group(2)]))
    if len(tagged(console, "lsattr")) != 3:
        fail("lsattr printed %s" % tagged(console, "lsattr"))


def runs_of(text):
    """(logical, physical, length, unwritten) leaf extents of debugfs 'ex'."""
    out = []
    rows = [l.split() for l in text.splitlines() if re.match(r"\s*\d+/\s*\d+", l)]
    for row in rows:
        line = " ".join(row)
        m = re.match(r"(\d+)/ *(\d+) +\d+/ *\d+ +(\d+) - +(\d+) +(\d+) - +(\d+) +(\d+)( Uninit)?", line)
        if m and m.group(1) == m.group(2):
            out.append((int(m.group(3)), int(m.group(5)), int(m.group(7)), bool(m.group(8))))
    return join(out)


def join(runs):
    out = []
    for lo, ph, n, unw in sorted(runs):
        if out and out[-1][0] + out[-1][2] == lo and out[-1][1] + out[-1][2] == ph and out[-1][3] == unw:
            out[-1][2] += n
        else:
            out.append([lo, ph, n, unw])
    return [tuple(r) for r in out]


def check_host_volume(work, host, damaged, console):
    # e2fsck: the box's status and report against the host's.
    for tag, img, dev in (("fsck-clean", host, "/dev/sda3"), ("fsck-damaged", damaged, "/dev/sda4")):
        r = subprocess.run("e2fsck -fn %s 2>&1" % img, shell=True, capture_output=True, text=True)
        want = ["status %d" % r.returncode] + r.stdout.replace(img, dev).splitlines()
        got = tagged(console, tag)
        if got != want:
            fail("%s: the box's e2fsck said\n  %s\nthe host's\n  %s" % (tag, "\n  ".join(got), "\n  ".join(want)))
    if "status 0" not in tagged(console, "fsck-clean") or "status 4" not in tagged(console, "fsck-damaged"):
        fail("e2fsck's statuses: clean volume 0, damaged 4")
    want = run(["tune2fs", "-l", host]).stdout.splitlines()
    got = tagged(console, "tune2fs")
    if got != want:
        diff = [(g, w) for g, w in zip(got, want) if g != w][:8]
        fail("tune2fs -l differs from the host's (%d lines against %d): %s" % (len(got), len(want), diff))
    # filefrag -v: extents in blocks, joined where they continue each other.
    box = {}
    name = None
    for line in tagged(console, "filefrag"):
        m = re.match(r"File size of (\S+) is", line)
        if m:
            name = m.group(1)
            box[name] = []
            continue
        m = re.match(r"\s*\d+:\s+(\d+)\.\.\s*(\d+):\s+(\d+)\.\.\s*(\d+):\s+(\d+):.*?(\S*)$", line)
        if m and name:
            box[name].append((int(m.group(1)), int(m.group(3)), int(m.group(5)), "unwritten" in m.group(6)))
    for name in ("frag", "sparse"):
        want = runs_of(debugfs(host, "ex /" + name))
        got = join(box.get(name, []))
        if not want or got != want:
            fail("filefrag %s: the box's\n  %s\nthe host's\n  %s" % (name, got, want))
    if len(runs_of(debugfs(host, "ex /frag"))) < 10:
        fail("the host's /frag is not fragmented")
    if not any(r[3] for r in runs_of(debugfs(host, "ex /sparse"))):
        fail("the host's /sparse has no unwritten extent")


def free_ranges(img):
    """Free blocks of a volume, as a set, from dumpe2fs."""
    text = run(["dumpe2fs", img]).stdout
    bs = int(re.search(r"Block size:\s+(\d+)", text).group(1))
    free = set()
    for m in re.finditer(r"^\s+Free blocks: (.*)$", text, re.M):
        for piece in m.group(1).split(","):
            piece = piece.strip()
            if not piece:
                continue
            lo, _, hi = piece.partition("-")
            free.update(range(int(lo), int(hi or lo) + 1))
    return bs, free


def check_trim(work, boxmade, console):
    trim = tagged(console, "trim")
    if "detached" not in trim or not any(re.match(r"ext4_ioctls: \d+ checks, 0 failed$", t) for t in trim):
        fail("trim: %s" % trim)
    inner = os.path.join(work, "inner.img")
    debugfs(boxmade, "dump /backing %s" % inner)
    bs, free = free_ranges(inner)
    outer_bs = int(re.search(r"Block size:\s+(\d+)", run(["dumpe2fs", "-h", boxmade]).stdout).group(1))
    size = os.path.getsize(inner)
    mapped = set()
    for lo, _, n, _ in runs_of(debugfs(boxmade, "ex /backing")):
        mapped.update(range(lo, lo + n))
    # The inner volume's blocks whose bytes have no block behind them in
    # the backing file.
    holes = {b for b in range(size // bs)
             if not all(((b * bs + o) // outer_bs) in mapped for o in range(0, bs, outer_bs))}
    if not free or holes != free:
        fail("trim: %d free blocks, %d holes; free not discarded: %s; discarded in use: %s" % (
            len(free), len(holes), sorted(free - holes)[:10], sorted(holes - free)[:10]))


def layout(img):
    """Each group's placement lines from dumpe2fs, its counts of free
    blocks and inodes and its checksums left out."""
    return layout_of(run(["dumpe2fs", img]).stdout)


def layout_of(text):
    out = []
    for g in re.split(r"^(?=Group \d+:)", text, flags=re.M)[1:]:
        # (dumpe2fs ends with a reminder when the superblock it read was
        # written while the volume was mounted, as every copy is.)
        keep = [re.sub(r"( csum 0x[0-9a-f]+|, csum 0x[0-9a-f]+|\s*\[.*?\])", "", l.strip()) for l in g.splitlines()
                if not re.search(r"free (blocks|inodes)|Free (blocks|inodes):|unused inodes|^\*\*\*", l.strip(), re.I)]
        out.append(" / ".join(k for k in keep if k))
    return out


def backup_groups(groups):
    """Groups holding superblock copies (sparse): 1 and the powers of 3, 5, 7."""
    out = set()
    for base in (3, 5, 7):
        g = 1
        while g < groups:
            out.add(g)
            g *= base
    return sorted(out)


def yes(word, size):
    return ((word + "\n") * (size // (len(word) + 1) + 1)).encode()[:size]


def check_grown_by_groups(work, disk, console, volume, files, meta):
    label, start, sectors, _, _, grown, bpg = volume
    resize = tagged(console, label)
    img = os.path.join(work, label + "-grown.img")
    with open(disk, "rb") as f, open(img, "wb") as out:
        f.seek(start * SECTOR)
        out.write(f.read(sectors * SECTOR))
    r = run(["e2fsck", "-fn", img])
    if r.returncode:
        fail("%s: e2fsck -fn on the grown volume:\n%s" % (label, r.stdout[-3000:]))
    if "unmounted" not in resize or any(re.search(r"error|[Nn]ot supported|FAILED", l) for l in resize):
        fail("%s: %s" % (label, resize))
    head = run(["dumpe2fs", "-h", img]).stdout
    blocks = grown // 1024
    groups = (blocks - 1 + bpg - 1) // bpg
    ipg = int(re.search(r"^Inodes per group:\s+(\d+)", head, re.M).group(1))
    for want in (r"^Block count:\s+%d$" % blocks, r"^Inode count:\s+%d$" % (ipg * groups)):
        if not re.search(want, head, re.M):
            fail("%s: no /%s/ in dumpe2fs -h: %s" % (label, want, resize))
    features = re.search(r"^Filesystem features:(.*)$", head, re.M).group(1).split()
    if meta and ("meta_bg" not in features or "resize_inode" in features):
        fail("%s: not turned to meta groups: %s" % (label, features))
    # Each copy of the superblock has the new size, and the descriptors
    # read through it lie where the primary's do.
    primary = layout(img)
    for g in backup_groups(groups):
        text = run(["dumpe2fs", "-o", "superblock=%d" % (g * bpg + 1), "-o", "blocksize=1024", img]).stdout
        if not re.search(r"^Block count:\s+%d$" % blocks, text, re.M):
            fail("%s: the superblock copy in group %d is stale" % (label, g))
        got = layout_of(text)
        if got != primary:
            diff = [(a, b) for a, b in zip(got, primary) if a != b][:3]
            fail("%s: descriptors read through the copy in group %d differ: %s" % (label, g, diff))
    for name, data in files:
        out = os.path.join(work, label + "-" + name)
        debugfs(img, "dump /%s %s" % (name, out))
        if not os.path.exists(out) or open(out, "rb").read() != data:
            fail("%s: /%s does not hold what the box wrote" % (label, name))
    return img


def check_by_groups(work, disk, console):
    lines = tagged(console, "bygroups")
    if not any(re.match(r"ext4_ioctls: \d+ checks, 0 failed$", l) for l in lines) or \
            len([l for l in lines if l.startswith("added group")]) != 2:
        fail("bygroups: the group-add requests: %s" % lines)
    wrote = [int(m.group(1)) for m in (re.match(r"the writer wrote (\d+) files$", l) for l in lines) if m]
    if not wrote or not wrote[0]:
        fail("bygroups: the writer wrote nothing during the growth: %s" % lines)
    files = [("fill", bytes(1800 << 10)), ("after", yes("after", 300000))] + \
        [("w%d" % i, yes("w%d" % i, 16384)) for i in range(wrote[0] if wrote else 0)]
    img = check_grown_by_groups(work, disk, console, BY_GROUPS[0], files, False)
    # Data went into the new groups (past the 4 groups made).
    old_end = 4 * BY_GROUPS[0][6]
    if not any(ph + n > old_end for name, _ in files for _, ph, n, _ in runs_of(debugfs(img, "ex /" + name))):
        fail("bygroups: no file has blocks in the new groups")
    img = check_grown_by_groups(work, disk, console, BY_GROUPS[1], [("m", yes("meta", 100000))], True)
    # The features set during the growth reached the disk with it.
    features = re.search(r"^Filesystem features:(.*)$", run(["dumpe2fs", "-h", img]).stdout, re.M).group(1).split()
    if "features set" not in tagged(console, "tometabg") or "large_file" not in features or \
            "ext_attr" not in features:
        fail("tometabg: the features set during the growth: %s %s" % (features, tagged(console, "tometabg")))
    if "Size: 3221225472" not in debugfs(img, "stat /big") or "user.first" not in debugfs(img, "ea_list /big"):
        fail("tometabg: /big is not the 3 GiB file with its attribute")
    if not any("won't resize using backup superblock" in l for l in console) or \
            not any("Permission denied" in l for l in tagged(console, "backupsb")):
        fail("a volume mounted through a superblock copy was not refused: %s" % tagged(console, "backupsb"))


def check_resize(work, disk, grow, console):
    resize = tagged(console, "resize")
    img = extract(disk, 4, os.path.join(work, "grown.img"), GROW_TO)
    r = run(["e2fsck", "-fn", img])
    if r.returncode:
        fail("e2fsck -fn on the grown volume:\n" + r.stdout[-3000:])
    head = run(["dumpe2fs", "-h", img]).stdout
    blocks = GROW_TO // GROW_BS
    if not re.search(r"^Block count:\s+%d$" % blocks, head, re.M):
        fail("resize: the volume did not grow to %d blocks: %s" % (blocks, resize))
    backup = run(["dumpe2fs", "-h", "-o", "superblock=%d" % (8192 + 1), "-o", "blocksize=%d" % GROW_BS, img]).stdout
    if not re.search(r"^Block count:\s+%d$" % blocks, backup, re.M):
        fail("resize: group 1's superblock copy was not brought up to date")
    if "unmounted" not in resize:
        fail("resize: %s" % resize)
    if debugfs(img, "cat /after") != "grown\n" * 16666 + "grow":
        fail("resize: /after does not hold what the box wrote")
    # The host's resize2fs grows a copy of the same image offline: the
    # groups must lie where the box put them.
    offline = os.path.join(work, "offline.img")
    shutil.copyfile(grow, offline)
    subprocess.run(["resize2fs", "-f", offline, "%dk" % (GROW_TO >> 10)], capture_output=True, check=True)
    got, want = layout(img), layout(offline)
    if got != want:
        fail("resize: group layout online\n  %s\noffline\n  %s" % ("\n  ".join(got), "\n  ".join(want)))


def check_external_journal(work, disk, stick, console):
    for want in ("made", "mounted by path", "mounted by number"):
        if want not in tagged(console, "xjournal"):
            fail("xjournal: no '%s': %s" % (want, tagged(console, "xjournal")))
    if tagged(console, "xjournal").count("unmounted") != 2:
        fail("xjournal: %s" % tagged(console, "xjournal"))
    img = extract(disk, 5, os.path.join(work, "xvol.img"))
    r = run(["e2fsck", "-fn", "-j", stick, img])
    if r.returncode:
        fail("e2fsck -fn -j on the volume with its journal on the stick:\n" + r.stdout[-3000:])
    head = run(["dumpe2fs", "-h", img]).stdout
    jhead = run(["dumpe2fs", "-h", stick]).stdout
    uuid = re.search(r"Filesystem UUID:\s+(\S+)", head)
    if not re.search(r"Journal device:\s+0x0810$", head, re.M) or not uuid:
        fail("xjournal: the volume does not record sdb (8:16) as its journal:\n" + head)
    elif re.findall(r"^Journal users:\s+(\S+)((?:\n\s+\S+)*)", jhead, re.M) != [(uuid.group(1), "")]:
        fail("xjournal: the stick's journal does not list the volume as its one user:\n" + jhead)
    want = {"/note": b"first\nsecond\n", "/d/one": (b"path\n" * 14000),
            "/d/two": (b"number\n" * 7143)[:50000], "/moved": b"entry 2\n", "/d/e39": b"entry 39\n"}
    for name, data in want.items():
        out = os.path.join(work, "xj-" + name.replace("/", "_"))
        debugfs(img, "dump %s %s" % (name, out))
        if not os.path.exists(out) or open(out, "rb").read() != data:
            fail("xjournal: %s does not hold what the box wrote" % name)
    names = debugfs(img, "ls /d").split()
    if any(re.match(r"e1\d*$", n) for n in names) or "e2" in names:
        fail("xjournal: removed or moved names are still in /d: %s" % names)


def main():
    sim, image, flash = sys.argv[1:4]
    os.environ["PATH"] += ":/sbin:/usr/sbin"
    os.environ["TZ"] = "UTC"
    work = tempfile.mkdtemp(prefix="e2fsprogs-tools.")
    try:
        disk, host, damaged, grow = make_disk(work)
        stick = os.path.join(work, "stick.img")
        with open(stick, "wb") as f:
            f.truncate(STICK_BYTES)
        boot = "init=/bin/busybox -- sh /dev/sda1"
        cmd = [sim, "--timeout", "120", "--cpu-timeout", "600", "--wall-timeout", "2400", "--cache-check-stop",
               "--nand", flash + ",snapshot", "--disk", disk, "--usb-disk", stick,
               "--append", console_lines.KERNEL_MARKS, "--append", boot, image]
        p = run(cmd, stdin=subprocess.DEVNULL)
        # A kernel message printed inside one of the box's lines is taken out.
        console = console_lines.lines(p.stdout)
        with open(os.path.join(work, "console.txt"), "w") as f:
            f.write(p.stdout)
        if p.returncode or any(re.search(r"Kernel panic|Unable to handle|cache check|EXT4-fs error", l)
                               for l in console):
            fail("the box's run (status %d):\n%s\n%s" % (p.returncode, "\n".join(console[-40:]), p.stderr[:2000]))
        boxmade = check_boxmade(work, disk, console)
        check_attrs(boxmade, console)
        check_by_groups(work, disk, console)
        check_trim(work, boxmade, console)
        check_host_volume(work, host, damaged, console)
        check_resize(work, disk, grow, console)
        check_external_journal(work, disk, stick, console)
    finally:
        if os.environ.get("KEEP"):
            print("work folder:", work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    if failures:
        return 1
    print("e2fsprogs-tools: pass")
    return 0


if __name__ == "__main__":
    sys.exit(main())
