#!/usr/bin/env python3
"""What sync, fsync and umount promise, on each disk file system of the box:
the host makes a volume on the SATA disk (ext4 with and without its
journal, FAT32, HFS, HFS+, UDF); the box (busybox on the RAM-root image)
writes files of random bytes and prints their sums, then

  sync    syncs (after removing two files and renaming one),
  fsync   has written each file with fsync (nothing else asks for it),
  umount  unmounts (after the same removals and rename),

and says so; the power fails at that moment (the simulator is killed with
a signal it cannot catch, so the drive's write cache is lost with it, as a
power cut loses it). The host's own tools must then find every file the box
listed holding exactly its bytes, the removed ones gone, and the volume
consistent without repair: e2fsck -fn (after the journal's replay, which
any mount does), fsck.fat -n (after clearing the dirty bit a mounted
volume carries), for HFS the MDB's counts against its bitmap and catalog,
for HFS+ the Sleuth Kit's reading of the catalog, for UDF udfinfo and a
reader of its own that checks every descriptor's checksum and CRC; after
umount the volume must also be marked clean.

usage: disk-sync-power-cut.py --sim ulvek-box --image ulvek-ramroot.elf
                              --fs ext4|ext4-nojournal|fat|hfs|hfsplus|udf
                              --after sync|fsync|umount"""
import argparse
import binascii
import hashlib
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "fs", "hfsplus", "tests"))
import console_lines  # noqa: E402

FILES = 40
MARK = "cut-now"
FAULTS = r"Kernel panic|Unable to handle|Oops|BUG:|WARNING:|cache check|error \(device|I/O error"
SBIN = dict(os.environ, PATH=os.environ["PATH"] + ":/sbin:/usr/sbin", MTOOLS_SKIP_CHECK="1")


def fail(msg, out=""):
    sys.stdout.write(out[-8000:])
    print("disk-sync-power-cut: FAILED: " + msg)
    sys.exit(1)


def run(*cmd, check=True, **kw):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=SBIN, **kw)
    if check and p.returncode != 0:
        fail("%s: status %d\n%s" % (" ".join(cmd), p.returncode, p.stdout.decode(errors="replace")))
    return p


# ---- volumes: made on the host, read back by the host ----

def make_ext4(img, journal):
    with open(img, "wb") as f:
        f.truncate(16 << 20)
    opts = ["-J", "size=1"] if journal else ["-O", "^has_journal"]
    run("mke2fs", "-q", "-F", "-t", "ext4", "-b", "1024", "-E", "lazy_itable_init=0,root_owner=0:0", *opts, img)


def replay_journal(img):
    """What any mount does first; not a repair. True when there was a
    journal to replay."""
    sb = run("dumpe2fs", "-h", img).stdout.decode()
    if not re.search(r"^Filesystem features:.*\bneeds_recovery\b", sb, re.M):
        return False
    run("e2fsck", "-p", "-E", "journal_only", img, check=False)
    return True


def read_ext4(img, out):
    replay_journal(img)
    run("debugfs", "-R", "rdump / " + out, img)
    shutil.rmtree(os.path.join(out, "lost+found"), ignore_errors=True)


def check_ext4(img, after):
    sb = run("dumpe2fs", "-h", img).stdout.decode()
    if replay_journal(img) and after == "umount":
        return "the journal is left to replay after umount"
    fsck = run("e2fsck", "-fn", img, check=False)
    if fsck.returncode != 0:
        return "e2fsck -fn:\n" + fsck.stdout.decode(errors="replace")
    if after == "umount" and not re.search(r"^Filesystem state:\s+clean$", sb, re.M):
        return "the volume is not marked clean after umount"
    return None


def make_fat(img):
    with open(img, "wb") as f:
        f.truncate(34 << 20)
    run("mkfs.fat", "-F", "32", "-S", "512", "-s", "1", img)


def read_fat(img, out):
    run("mcopy", "-s", "-n", "-i", img, "::", out + "/")


FAT32_STATE = 0x41
FAT_DIRTY = 1


def check_fat(img, after):
    with open(img, "rb") as f:
        boot = f.read(512)
    dirty = boot[FAT32_STATE] & FAT_DIRTY
    if after == "umount" and dirty:
        return "the dirty bit is still set after umount"
    if dirty:
        # A mounted volume carries the mark; the checker's only complaint
        # about it would be the mark itself.
        with open(img, "r+b") as f:
            f.seek(FAT32_STATE)
            f.write(bytes([boot[FAT32_STATE] & ~FAT_DIRTY]))
    fsck = run("fsck.fat", "-n", img, check=False)
    if fsck.returncode != 0:
        return "fsck.fat -n:\n" + fsck.stdout.decode(errors="replace")
    return None


def make_hfs(img, work):
    with open(img, "wb") as f:
        f.truncate(16 << 20)
    hfs_tool(work, "hformat", "-l", "Cut", img)


def hfs_tool(work, *cmd, check=True):
    p = subprocess.run([c.encode("latin-1") for c in cmd], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       env=dict(SBIN, HOME=work))
    if check and p.returncode != 0:
        fail("%s: status %d\n%s" % (" ".join(cmd), p.returncode, p.stdout.decode("latin-1")))
    return p.stdout.decode("latin-1")


def read_hfs(img, out, work):
    hfs_tool(work, "hmount", img)

    def walk(hpath, local):
        os.makedirs(local, exist_ok=True)
        for name in hfs_tool(work, "hls", "-1aF", hpath).splitlines():
            if name.endswith(":"):
                walk(hpath + name, os.path.join(local, name[:-1]))
            else:
                name = name.rstrip("*")  # -F marks applications
                hfs_tool(work, "hcopy", "-r", hpath + name, os.path.join(local, name))
    walk(":", out)
    hfs_tool(work, "humount")


# Master directory block fields (big-endian), from the start of its sector.
MDB_ATRB, MDB_NMFLS, MDB_VBMST, MDB_NMALBLKS, MDB_FREEBKS = 10, 12, 14, 18, 34
MDB_FILCNT, MDB_DIRCNT = 84, 88
HFS_UNMOUNTED = 0x100


def check_hfs(img, after, work):
    with open(img, "rb") as f:
        disk = f.read()
    mdb = disk[1024:1536]
    attrib, = struct.unpack_from(">H", mdb, MDB_ATRB)
    if after == "umount" and not attrib & HFS_UNMOUNTED:
        return "the volume is not marked unmounted after umount (attributes %04x)" % attrib
    bitmap_at, = struct.unpack_from(">H", mdb, MDB_VBMST)
    blocks, = struct.unpack_from(">H", mdb, MDB_NMALBLKS)
    free, = struct.unpack_from(">H", mdb, MDB_FREEBKS)
    bitmap = disk[bitmap_at * 512:bitmap_at * 512 + (blocks + 7) // 8]
    used = sum(bin(b).count("1") for b in bitmap[:blocks // 8])
    used += bin(bitmap[blocks // 8] >> (8 - blocks % 8)).count("1") if blocks % 8 else 0
    if blocks - used != free:
        return "the MDB counts %d free blocks, its bitmap %d" % (free, blocks - used)
    files, dirs = struct.unpack_from(">II", mdb, MDB_FILCNT)
    # hfsutils writes to what it mounts.
    shutil.copy(img, img + ".list")
    hfs_tool(work, "hmount", img + ".list")
    listed = hfs_tool(work, "hls", "-1aFR", ":")
    hfs_tool(work, "humount")
    # Entries, not the headers (":d:") the recursive listing puts before
    # each directory's; folders end in ":" (the root is not counted).
    entries = [line for line in listed.splitlines() if line and not line.startswith(":")]
    n_dirs = sum(1 for e in entries if e.endswith(":"))
    if (len(entries) - n_dirs, n_dirs) != (files, dirs):
        return "the MDB counts %d files and %d folders, the catalog holds %d and %d" % (
            files, dirs, len(entries) - n_dirs, n_dirs)
    return None


def make_hfsplus(img):
    import mkhfsplus as mk
    mk.Volume(4096, when=1700000000).write(img)


def sleuth_files(img):
    """{path: inode} of every regular file the Sleuth Kit finds."""
    found = {}
    for line in run("fls", "-r", "-p", img).stdout.decode("utf-8").splitlines():
        meta, name = line.split("\t", 1)
        if meta.split()[0] == "r/r" and not name.startswith("$"):
            found[name] = meta.split()[-1].rstrip(":").split("-")[0]
    return found


def read_hfsplus(img, out):
    for path, inum in sleuth_files(img).items():
        local = os.path.join(out, path)
        os.makedirs(os.path.dirname(local), exist_ok=True)
        with open(local, "wb") as f:
            f.write(run("icat", img, inum).stdout)


HFSPLUS_UNMOUNTED = 1 << 8


def check_hfsplus(img, after):
    with open(img, "rb") as f:
        f.seek(1024)
        vh = f.read(512)
    attributes, = struct.unpack_from(">I", vh, 4)
    if after == "umount" and not attributes & HFSPLUS_UNMOUNTED:
        return "the volume header is not marked unmounted after umount (attributes %08x)" % attributes
    stat = run("fsstat", img, check=False)
    if stat.returncode != 0:
        return "fsstat:\n" + stat.stdout.decode(errors="replace")
    return None


def make_udf(img):
    with open(img, "wb") as f:
        f.truncate(16 << 20)
    run("mkudffs", "-b", "512", "--label=CUT", img)


class Udf:
    """Reads an image written by mkudffs (one partition of the
    overwritable kind, no virtual or sparing table) from the published
    format: every descriptor it meets must carry a good tag checksum and
    CRC, and files are read through every kind of extent (allocated but
    unrecorded ones read as zeros)."""

    def __init__(self, img):
        with open(img, "rb") as f:
            self.disk = f.read()
        self.bs = 512
        anchor = self.tag(256, 2)
        length, loc = struct.unpack_from("<II", anchor, 16)
        self.part_start = None
        for n in range(loc, loc + length // self.bs):
            d = self.tag(n)
            ident, = struct.unpack_from("<H", d, 0)
            if ident == 5:
                self.part_start, = struct.unpack_from("<I", d, 188)
            elif ident == 6:
                self.bs, = struct.unpack_from("<I", d, 212)
                fsd = struct.unpack_from("<II", d, 248)
            elif ident == 8:
                break
        self.root = struct.unpack_from("<II", self.tag(self.part_start + fsd[1], 256), 400)

    def tag(self, block, want=None):
        d = self.disk[block * self.bs:(block + 1) * self.bs]
        ident, = struct.unpack_from("<H", d, 0)
        if sum(d[0:4]) + sum(d[5:16]) & 0xFF != d[4]:
            raise ValueError("block %d: bad tag checksum" % block)
        crc, crc_len = struct.unpack_from("<HH", d, 8)
        if binascii.crc_hqx(d[16:16 + crc_len], 0) != crc:
            raise ValueError("block %d: bad descriptor CRC (tag %d)" % (block, ident))
        if want is not None and ident != want:
            raise ValueError("block %d: tag %d, not %d" % (block, ident, want))
        return d

    def entry(self, lbn):
        """(file type, bytes) of the file entry at partition block lbn."""
        d = self.tag(self.part_start + lbn)
        ident, = struct.unpack_from("<H", d, 0)
        if ident not in (261, 266):
            raise ValueError("partition block %d: tag %d, not a file entry" % (lbn, ident))
        ftype, flags = d[16 + 11], struct.unpack_from("<H", d, 16 + 18)[0]
        size, = struct.unpack_from("<Q", d, 56)
        l_ea, l_ad = struct.unpack_from("<II", d, 168 if ident == 261 else 208)
        ads = d[(176 if ident == 261 else 216) + l_ea:][:l_ad]
        kind = flags & 7
        if kind == 3:
            return ftype, ads[:size]
        data = bytearray()
        step = 8 if kind == 0 else 16
        while ads and len(data) < size:
            length, pos = struct.unpack_from("<II", ads, 0)
            ads = ads[step:]
            etype, length = length >> 30, length & 0x3FFFFFFF
            if length == 0:
                break
            if etype == 3:  # the descriptors go on in another block
                ads = self.tag(self.part_start + pos, 258)[24:]
                continue
            at = (self.part_start + pos) * self.bs
            data += self.disk[at:at + length] if etype == 0 else bytes(length)
        if len(data) < size:
            raise ValueError("partition block %d: extents end short of the size" % lbn)
        return ftype, bytes(data[:size])

    def walk(self, out, lbn=None):
        ftype, data = self.entry(self.root[1] if lbn is None else lbn)
        at = 0
        while at < len(data):
            fid = data[at:]
            if struct.unpack_from("<H", fid, 0)[0] != 257:
                raise ValueError("a directory holds something other than file identifiers")
            chars, l_fi = fid[18], fid[19]
            icb, = struct.unpack_from("<I", fid, 24)
            l_iu, = struct.unpack_from("<H", fid, 36)
            name = fid[38 + l_iu:38 + l_iu + l_fi]
            at += (38 + l_iu + l_fi + 3) & ~3
            if chars & (4 | 8):  # deleted, parent
                continue
            name = name[1:].decode("latin-1") if name[0] == 8 else name[1:].decode("utf-16-be")
            path = os.path.join(out, name)
            if chars & 2:
                os.makedirs(path, exist_ok=True)
                self.walk(path, icb)
            else:
                with open(path, "wb") as f:
                    f.write(self.entry(icb)[1])


def read_udf(img, out):
    try:
        Udf(img).walk(out)
    except ValueError as e:
        fail("the host cannot read the UDF volume: %s" % e)


def check_udf(img, after):
    info = run("udfinfo", img, check=False)
    text = info.stdout.decode(errors="replace")
    if info.returncode != 0:
        return "udfinfo:\n" + text
    if after == "umount" and not re.search(r"^integrity=closed$", text, re.M):
        return "the volume's integrity is not closed after umount:\n" + text
    return None


VOLUMES = {
    "ext4": ("ext4", lambda img, w: make_ext4(img, True), lambda img, out, w: read_ext4(img, out),
             lambda img, a, w: check_ext4(img, a)),
    "ext4-nojournal": ("ext4", lambda img, w: make_ext4(img, False), lambda img, out, w: read_ext4(img, out),
                       lambda img, a, w: check_ext4(img, a)),
    "fat": ("vfat", lambda img, w: make_fat(img), lambda img, out, w: read_fat(img, out),
            lambda img, a, w: check_fat(img, a)),
    "hfs": ("hfs", make_hfs, read_hfs, check_hfs),
    "hfsplus": ("hfsplus", lambda img, w: make_hfsplus(img), lambda img, out, w: read_hfsplus(img, out),
                lambda img, a, w: check_hfsplus(img, a)),
    "udf": ("udf", lambda img, w: make_udf(img), lambda img, out, w: read_udf(img, out),
            lambda img, a, w: check_udf(img, a)),
}


# ---- the box ----

def workload(kind, after):
    s = ("date -s 2024-01-01 >/dev/null; mount -t devtmpfs dev /dev 2>/dev/null; mkdir -p /m &&"
         " mount -t %s -o noatime /dev/sda /m && echo cut-mounted;" % kind)
    # fsync: every file in the volume's root, each written with fsync and
    # nothing else synced; otherwise in a new directory, covered by the
    # sync or umount with everything else.
    d = "/m" if after == "fsync" else "/m/d"
    if after != "fsync":
        s += " mkdir %s;" % d
    s += (" i=0; while [ $i -lt %d ]; do i=$((i+1)); n=$(( (i * 7919) %% 50000 + 1 ));"
          " dd if=/dev/urandom of=%s/file-number-$i bs=$n count=1 %s2>/dev/null || echo cut-failed $i;"
          % (FILES, d, "conv=fsync " if after == "fsync" else ""))
    if after == "fsync":
        s += " md5sum %s/file-number-$i | sed 's/^/cut-sum: /';" % d
    s += " done;"
    if after != "fsync":
        s += (" rm %s/file-number-2 %s/file-number-5 && mv %s/file-number-3 %s/renamed &&"
              " md5sum %s/* | sed 's/^/cut-sum: /';" % (d, d, d, d, d))
        s += " sync;" if after == "sync" else " umount /m || echo cut-failed umount;"
    s += " echo %s; read x; poweroff -f" % MARK
    return s


def boot_and_cut(sim, image, disk, script, sig=signal.SIGKILL):
    """Boots the box on the disk and sends the simulator sig (by default
    one it cannot catch: a power cut) once the box says MARK. The console's
    input is a pipe kept open, so the box, waiting there, idles at the wall
    clock's pace until then. Gives whether the box said it, the console and
    the simulator's status."""
    cmd = [sim, "--timeout", "300", "--cpu-timeout", "300", "--wall-timeout", "900", "--disk", disk,
           "--append", "noflash", "--append", console_lines.KERNEL_MARKS, "--append", 'rdinit=/bin/busybox -- sh -c "%s"' % script, image]
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    raw, cut = b"", False
    deadline = time.monotonic() + 900
    while time.monotonic() < deadline:
        if not select.select([p.stdout], [], [], 1)[0]:
            continue
        chunk = os.read(p.stdout.fileno(), 65536)
        if not chunk:
            break
        raw += chunk
        if b"\n" in chunk and MARK in console_lines.lines(raw.decode("utf-8", "replace")):
            p.send_signal(sig)
            cut = True
            break
    if not cut:
        p.kill()
    raw += p.stdout.read()
    p.wait()
    return cut, "\n".join(console_lines.lines(raw.decode("utf-8", "replace"))), p.returncode


def tree_sums(root):
    sums = {}
    for top, _, names in os.walk(root):
        for n in names:
            with open(os.path.join(top, n), "rb") as f:
                sums[os.path.relpath(os.path.join(top, n), root)] = hashlib.md5(f.read()).hexdigest()
    return sums


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--fs", required=True, choices=sorted(VOLUMES))
    ap.add_argument("--after", required=True, choices=["sync", "fsync", "umount"])
    a = ap.parse_args()
    kind, make, read, check = VOLUMES[a.fs]
    work = tempfile.mkdtemp(prefix="disk-cut-")
    try:
        img = os.path.join(work, "disk.img")
        make(img, work)
        cut, out, _ = boot_and_cut(a.sim, a.image, img, workload(kind, a.after))
        # Whole lines only: the kernel's command line echoes the script.
        if not cut or not re.search(r"^cut-mounted$", out, re.M) or re.search(r"^cut-failed", out, re.M) or \
                re.search(FAULTS, out):
            fail("the box's run went wrong before the cut", out)
        want = {}
        for line in out.splitlines():
            m = re.match(r"^cut-sum: ([0-9a-f]{32})  /m/(.*)$", line)
            if m:
                want[m.group(2)] = m.group(1)
        expected = FILES if a.after == "fsync" else FILES - 2
        if len(want) != expected:
            fail("the box listed %d files, not %d" % (len(want), expected), out)
        # Read back from a copy: the checks below may touch the image.
        back = os.path.join(work, "back")
        os.makedirs(back)
        shutil.copy(img, img + ".read")
        read(img + ".read", back, work)
        got = tree_sums(back)
        fold = (lambda p: p.lower()) if a.fs in ("fat", "hfs") else (lambda p: p)
        got = {fold(p): s for p, s in got.items()}
        bad = []
        for path, s in sorted(want.items()):
            if fold(path) not in got:
                bad.append("%s is missing" % path)
            elif got[fold(path)] != s:
                bad.append("%s holds other bytes" % path)
        extra = sorted(set(got) - {fold(p) for p in want})
        bad += ["%s is there, removed or renamed before the %s" % (p, a.after) for p in extra]
        if bad:
            fail("after a power cut right after %s, %d of %d files are wrong:\n  %s" %
                 (a.after, len(bad), len(want), "\n  ".join(bad[:12])), out)
        problem = check(img, a.after, work)
        if problem:
            fail("after a power cut right after %s the host's check fails: %s" % (a.after, problem), out)
        print("disk-sync-power-cut: %s after %s: %d files whole, volume consistent" % (a.fs, a.after, len(want)))
    finally:
        if not os.environ.get("KEEP"):
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("kept " + work)


if __name__ == "__main__":
    main()
