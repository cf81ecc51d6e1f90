#!/usr/bin/env python3
"""Runs a boot and resolves on the host the private addresses it reports.

usage: rpa-check.py MIN -- COMMAND...

COMMAND's output passes through. Each line "rpa-check: KEY ADDRESS" names
an identity resolving key (16 bytes in hex, least significant first, as
the management interface carries it) and a resolvable private address
(most significant first, as printed): its top two bits must be 01 and its
low half the hash ah(KEY, high half) of the Bluetooth Core specification,
computed here with the host's AES. The run fails when COMMAND fails, when
any address does not resolve, or when fewer than MIN lines came.
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../net/bluetooth/tests"))
from gen_smp_expect import ah  # noqa: E402

LINE = re.compile(r"rpa-check: ([0-9a-f]{32}) ((?:[0-9A-F]{2}:){5}[0-9A-F]{2})\s*$")


def resolves(key_hex, addr):
    key = int.from_bytes(bytes.fromhex(key_hex), "little")
    a = int(addr.replace(":", ""), 16)
    prand, hash_ = a >> 24, a & 0xFFFFFF
    return prand >> 22 == 0b01 and ah(key, prand) == hash_


def main():
    if len(sys.argv) < 4 or sys.argv[2] != "--":
        sys.stderr.write(__doc__)
        return 2
    need = int(sys.argv[1])
    proc = subprocess.Popen(sys.argv[3:], stdout=subprocess.PIPE)
    checked, bad = 0, []
    for raw in proc.stdout:
        sys.stdout.buffer.write(raw)
        m = LINE.search(raw.decode("utf-8", "replace"))
        if m:
            checked += 1
            if not resolves(m[1], m[2]):
                bad.append(m[2])
    sys.stdout.flush()
    rc = proc.wait()
    if rc:
        return rc
    for a in bad:
        print(f"rpa-check: FAILED: {a} does not resolve with its key")
    if checked < need:
        print(f"rpa-check: FAILED: {checked} addresses reported, {need} expected")
    if bad or checked < need:
        return 1
    print(f"rpa-check: {checked} addresses resolve on the host")
    return 0


if __name__ == "__main__":
    sys.exit(main())
