#!/usr/bin/env python3
"""Recovery time against journal size: for each journal size, debugfs's
journal writer fills about half the log with committed transactions of 32
blocks each (their home blocks are free blocks at the volume's end), the
box mounts the volume from the flash's "rootfs" partition, replaying it,
and the mount's cost is printed in simulator instructions and virtual
seconds (one instruction a cycle at the default 400 MHz), whole and less
that of the same mount with nothing to replay.

usage: bench-recovery.py SIM TEST-IMAGE
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

BS = 4096
PER_TX = 32
# journal size in MiB: volume size in MiB
SIZES = [(4, 48), (16, 64), (64, 160)]


def mount_cost(sim, elf, work, img):
    """Simulator instructions of the box's read-only mount of img from the
    flash, or None (with the console printed) when it fails."""
    nand = os.path.join(work, "nand.img")
    with open(nand, "wb") as f:
        f.write(b"\xff" * (14 << 20))
        with open(img, "rb") as src:
            shutil.copyfileobj(src, f)
    out = subprocess.run([sim, "--timeout", "300", "--cpu-timeout", "1200", "--wall-timeout", "2400", "--nand", nand, "--append",
                          "ktest=fs-ext4.flash_replay", elf], capture_output=True, text=True)
    text = out.stdout + out.stderr
    m = re.search(r"bench: ext4 mount with journal replay (\d+) instructions", text)
    if not m or "1 passed, 0 failed" not in text:
        print("FAIL %s:\n%s" % (img, text[-2000:]))
        return None
    return int(m.group(1))


def main():
    sim, elf = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="ext4-jbench.")
    try:
        payload = os.path.join(work, "payload")
        with open(payload, "wb") as f:
            for k in range(PER_TX):
                f.write(bytes([k + 1]) * BS)
        print("journal  logged blocks  transactions  mount instructions  virtual ms  replay instructions  virtual ms")
        for jmib, vmib in SIZES:
            img = os.path.join(work, "v.img")
            with open(img, "wb") as f:
                f.truncate(vmib << 20)
            subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-b", str(BS), "-J", "size=%d" % jmib, img],
                           check=True)
            jblocks = (jmib << 20) // BS
            txs = (jblocks // 2) // (PER_TX + 2)
            total = (vmib << 20) // BS
            # The same mount with nothing to replay, to tell the replay's
            # own cost.
            empty = mount_cost(sim, elf, work, img)
            if empty is None:
                return 1
            cmds = ["jo -c"]
            for t in range(txs):
                first = total - 1 - (t % 64 + 1) * PER_TX
                cmds.append("jw -b %s %s" % (",".join(str(first + k) for k in range(PER_TX)), payload))
            cmds.append("jc")
            subprocess.run(["debugfs", "-w", "-f", "-", img], input="\n".join(cmds) + "\n", check=True,
                           capture_output=True, text=True)
            replay = mount_cost(sim, elf, work, img)
            if replay is None:
                return 1
            print("%4d MiB  %13d  %12d  %18d  %10.1f  %17d  %10.1f" % (jmib, txs * PER_TX, txs, replay, replay / 4e5,
                                                                     replay - empty, (replay - empty) / 4e5))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
