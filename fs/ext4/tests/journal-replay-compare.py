#!/usr/bin/env python3
"""The box replays a journal as e2fsck does: a volume is left by debugfs's
journal writer with committed transactions (a revoke, an escaped block, a
block revoked and logged again, an uncommitted transaction) for each
journal format, e2fsck -fy replays one copy on the host, the box replays
another (a read-only mount of its SATA disk); the box's
copy must be e2fsck -fn clean and equal to the host's in every block but
the two superblocks (the volume's and the journal's), which carry times
and counts of their own. On the journal with version 2 checksums (16-bit
block tags), a damaged descriptor, logged block, commit block or revoke
block must each refuse the mount with its message.

usage: journal-replay-compare.py SIM TEST-IMAGE
"""
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("gen_fixtures", os.path.join(here, "gen-fixtures.py"))
gen = importlib.util.module_from_spec(spec)
spec.loader.exec_module(gen)

# name: mke2fs options, block size, checksummed journal, checksum format
# (None: debugfs's choice), the transaction both sides must find corrupt
# (debugfs's writer sums a revoke block into the transaction checksum,
# which replay does not: e2fsck stops there, and the box refuses the volume)
SETS = [
    ("csum_v3_4k", ["-t", "ext4", "-b", "4096", "-J", "size=4"], 4096, True, None, None),
    ("csum_v2_4k", ["-t", "ext4", "-b", "4096", "-J", "size=4"], 4096, True, 2, None),
    ("plain_1k", ["-t", "ext4", "-O", "^metadata_csum", "-b", "1024", "-J", "size=1"], 1024, False, None, None),
    ("v1_sums_4k", ["-t", "ext4", "-O", "^metadata_csum,^64bit", "-b", "4096", "-J", "size=4"], 4096, True, None, 2),
]
MIB = 24
FAULTS = re.compile(r"Kernel panic|Unable to handle|Oops|BUG:|cache check")

# Damage to a checksummed log (journal blocks: the first transaction's
# descriptor at 1, its two blocks at 2 and 3, its commit at 4, the second
# transaction's revoke block at 5): the block's type (None for a logged
# copy), the byte flipped, and what the box must say as it refuses the mount.
DAMAGE = [
    ("descriptor", 1, 1, 20, r"JBD2: Invalid checksum recovering block \d+ in log"),
    ("logged block", 2, None, 100, r"JBD2: Invalid checksum recovering block \d+ in log"),
    ("commit block", 4, 2, 60, r"JBD2: journal transaction \d+ on \S+ is corrupt\."),
    ("revoke block", 5, 5, 16, r"JBD2: recovery failed"),
]


def on_box(sim, elf, work, img):
    """The box's read-only mount of img as its disk: its console, and the
    volume as the box left it (img itself stays as it was)."""
    disk = os.path.join(work, "disk.img")
    shutil.copy(img, disk)
    out = subprocess.run([sim, "--timeout", "120", "--cpu-timeout", "600", "--wall-timeout", "2400", "--no-nand", "--disk", disk,
                          "--append", "host_volume=disk ktest=fs-ext4.flash_replay", elf], capture_output=True, text=True)
    with open(disk, "rb") as f:
        return out.stdout + out.stderr, f.read(MIB << 20)


def damaged_logs_refused(sim, elf, work, img, name, bs):
    """Each damage refuses the mount with its message, and nothing else
    goes wrong."""
    for what, log_block, kind, offset, said in DAMAGE:
        bad = img + ".bad"
        shutil.copy(img, bad)
        with open(bad, "r+b") as f:
            f.seek(gen.bmap(img, "<8>", log_block) * bs)
            head = f.read(8)
            if kind is not None and head != gen.JOURNAL_MAGIC + kind.to_bytes(4, "big"):
                print("FAIL %s: journal block %d is not the %s" % (name, log_block, what))
                return False
            f.seek(gen.bmap(img, "<8>", log_block) * bs + offset)
            byte = f.read(1)[0]
            f.seek(-1, 1)
            f.write(bytes([byte ^ 0x5A]))
        console, _ = on_box(sim, elf, work, bad)
        if (not re.search(said, console) or "error loading journal" not in console or
                "0 passed, 1 failed" not in console or FAULTS.search(console)):
            print("FAIL %s: damage to the %s was not refused cleanly\n%s" % (name, what, console[-3000:]))
            return False
    print("ok %s (damaged descriptor, logged block, commit and revoke blocks refused)" % name)
    return True


def main():
    sim, elf = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="ext4-jreplay.")
    try:
        tree = os.path.join(work, "tree")
        gen.make_tree(tree, 600)
        for name, opts, bs, csum, version, corrupt in SETS:
            img = gen.make_image(work, tree, name, MIB, opts)
            gen.leave_journal(img, work, csum, bs, version)
            jsb = gen.bmap(img, "<8>", 0)
            host = img + ".host"
            shutil.copy(img, host)
            e2 = subprocess.run(["e2fsck", "-fy", host], capture_output=True, text=True)
            console, box = on_box(sim, elf, work, img)
            if corrupt is not None:
                want = "JBD2: journal transaction %d on sda" % corrupt
                if ("Journal transaction %d was corrupt" % corrupt not in e2.stdout or want not in console or
                        "EXT4-fs (sda): error loading journal" not in console):
                    print("FAIL %s: transaction %d is not found corrupt on both sides" % (name, corrupt))
                    return 1
                print("ok %s (transaction %d corrupt on both sides)" % (name, corrupt))
                continue
            if "1 passed, 0 failed" not in console:
                print("FAIL %s: the box's run\n%s" % (name, console[-3000:]))
                return 1
            boximg = img + ".box"
            with open(boximg, "wb") as f:
                f.write(box)
            fsck = subprocess.run(["e2fsck", "-fn", boximg], capture_output=True, text=True)
            if fsck.returncode:
                print("FAIL %s: e2fsck -fn after the box's replay\n%s" % (name, fsck.stdout))
                return 1
            with open(host, "rb") as f:
                ref = f.read()
            # The volume's superblock lies in block 0 (1 KiB blocks: block 1).
            allowed = {0 if bs > 1024 else 1, jsb}
            diff = [b for b in range(len(ref) // bs) if ref[b * bs:(b + 1) * bs] != box[b * bs:(b + 1) * bs]]
            bad = [b for b in diff if b not in allowed]
            if bad:
                print("FAIL %s: blocks differ from e2fsck's replay: %s" % (name, bad[:20]))
                return 1
            if ref == gen_open(img):
                print("FAIL %s: nothing was replayed" % name)
                return 1
            print("ok %s (%d blocks differ only in the superblocks)" % (name, len(diff)))
            if version == 2 and not damaged_logs_refused(sim, elf, work, img, name, bs):
                return 1
    finally:
        if not os.environ.get("KEEP"):
            shutil.rmtree(work, ignore_errors=True)
    return 0


def gen_open(path):
    with open(path, "rb") as f:
        return f.read()


if __name__ == "__main__":
    sys.exit(main())
