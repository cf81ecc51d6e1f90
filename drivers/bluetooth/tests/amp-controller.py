#!/usr/bin/env python3
"""A scripted AMP (802.11 PAL) controller on /tmp/bt-amp for a dongle of
the simulator's given `--usb-bt unix=/tmp/bt-amp,amp`: it answers the
host's set-up (version, commands, features, its AMP information, data
block size, block-based flow control, location data) and reads of its
local ASSOC in fragments of at most 248 bytes, as the Bluetooth Core
specification's HCI part defines them. Physical links it does not make:
the commands for them fail with status 0x01 (unknown command). The values
are shared with drivers/bluetooth/tests/l2cap-peer.py, which checks them
in the box's A2MP answers.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from h4 import cc, listen, setup_replies  # noqa: E402

PATH = "/tmp/bt-amp"
AMP_STATUS = 0x06          # capacity available only for this controller's links
AMP_TYPE = 0x01            # 802.11
TOTAL_BW, MAX_BW, MIN_LATENCY, MAX_PDU = 30000, 24000, 200, 1492
PAL_CAP, ASSOC_SIZE = 0x0001, 672
ASSOC = bytes((i * 7 + 3) & 0xFF for i in range(300))
FRAG = 248


def reply(opcode, params):
    ok = b"\x00"
    if opcode == 0x1409:
        return cc(opcode, ok + struct.pack("<BIIIIBHHII", AMP_STATUS, TOTAL_BW, MAX_BW, MIN_LATENCY, MAX_PDU,
                                           AMP_TYPE, PAL_CAP, ASSOC_SIZE, 0xFFFFFFFF, 0xFFFFFFFF))
    if opcode == 0x140A and len(params) == 5:
        handle, so_far = params[0], struct.unpack_from("<H", params, 1)[0]
        frag = ASSOC[so_far:so_far + FRAG]
        return cc(opcode, ok + struct.pack("<BH", handle, len(ASSOC) - so_far) + frag)
    table = setup_replies(bytes(6), b"", bytes([0xFF] * 8), (0, 0, 0, 0))
    table.update({0x0C03: ok, 0x100A: ok + struct.pack("<HHH", MAX_PDU, MAX_PDU, 4), 0x0C66: ok + b"\x01",
                  0x0C64: ok + bytes(5)})
    if opcode in table:
        return cc(opcode, table[opcode])
    return cc(opcode, b"\x01")


def main():
    s = listen(PATH, 1)
    s.settimeout(120)  # no simulator: do not linger
    conn, _ = s.accept()
    conn.settimeout(None)
    buf = b""
    while True:
        data = conn.recv(65536)
        if not data:
            return
        buf += data
        while len(buf) >= 4 and buf[0] == 1 and len(buf) >= 4 + buf[3]:
            opcode = struct.unpack_from("<H", buf, 1)[0]
            conn.sendall(reply(opcode, buf[4:4 + buf[3]]))
            buf = buf[4 + buf[3]:]
        if buf and buf[0] != 1:
            buf = b""


if __name__ == "__main__":
    main()
