#!/usr/bin/env python3
"""A scripted AMP (802.11 PAL) controller on /tmp/bt-amp for a dongle of
the simulator's given `--usb-bt unix=/tmp/bt-amp,amp`: it answers the
host's set-up (version, commands, features, its AMP information, data
block size, block-based flow control, location data) and reads of its
local ASSOC in fragments of at most 248 bytes, as the Bluetooth Core
specification's HCI part defines them. It accepts one physical link: the
host's key must be the one derived from the BR/EDR link key the peer's
controller announced (HMAC-SHA-256 of "gamp", then of "802b", computed
here with the host's library), and the peer's ASSOC must arrive whole in
fragments of 248 bytes at most; the link then completes, and goes when
the host disconnects it. Its verdicts go to /tmp/bt-amp-report for the
peer's report. The values are shared with
drivers/bluetooth/tests/l2cap-peer.py, which checks them in the box's A2MP
answers.
"""
import hashlib
import hmac
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from h4 import cc, cs, event, listen, setup_replies  # noqa: E402

PATH = "/tmp/bt-amp"
AMP_STATUS = 0x06          # capacity available only for this controller's links
AMP_TYPE = 0x01            # 802.11
TOTAL_BW, MAX_BW, MIN_LATENCY, MAX_PDU = 30000, 24000, 200, 1492
PAL_CAP, ASSOC_SIZE = 0x0001, 672
ASSOC = bytes((i * 7 + 3) & 0xFF for i in range(300))
FRAG = 248
REPORT = "/tmp/bt-amp-report"
# The BR/EDR link key the peer's controller announces (an unauthenticated
# combination key), and the peer's ASSOC for a physical link.
LINK_KEY, LINK_KEY_TYPE = bytes(range(0xA0, 0xB0)), 0x04
PEER_ASSOC = bytes((i * 13 + 5) & 0xFF for i in range(600))
writes = []  # (handle, length so far, remaining, fragment length)
assoc_in = bytearray()


def verdicts(accept):
    gamp = hmac.new(LINK_KEY * 2, b"gamp", hashlib.sha256).digest()
    key = hmac.new(gamp, b"802b", hashlib.sha256).digest()
    out = []

    def check(ok, what):
        out.append(("ok " if ok else "FAILED ") + what + "\n")
    check(accept[1:3] == bytes([32, LINK_KEY_TYPE]), "amp: key length 32, the link's key type")
    check(accept[3:35] == key, "amp: the dedicated AMP key derived from the link key")
    check([w[3] for w in writes] == [248, 248, 104] and [w[1] for w in writes] == [0, 248, 496]
          and [w[2] for w in writes] == [600, 352, 104], "amp: the ASSOC written as 248, 248 and 104 bytes")
    check(bytes(assoc_in) == PEER_ASSOC, "amp: the peer's ASSOC written intact")
    with open(REPORT + ".tmp", "w") as f:
        f.writelines(out)
    os.rename(REPORT + ".tmp", REPORT)


state = {}


def reply(opcode, params):
    ok = b"\x00"
    if opcode == 0x0436 and len(params) == 35:  # Accept Physical Link
        state["accept"] = params
        return cs(opcode)
    if opcode == 0x140B and len(params) >= 5:  # Write Remote AMP Assoc
        handle, so_far, rem = params[0], *struct.unpack_from("<HH", params, 1)
        frag = params[5:]
        writes.append((handle, so_far, rem, len(frag)))
        assoc_in.extend(frag)
        out = cc(opcode, ok + bytes([handle]))
        if rem == len(frag) and "accept" in state:
            verdicts(state["accept"])
            out += event(0x40, bytes([0, handle]))  # Physical Link Complete
        return out
    if opcode == 0x0437 and len(params) == 2:  # Disconnect Physical Link
        return cs(opcode) + event(0x42, bytes([0, params[0], 0x16]))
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
