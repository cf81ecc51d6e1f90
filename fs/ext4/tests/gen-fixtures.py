#!/usr/bin/env python3
"""Builds the ext4 suites' fixtures: one tree, mke2fs images of it with the
feature sets the box meets (ext4 with and without a journal, checksums on
1 KiB blocks, uninit_bg, sparse_super2, bigalloc, 2 KiB blocks with small
inodes, ext2 with indirect blocks, revision 0, inline data), device nodes added with
debugfs, a manifest of what the tree holds, and an assembly file that
carries the images into the test image.

An image is stored sparse: its non-zero 1 KiB chunks as (index, 1024
bytes) records after a header of (size in KiB, record count), the whole
compressed by raw deflate behind its length before compression.

usage: gen-fixtures.py OUTDIR [MANY]   (MANY: entries of /many, 6000)
"""
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import zlib

CHUNK = 1024
HUGE_SIZE = 5 * 1024 * 1024 * 1024 + 12345  # above 4 GiB, sparse
EDGE = 64 * 1024  # the bytes of a huge file checked at each end
HOLEY_SIZE = 600000
INLINE_NAMES = 3  # the inline image's /inl: as many as its block-map area holds
# The benchmark's directory; EXT4_BENCH_MANY=100000 gives the figure's size
# (mke2fs takes minutes to fill a directory that large).
SMALL_MANY = 600
BENCH_MANY = int(os.environ.get("EXT4_BENCH_MANY", "6000"))

# name, size in MiB, mke2fs options; the first two hold the full-size /many
# (two index levels on 1 KiB blocks), the rest a smaller one.
IMAGES = [
    ("ext4", 16, ["-t", "ext4", "-O", "^has_journal", "-b", "4096"]),
    ("csum_1k", 16, ["-t", "ext4", "-O", "^has_journal", "-b", "1024"]),
    ("ext4_journal", 16, ["-t", "ext4", "-b", "4096", "-J", "size=4"]),
    # Journals on blocks smaller than a page: checksum v3 on 1 KiB blocks,
    # none on 2 KiB (a journal of 1024 blocks each, so the log wraps and
    # checkpoints often).
    ("journal_1k", 16, ["-t", "ext4", "-b", "1024", "-J", "size=1"]),
    ("journal_2k", 16, ["-t", "ext4", "-O", "^metadata_csum", "-b", "2048", "-J", "size=2"]),
    ("uninit_bg", 16, ["-t", "ext4", "-O", "^has_journal,^metadata_csum,uninit_bg", "-b", "4096"]),
    ("sparse_super2", 16, ["-t", "ext4", "-O", "^has_journal,sparse_super2", "-E", "num_backup_sb=1",
                           "-b", "1024", "-g", "1024"]),
    ("bigalloc", 16, ["-t", "ext4", "-O", "^has_journal,bigalloc", "-C", "16384", "-b", "4096"]),
    # Sixteen 1 KiB blocks to a cluster (four pages), with a journal.
    ("bigalloc_1k", 16, ["-t", "ext4", "-O", "bigalloc", "-C", "16384", "-b", "1024", "-J", "size=1"]),
    ("small_inodes_2k", 16, ["-t", "ext4", "-O", "^has_journal,^64bit,^metadata_csum", "-b", "2048",
                             "-I", "128"]),
    # Journals left for recovery (made by debugfs's journal writer below):
    # checksum v3 on 4 KiB blocks, and no checksums on 1 KiB blocks.
    ("journal_replay", 16, ["-t", "ext4", "-b", "4096", "-J", "size=4"]),
    ("journal_rep_1k", 16, ["-t", "ext4", "-O", "^metadata_csum", "-b", "1024", "-J", "size=1"]),
    # Multiple-mount protection: the block mke2fs marks clean.
    ("mmp", 16, ["-t", "ext4", "-O", "mmp", "-b", "4096"]),
    # Block maps under a small journal: a run of writeback takes several
    # allocation requests.
    ("ind_journal_1k", 16, ["-t", "ext4", "-O", "^extent,^flex_bg,^64bit", "-b", "1024", "-J", "size=1"]),
    ("ext2", 16, ["-t", "ext2", "-b", "4096"]),
    ("ext2_1k", 16, ["-t", "ext2", "-b", "1024"]),
    ("rev0", 16, ["-t", "ext2", "-r", "0", "-b", "1024"]),
    # Small files, links and directories kept in their inodes (no
    # checksums: a suite damages an inode's content).
    ("inline", 16, ["-t", "ext4", "-O", "^has_journal,^metadata_csum,inline_data", "-b", "4096"]),
]

DEVICES = [("dev/char", "c", 4, 64), ("dev/block", "b", 259, 300), ("dev/fifo", "p", 0, 0)]


def data(seed, n):
    """Text whose every 16 bytes name the file and the offset: a misplaced
    block shows, and the images stay small once compressed."""
    out = bytearray()
    for off in range(0, n, 16):
        out += b"%02x%013x\n" % (seed & 0xFF, off) if off % 4096 else b"%02x%013x\x01" % (seed & 0xFF, off)
    return bytes(out[:n])


def crc(b):
    # The kernel's CRC-32: started at all ones, not inverted.
    return (~zlib.crc32(b)) & 0xFFFFFFFF


def make_links(root, many):
    os.makedirs(os.path.join(root, "many"))
    for i in range(many):
        p = os.path.join(root, "many/entry_%06d" % i)
        if i < 4:
            with open(p, "wb") as f:
                f.write(b"%d\n" % i)
        else:
            os.link(os.path.join(root, "many/entry_%06d" % (i % 4)), p)


def make_bench_tree(root):
    """The benchmark's volume (96 MiB, room for a 64 MiB file written on
    the box): a large directory and a 256 KiB file."""
    if os.path.exists(root):
        shutil.rmtree(root)
    os.makedirs(os.path.join(root, "files"))
    make_links(root, BENCH_MANY)
    with open(os.path.join(root, "files/f_256k"), "wb") as f:
        f.write(data(40, 256 << 10))


def make_tree(root, many):
    if os.path.exists(root):
        shutil.rmtree(root)
    os.makedirs(root)

    def put(rel, content):
        p = os.path.join(root, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(content)

    for i, n in enumerate([0, 1, 100, 1023, 1024, 4095, 4096, 4097, 50000, 300000]):
        put("files/f_%d" % n, data(i + 1, n))
    # Holes between written runs, and a hole at the end.
    with open(os.path.join(root, "files/holey"), "wb") as f:
        f.write(data(20, 5000))
        f.seek(70000)
        f.write(data(21, 3000))
        f.seek(400000)
        f.write(data(22, 10))
        f.truncate(HOLEY_SIZE)
    # Above 4 GiB, written only at both ends.
    with open(os.path.join(root, "files/huge"), "wb") as f:
        f.write(data(30, EDGE))
        f.seek(HUGE_SIZE - EDGE)
        f.write(data(31, EDGE))
    os.makedirs(os.path.join(root, "deep/a/b/c/d/e"))
    put("deep/a/b/c/d/e/leaf", b"leaf\n")
    os.makedirs(os.path.join(root, "empty"))
    os.symlink("files/f_100", os.path.join(root, "fast_link"))
    os.symlink("x" * 59, os.path.join(root, "link_59"))
    os.symlink("/" + "y" * 60, os.path.join(root, "link_61"))
    os.symlink("/" + "z/" * 450, os.path.join(root, "long_link"))
    put("n" * 255, b"longest name\n")
    os.makedirs(os.path.join(root, "dev"))
    # Enough names for an indexed directory (two levels on 1 KiB blocks);
    # hard links keep the inode count down.
    make_links(root, many)
    # A small directory, one block: read in hash order without an index.
    for i in range(5):
        put("small/s%d" % i, b"s%d" % i)


def walk(root):
    """The manifest rows: path, type letter, mode, size, crc, tail crc, target, rdev."""
    rows = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(dirnames + filenames):
            p = os.path.join(dirpath, name)
            rel = "/" + os.path.relpath(p, root)
            if rel.startswith("/many/") and not rel.endswith(("0000", "0001", "0002", "0003")):
                continue
            st = os.lstat(p)
            mode = stat.S_IMODE(st.st_mode)
            if stat.S_ISLNK(st.st_mode):
                target = os.readlink(p)
                rows.append((rel, "l", mode, len(target), 0, 0, target, 0))
            elif stat.S_ISDIR(st.st_mode):
                rows.append((rel, "d", mode, 0, 0, 0, "", 0))
            elif st.st_size > 16 * 1024 * 1024:
                with open(p, "rb") as f:
                    head = f.read(EDGE)
                    f.seek(st.st_size - EDGE)
                    tail = f.read(EDGE)
                rows.append((rel, "h", mode, st.st_size, crc(head), crc(tail), "", 0))
            else:
                with open(p, "rb") as f:
                    content = f.read()
                rows.append((rel, "f", mode, len(content), crc(content), 0, "", 0))
    for rel, kind, major, minor in DEVICES:
        rdev = (minor & 0xFF) | (major << 8) | ((minor & ~0xFF) << 12) if kind != "p" else 0
        rows.append(("/" + rel, kind, 0o644, 0, 0, 0, "", rdev))
    return rows


FIXED_TIME = 1700000000
TIMES = ("atime", "ctime", "mtime", "crtime")


def make_image(out, tree, name, mib, opts, devices=True):
    img = os.path.join(out, name + ".img")
    if os.path.exists(img):
        os.remove(img)
    with open(img, "wb") as f:
        f.truncate(mib * 1024 * 1024)
    # The volume id, the directory hash seed and every time are fixed, so
    # that each build carries the same images: mke2fs copies the host's
    # change and access times, which only debugfs can set afterwards.
    cmds = ["sif / %s @%d" % (field, FIXED_TIME) for field in TIMES]
    seen = set()
    for d, dirs, files in os.walk(tree):
        for n in sorted(dirs + files):
            p = os.path.join(d, n)
            st = os.lstat(p)
            if st.st_ino in seen:
                continue
            seen.add(st.st_ino)
            rel = "/" + os.path.relpath(p, tree)
            cmds += ["sif %s %s @%d" % (rel, field, FIXED_TIME) for field in TIMES]
    env = dict(os.environ, E2FSPROGS_FAKE_TIME=str(FIXED_TIME), E2FSCK_TIME=str(FIXED_TIME),
               MKE2FS_CONFIG="/etc/mke2fs.conf")
    # mke2fs heeds only the last -E: the image's own extended options join ours.
    ext = ["lazy_itable_init=1", "root_owner=0:0", "hash_seed=0b8e4c2a-7d15-4f36-a9e1-3c5b7d9f1e20"]
    rest = []
    for k, o in enumerate(opts):
        if k and opts[k - 1] == "-E":
            ext.append(o)
        elif o != "-E":
            rest.append(o)
    subprocess.run(["mke2fs", "-q", "-F", "-E", ",".join(ext),
                    "-U", "5f4d1a32-0c1b-4e57-9b2c-6d1e2a3b4c5d", "-L", name] + rest +
                   ["-d", tree, img], check=True, env=env)
    for rel, kind, major, minor in (DEVICES if devices else []):
        cmds.append("cd /dev")
        base = os.path.basename(rel)
        cmds.append("mknod %s %s" % (base, kind) if kind == "p" else "mknod %s %s %d %d" % (base, kind, major, minor))
        cmds.append("sif /dev/%s mode 0%o" % (base, {"c": 0o20644, "b": 0o60644, "p": 0o10644}[kind]))
        cmds += ["sif /dev/%s %s @%d" % (base, field, FIXED_TIME) for field in TIMES]
        cmds.append("sif /dev/%s generation 0" % base)
    if "inline_data" in ",".join(opts):
        # mke2fs -d with inline data ends a file at its last written block:
        # the hole at the end of /files/holey goes back.
        cmds.append("sif /files/holey size %d" % HOLEY_SIZE)
        # mke2fs -d gives only empty directories inline content; debugfs
        # adds names to one (and makes it a block directory once its
        # block-map area is full).
        cmds += ["cd /", "mkdir inl", "cd inl"] + ["write /dev/null name_%d" % k for k in range(INLINE_NAMES)] + ["cd /"]
    subprocess.run(["debugfs", "-w", "-f", "-", img], input="\n".join(cmds) + "\n", check=True,
                   capture_output=True, text=True, env=env)
    # Index the directories as a checked volume would have them.
    subprocess.run(["e2fsck", "-fyD", img], capture_output=True, env=env)
    fsck = subprocess.run(["e2fsck", "-fn", img], capture_output=True, text=True)
    if fsck.returncode != 0:
        sys.exit("e2fsck finds %s unclean:\n%s" % (name, fsck.stdout))
    return img


JOURNAL_MAGIC = bytes([0xC0, 0x3B, 0x39, 0x98])


def bmap(img, path, n):
    out = subprocess.run(["debugfs", "-R", "bmap %s %d" % (path, n), img], capture_output=True, text=True,
                         check=True).stdout
    return int(out.split()[0])


def leave_journal(img, work, checksums, bs, csum_version=None):
    """Writes transactions into the journal with debugfs and leaves them for
    recovery: a block written, a revoked block, an escaped block (one that
    starts with the journal's magic), a block revoked and then logged again,
    and a last transaction never committed. Gives the two files' expected
    contents after replay. csum_version picks the checksum format (debugfs
    chooses when it is None)."""
    a = [bmap(img, "/files/f_300000", k) for k in range(2)]
    b = [bmap(img, "/files/f_50000", k) for k in range(4)]
    blocks = {}

    def put(name, content):
        with open(os.path.join(work, name), "wb") as f:
            f.write(content)

    put("t1", b"\x11" * bs + b"\x12" * bs)
    put("t3", JOURNAL_MAGIC + b"E" * (bs - 4))
    put("t5", b"\x44" * bs + b"\x55" * bs)
    put("t6", b"\x66" * bs)
    cmds = [("jo -c" + (" -v %d" % csum_version if csum_version else "")) if checksums else "jo",
            "jw -b %d,%d %s" % (a[0], a[1], os.path.join(work, "t1")),
            "jw -r %d /dev/null" % a[1],
            "jw -b %d %s" % (b[0], os.path.join(work, "t3")),
            "jw -r %d /dev/null" % b[2],
            "jw -b %d,%d %s" % (b[1], b[2], os.path.join(work, "t5")),
            "jw -b %d -c %s" % (b[3], os.path.join(work, "t6")),
            "jc"]
    subprocess.run(["debugfs", "-w", "-f", "-", img], input="\n".join(cmds) + "\n", check=True,
                   capture_output=True, text=True)
    # What replay must leave: the revoked block and the uncommitted one
    # keep their contents.
    blocks = {(300000, 0): b"\x11" * bs, (50000, 0): JOURNAL_MAGIC + b"E" * (bs - 4),
              (50000, 1): b"\x44" * bs, (50000, 2): b"\x55" * bs}
    crcs = {}
    for size, seed in ((300000, 10), (50000, 9)):
        content = bytearray(data(seed, size))
        for (sz, k), v in blocks.items():
            if sz == size:
                content[k * bs:(k + 1) * bs] = v
        crcs[size] = crc(bytes(content))
    jsb = bmap(img, "<8>", 0)
    return crcs, jsb


JDEV_UUID = "7a1c3e55-90b2-4d6f-8e14-2b3c4d5e6f70"


def make_external_journal(out, tree):
    """A volume whose journal lies on a device of its own, and that device:
    mke2fs makes the journal device, the volume is given the journal's
    UUID (mke2fs joins the two only on real block devices), and the
    device's journal lists the volume as its one user. The device number
    is left 0: the box names the device by a mount option."""
    env = dict(os.environ, E2FSPROGS_FAKE_TIME=str(FIXED_TIME), MKE2FS_CONFIG="/etc/mke2fs.conf")
    jdev = os.path.join(out, "ext_jdev.img")
    with open(jdev, "wb") as f:
        f.truncate(2 * 1024 * 1024)
    subprocess.run(["mke2fs", "-q", "-F", "-O", "journal_dev", "-b", "1024", "-U", JDEV_UUID, "-L", "ext_jdev", jdev],
                   check=True, env=env)
    img = make_image(out, tree, "ext_journal", 16, ["-t", "ext4", "-O", "^has_journal", "-b", "1024"])
    subprocess.run(["debugfs", "-w", "-f", "-", img], check=True, capture_output=True, text=True, env=env,
                   input="feature has_journal\nssv journal_uuid %s\n" % JDEV_UUID)
    with open(img, "rb") as f:
        f.seek(1024 + 0x68)
        fs_uuid = f.read(16)
    with open(jdev, "r+b") as f:
        f.seek(2 * 1024 + 64)  # the journal superblock (block 2): its user count
        f.write(struct.pack(">I", 1))
        f.seek(2 * 1024 + 256)
        f.write(fs_uuid)
    fsck = subprocess.run(["e2fsck", "-fn", "-j", jdev, img], capture_output=True, text=True)
    if fsck.returncode != 0:
        sys.exit("e2fsck finds ext_journal unclean:\n%s" % fsck.stdout)
    return [img, jdev]


def make_lazy_image(out):
    """A volume whose inode tables mke2fs left for the kernel to zero
    (four groups of 4 MiB with 1 MiB tables each, none marked zeroed), with
    its free space cut up: 40 files of 3 KiB of which every other one is
    removed. Its free space in the mb_groups text too."""
    tree = os.path.join(out, "lazy_tree")
    if os.path.exists(tree):
        shutil.rmtree(tree)
    os.makedirs(tree)
    for i in range(40):
        with open(os.path.join(tree, "f%02d" % i), "wb") as f:
            f.write(data(50 + i, 3072))
    img = make_image(out, tree, "lazy_itable", 16, ["-t", "ext4", "-O", "^has_journal", "-b", "1024", "-g", "4096",
                                                    "-N", "16384", "-E", "nodiscard"], devices=False)
    shutil.rmtree(tree)
    subprocess.run(["debugfs", "-w", "-f", "-", img], input="".join("rm /f%02d\n" % i for i in range(1, 40, 2)),
                   check=True, capture_output=True, text=True)
    fsck = subprocess.run(["e2fsck", "-fn", img], capture_output=True, text=True)
    listing = subprocess.run(["dumpe2fs", img], capture_output=True, text=True).stdout
    if fsck.returncode != 0 or "ITABLE_ZEROED" in listing:
        sys.exit("lazy_itable: unclean or tables zeroed already:\n%s" % fsck.stdout)
    return img


def pack_image(img, packed):
    with open(img, "rb") as f:
        raw = f.read()
    recs = []
    zero = bytes(CHUNK)
    for i in range(0, len(raw), CHUNK):
        c = raw[i:i + CHUNK]
        if c != zero:
            recs.append(struct.pack("<I", i // CHUNK) + c)
    body = struct.pack("<II", len(raw) // CHUNK, len(recs)) + b"".join(recs)
    comp = zlib.compressobj(9, zlib.DEFLATED, -15)
    with open(packed, "wb") as f:
        f.write(struct.pack("<I", len(body)))
        f.write(comp.compress(body) + comp.flush())


def embed(out, img, name, asm):
    """Packs the image in place of the raw one and adds it to the assembly
    lines; its symbol's stem."""
    packed = os.path.join(out, name + ".packed")
    pack_image(img, packed)
    os.remove(img)
    sym = "ext4_fixture_" + name
    asm += [".balign 8", ".globl %s_start" % sym, "%s_start:" % sym,
            '.incbin "%s"' % packed, ".globl %s_end" % sym, "%s_end:" % sym]
    return sym


# Images whose /proc mb_groups text the box must print as the host's
# dumpe2fs sees their free space (one group on 4 KiB blocks, two on 1 KiB
# blocks, clusters of four blocks).
MB_GROUPS_IMAGES = ("ext4", "csum_1k", "bigalloc")


def mb_groups_text(img):
    """The mb_groups text of an image from dumpe2fs's free block lists:
    per group the free clusters, the free runs, the first free cluster and
    the buddy counts (each run cut into the largest aligned chunks of 2^k
    clusters, k up to log2(block size) + 1)."""
    out = subprocess.run(["dumpe2fs", img], capture_output=True, text=True, check=True).stdout
    bs = int(re.search(r"^Block size:\s+(\d+)", out, re.M).group(1))
    cs = re.search(r"^Cluster size:\s+(\d+)", out, re.M)
    ratio = int(cs.group(1)) // bs if cs else 1
    cpg = int(re.search(r"^Blocks per group:\s+(\d+)", out, re.M).group(1)) // ratio
    max_order = bs.bit_length() - 1 + 1
    cols = ["2^%d" % k for k in range(14)]
    lines = [("#%-5s: %-5s %-5s %-5s [" + " %-5s" * 14 + " ]") % tuple(["group", "free", "frags", "first"] + cols)]
    for sec in re.split(r"^Group (?=\d)", out, flags=re.M)[1:]:
        g = int(re.match(r"(\d+):", sec).group(1))
        first_block = int(re.search(r"\(Blocks (\d+)-", sec).group(1))
        free = [False] * cpg
        for r in re.search(r"^  Free blocks: ?(.*)$", sec, re.M).group(1).split(","):
            r = r.strip()
            if not r:
                continue
            a, _, b = r.partition("-")
            for c in range((int(a) - first_block) // ratio, (int(b or a) - first_block) // ratio + 1):
                free[c] = True
        counters = [0] * 14
        nfree = frags = 0
        first = cpg
        c = 0
        while c < cpg:
            if not free[c]:
                c += 1
                continue
            e = c
            while e < cpg and free[e]:
                e += 1
            first = min(first, c)
            nfree += e - c
            frags += 1
            b = c
            while b < e:
                order = max_order
                while order and (b % (1 << order) or (1 << order) > e - b):
                    order -= 1
                counters[order] += 1
                b += 1 << order
            c = e
        lines.append(("#%-5u: %-5u %-5u %-5u [" + " %-5u" * 14 + " ]") % tuple([g, nfree, frags, first] + counters))
    return "\n".join(lines) + "\n"


def c_string(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    out = sys.argv[1]
    many = int(sys.argv[2]) if len(sys.argv) > 2 else 6000
    os.makedirs(out, exist_ok=True)
    tree = os.path.join(out, "tree")
    make_tree(tree, many)
    small_tree = os.path.join(out, "small_tree")
    make_tree(small_tree, SMALL_MANY)
    asm = [".section .rodata", ".balign 8"]
    header = ["// Generated by gen-fixtures.py: the ext4 suites' images and tree.",
              "#pragma once", "#include <ulvek/types.h>", "",
              "struct ext4_fixture_image { const char* name; const u8* start; const u8* end; int many; };",
              "struct ext4_fixture_entry { const char* path; char type; u32 mode; u64 size; u32 crc;"
              " u32 tail_crc; const char* target; u32 rdev; };", "",
              "constexpr int EXT4_FIXTURE_MANY = %d;" % many,
              "constexpr u32 EXT4_FIXTURE_EDGE = %d;" % EDGE,
              "constexpr int EXT4_FIXTURE_INLINE_NAMES = %d;" % INLINE_NAMES, ""]
    decls = []
    replay_decls = []  # kept out of the list the suites read back whole
    mb_groups = []
    for k, (name, mib, opts) in enumerate(IMAGES):
        img = make_image(out, tree if k < 2 else small_tree, name, mib, opts)
        if name in MB_GROUPS_IMAGES:
            mb_groups.append((name, mb_groups_text(img)))
        if name.startswith("journal_re"):
            crcs, jsb = leave_journal(img, out, name == "journal_replay", 4096 if name == "journal_replay" else 1024)
            cname = name.upper()
            header.append("constexpr u32 EXT4_FIXTURE_%s_CRC_300000 = 0x%08x;" % (cname, crcs[300000]))
            header.append("constexpr u32 EXT4_FIXTURE_%s_CRC_50000 = 0x%08x;" % (cname, crcs[50000]))
            header.append("constexpr u32 EXT4_FIXTURE_%s_JSB = %d;  // the journal superblock's block" % (cname, jsb))
        sym = embed(out, img, name, asm)
        (replay_decls if name.startswith("journal_re") else decls).append((name, sym, many if k < 2 else SMALL_MANY))
    img = make_lazy_image(out)
    mb_groups.append(("lazy_itable", mb_groups_text(img)))
    replay_decls.append(("lazy_itable", embed(out, img, "lazy_itable", asm), 0))
    for img in make_external_journal(out, small_tree):
        name = os.path.basename(img)[:-4]
        replay_decls.append((name, embed(out, img, name, asm), SMALL_MANY))
    bench_tree = os.path.join(out, "bench_tree")
    # The write figures' volume with clusters of four blocks (no large
    # directory: only its writes are measured).
    os.makedirs(os.path.join(bench_tree, "files"))
    with open(os.path.join(bench_tree, "files/f_256k"), "wb") as f:
        f.write(data(40, 256 << 10))
    img = make_image(out, bench_tree, "bench_bigalloc", 96,
                     ["-t", "ext4", "-O", "^has_journal,bigalloc", "-C", "16384", "-b", "4096"], devices=False)
    replay_decls.append(("bench_bigalloc", embed(out, img, "bench_bigalloc", asm), 0))
    make_bench_tree(bench_tree)
    img = make_image(out, bench_tree, "bench", 96, ["-t", "ext4", "-O", "^has_journal", "-b", "4096"], devices=False)
    pack_image(img, os.path.join(out, "bench.packed"))
    os.remove(img)
    shutil.rmtree(bench_tree)
    asm += [".balign 8", ".globl ext4_fixture_bench_start", "ext4_fixture_bench_start:",
            '.incbin "%s"' % os.path.join(out, "bench.packed"), ".globl ext4_fixture_bench_end", "ext4_fixture_bench_end:"]
    header.append("constexpr int EXT4_FIXTURE_BENCH_MANY = %d;" % BENCH_MANY)
    header.append('extern "C" const u8 ext4_fixture_bench_start[], ext4_fixture_bench_end[];')
    header.append('extern "C" {')
    for _, sym, _ in decls + replay_decls:
        header.append("extern const u8 %s_start[], %s_end[];" % (sym, sym))
    header.append("}")
    for array, rows in (("ext4_fixture_images", decls), ("ext4_fixture_replay_images", replay_decls)):
        header.append("inline constexpr ext4_fixture_image %s[] = {" % array)
        for name, sym, n in rows:
            header.append('    {"%s", %s_start, %s_end, %d},' % (name, sym, sym, n))
        header.append("};")
    header.append("struct ext4_fixture_text { const char* name; const char* text; };")
    header.append("inline constexpr ext4_fixture_text ext4_fixture_mb_groups[] = {")
    for name, text in mb_groups:
        header.append("    {%s, %s}," % (c_string(name), c_string(text).replace("\n", "\\n")))
    header.append("};")
    header.append("inline constexpr ext4_fixture_entry ext4_fixture_tree[] = {")
    for rel, typ, mode, size, c, tc, target, rdev in walk(tree):
        header.append("    {%s, '%s', 0%o, %dULL, 0x%08x, 0x%08x, %s, 0x%x}," % (
            c_string(rel), typ, mode, size, c, tc, c_string(target), rdev))
    header.append("};")
    with open(os.path.join(out, "ext4_fixtures.h"), "w") as f:
        f.write("\n".join(header) + "\n")
    with open(os.path.join(out, "ext4_fixtures.S"), "w") as f:
        f.write("\n".join(asm) + "\n")
    shutil.rmtree(tree)
    shutil.rmtree(small_tree)


if __name__ == "__main__":
    main()
