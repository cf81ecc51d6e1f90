#!/usr/bin/env python3
"""A transport stream made by a real encoder (ffmpeg: a test pattern and a
tone, MPEG-TS with PAT, PMT and SDT) goes into the box through the
simulator's transport-stream input; the test bridge feeds it to the demux,
and the box's dvb program records one PID through the recording node.
The recording must be byte for byte the file's packets of that PID (by
count and CRC-32, computed here), and every PAT must come out whole with
a good CRC.

  ts-input-test.py --sim ULVEK-BOX --image RAMROOT.ELF [--run-sim RUN-SIM.PY]
Exits 77 (skipped) when ffmpeg is not installed."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zlib

PID = 0x100


def make_stream(path):
    subprocess.run(
        ["ffmpeg", "-loglevel", "error", "-y",
         "-f", "lavfi", "-i", "testsrc=size=176x144:rate=25",
         "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000",
         "-t", "2", "-c:v", "mpeg2video", "-b:v", "400k", "-c:a", "mp2", "-b:a", "64k",
         "-f", "mpegts", "-mpegts_service_id", "1", path],
        check=True)


def expected(path):
    data = open(path, "rb").read()
    assert len(data) % 188 == 0 and data[0] == 0x47, "not a 188-byte stream"
    crc, count, pats = 0, 0, 0
    for i in range(0, len(data), 188):
        pkt = data[i:i + 188]
        pid = (pkt[1] & 0x1f) << 8 | pkt[2]
        if pid == PID:
            crc = zlib.crc32(pkt, crc)
            count += 1
        elif pid == 0 and pkt[1] & 0x40:
            pats += 1
    return count, crc, pats


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--run-sim", default=os.path.join(os.path.dirname(__file__), "..", "run-sim.py"))
    args = ap.parse_args()
    if not shutil.which("ffmpeg"):
        print("ts-input-test: no ffmpeg on this host")
        return 77
    with tempfile.TemporaryDirectory() as tmp:
        ts = os.path.join(tmp, "pattern.ts")
        make_stream(ts)
        count, crc, pats = expected(ts)
        script = ("mount -t sysfs sys /sys && mount -t proc proc /proc && "
                  "insmod /lib/modules/4.0.1/dvb_test_bridge.ko && "
                  f"/usr/lib/ulvek-tests/dvb capture {PID:#x}; poweroff -f")
        cmd = [sys.executable, args.run_sim, "--sim", args.sim, "--status", "0",
               "--expect", r"^dvb capture: [0-9]+ checks, 0 failed$",
               "--expect", rf"^capture: pid {PID:#x} {count} packets crc {crc:08x}$",
               "--expect", r"^capture: [1-9][0-9]* PATs, 0 bad$",
               "--", "--timeout", "120", "--wall-timeout", "600", "--cache-check-stop", "--alias-check", "--ts", ts,
               "--append", "noflash", "--append", f"rdinit=/bin/busybox -- sh -c \"{script}\"", args.image]
        print(f"ts-input-test: {count} packets of PID {PID:#x}, crc {crc:08x}, {pats} PAT packets")
        return subprocess.run(cmd).returncode


if __name__ == "__main__":
    sys.exit(main())
