#!/usr/bin/env python3
"""How the simulator's end by a signal leaves the SATA disk's write cache:
the box writes 64 KiB of busybox to the raw disk and syncs (which leaves
them in the drive's cache: nothing asks it to flush), then the simulator
gets the signal. SIGINT, SIGTERM and SIGHUP end the run as its own end
does: the cache reaches the image and the process ends by that signal.
SIGKILL cannot be caught and is a power cut: none of it does.

usage: sim-end-by-signal.py --sim ulvek-box --image ulvek-ramroot.elf --signal INT|TERM|HUP|KILL"""
import argparse
import importlib.util
import os
import signal
import sys
import tempfile

_spec = importlib.util.spec_from_file_location("disk_cut", os.path.join(os.path.dirname(__file__),
                                                                         "disk-sync-power-cut.py"))
disk_cut = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(disk_cut)

BYTES = 65536
SCRIPT = ("mount -t devtmpfs dev /dev 2>/dev/null; dd if=/bin/busybox of=/dev/sda bs=%d count=1 2>/dev/null &&"
          " sync && echo %s; read x; poweroff -f" % (BYTES, disk_cut.MARK))


def fail(msg, out):
    sys.stdout.write(out[-4000:])
    print("sim-end-by-signal: FAILED: " + msg)
    sys.exit(1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--signal", required=True, choices=["INT", "TERM", "HUP", "KILL"])
    a = ap.parse_args()
    sig = getattr(signal, "SIG" + a.signal)
    with tempfile.TemporaryDirectory(prefix="sim-signal-") as work:
        disk = os.path.join(work, "disk.img")
        with open(disk, "wb") as f:
            f.truncate(1 << 20)
        said, out, status = disk_cut.boot_and_cut(a.sim, a.image, disk, SCRIPT, sig)
        with open(disk, "rb") as f:
            landed = sum(1 for b in f.read(BYTES) if b)
    if not said:
        fail("the box did not get to write and sync", out)
    if status != -sig:
        fail("the simulator ended with status %d, not by SIG%s" % (status, a.signal), out)
    # busybox's first 64 KiB: some bytes are zero, most are not.
    if (landed > BYTES // 4) != (sig != signal.SIGKILL):
        fail("after SIG%s %d of %d bytes reached the image" % (a.signal, landed, BYTES), out)
    print("sim-end-by-signal: SIG%s: %d of %d bytes on the image" % (a.signal, landed, BYTES))


if __name__ == "__main__":
    main()
