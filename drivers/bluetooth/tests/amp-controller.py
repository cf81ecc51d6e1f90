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
the host disconnects it. It also lets the host create one, with the same
key and ASSOC checks: it then selects its channel, gives a final ASSOC
for the link's handle, and completes the link when the peer asks it to.
Its verdicts go to /tmp/bt-amp-report for the peer's report. The values are shared with
drivers/bluetooth/tests/l2cap-peer.py, which checks them in the box's A2MP
answers. Run by that peer (in its own process, `Amp`), it also creates
and accepts logical links (each with a handle of its own, apart from the
physical link's), disconnects them, carries their data between the box
and the peer, and keeps block-based flow control: it has NUM_BLOCKS blocks
of BLOCK_LEN bytes, counts the blocks of each packet the box sends, notes
any packet sent into blocks the box did not have, and returns them late,
after three Number Of Completed Data Blocks events the box must refuse.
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
# Once a physical link's channel is selected, its ASSOC says so: what the
# host reads for that link's handle.
FINAL_ASSOC = bytes((i * 11 + 1) & 0xFF for i in range(320))
FRAG = 248
REPORT = "/tmp/bt-amp-report"
BLOCK_LEN, NUM_BLOCKS = 64, 8
LOGICAL0 = 0x0040          # the first logical link's handle
# The BR/EDR link key the peer's controller announces (an unauthenticated
# combination key), and the peer's ASSOC for a physical link.
LINK_KEY, LINK_KEY_TYPE = bytes(range(0xA0, 0xB0)), 0x04
PEER_ASSOC = bytes((i * 13 + 5) & 0xFF for i in range(600))
writes = []  # (handle, length so far, remaining, fragment length)
assoc_in = bytearray()
links = {}  # physical handle -> (opcode, parameters) of its Create or Accept Physical Link
report = []  # the verdicts so far
logical = {}  # live logical link handle -> physical handle
logical_log = []  # ("create" | "accept" | "disconnect", logical handle), in order


def verdicts(params, what):
    """The key of a physical link's command and the ASSOC written for it."""
    gamp = hmac.new(LINK_KEY * 2, b"gamp", hashlib.sha256).digest()
    key = hmac.new(gamp, b"802b", hashlib.sha256).digest()

    def check(ok, text):
        report.append(("ok " if ok else "FAILED ") + what + ": " + text + "\n")
    check(params[1:3] == bytes([32, LINK_KEY_TYPE]), "key length 32, the link's key type")
    check(params[3:35] == key, "the dedicated AMP key derived from the link key")
    check([w[3] for w in writes] == [248, 248, 104] and [w[1] for w in writes] == [0, 248, 496]
          and [w[2] for w in writes] == [600, 352, 104], "the ASSOC written as 248, 248 and 104 bytes")
    check(bytes(assoc_in) == PEER_ASSOC, "the peer's ASSOC written intact")
    with open(REPORT + ".tmp", "w") as f:
        f.writelines(report)
    os.rename(REPORT + ".tmp", REPORT)


state = {}


def reply(opcode, params):
    ok = b"\x00"
    if opcode in (0x0435, 0x0436) and len(params) == 35:  # Create / Accept Physical Link
        links[params[0]] = (opcode, params)
        return cs(opcode)
    if opcode == 0x140B and len(params) >= 5:  # Write Remote AMP Assoc
        handle, so_far, rem = params[0], *struct.unpack_from("<HH", params, 1)
        frag = params[5:]
        writes.append((handle, so_far, rem, len(frag)))
        assoc_in.extend(frag)
        out = cc(opcode, ok + bytes([handle]))
        link = links.get(handle)
        if rem == len(frag) and link:
            # The first link of each kind has its key and ASSOC judged;
            # later ones are taken.
            kind = "amp" if link[0] == 0x0436 else "amp create"
            if kind not in state.setdefault("judged", set()):
                verdicts(link[1], kind)
                state["judged"].add(kind)
            writes.clear()
            assoc_in.clear()
            if link[0] == 0x0436:
                out += event(0x40, bytes([0, handle]))  # Physical Link Complete
                state["phylink_done"] = handle
            else:
                # The host creating the link reads its final ASSOC now; the
                # link completes once the peer has it (phylink_complete).
                out += event(0x41, bytes([handle]))  # Channel Selected
        return out
    if opcode in (0x0438, 0x0439) and len(params) == 33:  # Create / Accept Logical Link
        lh = LOGICAL0 + len([e for e in logical_log if e[0] != "disconnect"])
        logical[lh] = params[0]
        logical_log.append(("create" if opcode == 0x0438 else "accept", lh))
        # status, logical handle, physical handle, transmit flow spec id
        return cs(opcode) + event(0x45, bytes([0]) + struct.pack("<H", lh) + bytes([params[0], params[1]]))
    if opcode == 0x043A and len(params) == 2:  # Disconnect Logical Link
        lh = struct.unpack_from("<H", params, 0)[0]
        logical_log.append(("disconnect", lh))
        logical.pop(lh, None)
        return cs(opcode) + event(0x46, bytes([0]) + struct.pack("<HB", lh, 0x16))
    if opcode == 0x0437 and len(params) == 2:  # Disconnect Physical Link
        links.pop(params[0], None)
        return cs(opcode) + event(0x42, bytes([0, params[0], 0x16]))
    if opcode == 0x1409:
        return cc(opcode, ok + struct.pack("<BIIIIBHHII", AMP_STATUS, TOTAL_BW, MAX_BW, MIN_LATENCY, MAX_PDU,
                                           AMP_TYPE, PAL_CAP, ASSOC_SIZE, 0xFFFFFFFF, 0xFFFFFFFF))
    if opcode == 0x140A and len(params) == 5:
        handle, so_far = params[0], struct.unpack_from("<H", params, 1)[0]
        assoc = FINAL_ASSOC if handle else ASSOC
        frag = assoc[so_far:so_far + FRAG]
        return cc(opcode, ok + struct.pack("<BH", handle, len(assoc) - so_far) + frag)
    table = setup_replies(bytes(6), b"", bytes([0xFF] * 8), (0, 0, 0, 0))
    table.update({0x0C03: ok, 0x100A: ok + struct.pack("<HHH", MAX_PDU, BLOCK_LEN, NUM_BLOCKS), 0x0C66: ok + b"\x01",
                  0x0C64: ok + bytes(5)})
    if opcode in table:
        return cc(opcode, table[opcode])
    return cc(opcode, b"\x01")


def phylink_complete():
    """The link the host created last, once its peer has the final ASSOC."""
    handle = next((h for h, link in reversed(links.items()) if link[0] == 0x0435), None)
    return handle, event(0x40, bytes([0, handle])) if handle is not None else b""


class Flow:
    """The controller's data blocks: what the box holds of them, packets
    it sent into blocks it did not have, and packets that had to wait for
    blocks returned (more than were free when they were returned)."""

    def __init__(self):
        self.out = {}      # logical handle -> [packets, blocks] not yet returned
        self.held = 0      # blocks the box holds
        self.overrun = []  # (blocks held, packet's blocks)
        self.before = None  # blocks held when they were last returned
        self.waited = 0
        self.packets = 0

    def took(self, handle, length):
        cost = max(1, -(-length // BLOCK_LEN))
        if self.before is not None and self.before + cost > NUM_BLOCKS:
            self.waited += 1
        self.before = None
        if self.held + cost > NUM_BLOCKS:
            self.overrun.append((self.held, cost))
        self.held += cost
        self.packets += 1
        e = self.out.setdefault(handle, [0, 0])
        e[0] += 1
        e[1] += cost

    def hostile(self):
        """Three forms the box must refuse: no handle count, two entries
        promised with one there, a handle it has no logical link on."""
        h, (p, b) = next(iter(self.out.items()))
        return (event(0x48, struct.pack("<H", NUM_BLOCKS))
                + event(0x48, struct.pack("<HB", NUM_BLOCKS, 2) + struct.pack("<HHH", h, p, b))
                + event(0x48, struct.pack("<HB", NUM_BLOCKS, 1) + struct.pack("<HHH", 0x0777, 1, NUM_BLOCKS)))

    def flush(self, handle):
        """A logical link's blocks, returned before it is reported gone (the
        host cannot place them after)."""
        p, b = self.out.pop(handle, (0, 0))
        if not p:
            return b""
        self.held -= b
        return event(0x48, struct.pack("<HB", NUM_BLOCKS, 1) + struct.pack("<HHH", handle, p, b))

    def complete(self):
        self.before = self.held
        entries = [(h, p, b) for h, (p, b) in self.out.items() if p]
        self.out.clear()
        self.held = 0
        return event(0x48, struct.pack("<HB", NUM_BLOCKS, len(entries))
                     + b"".join(struct.pack("<HHH", *e) for e in entries))


class Amp:
    """The controller on one connection, fed what the box sends; ACL
    packets on a live logical link go to `on_acl(handle, data)`."""

    def __init__(self, conn, on_acl):
        self.conn = conn
        self.on_acl = on_acl
        self.buf = b""
        self.flow = Flow()
        self.bad = []  # ACL packets on no logical link, or not whole frames

    def feed(self, data):
        self.buf += data
        while self.buf:
            b = self.buf
            if b[0] == 1 and len(b) >= 4 and len(b) >= 4 + b[3]:
                opcode = struct.unpack_from("<H", b, 1)[0]
                params = b[4:4 + b[3]]
                if opcode == 0x043A and len(params) == 2:  # Disconnect Logical Link
                    self.conn.sendall(self.flow.flush(struct.unpack_from("<H", params, 0)[0]))
                self.conn.sendall(reply(opcode, params))
                self.buf = b[4 + b[3]:]
            elif b[0] == 2 and len(b) >= 5 and len(b) >= 5 + struct.unpack_from("<H", b, 3)[0]:
                field, n = struct.unpack_from("<HH", b, 1)
                pkt = b[5:5 + n]
                self.buf = b[5 + n:]
                handle = field & 0x0FFF
                if handle not in logical or field >> 12 & 3 != 3:
                    self.bad.append((field, n))
                    continue
                self.flow.took(handle, n)
                self.on_acl(handle, pkt)
            elif b[0] not in (1, 2):
                self.buf = b""
            else:
                break

    def send_acl(self, handle, payload):
        self.conn.sendall(bytes([2]) + struct.pack("<HH", handle | 0x3000, len(payload)) + payload)


def main():
    s = listen(PATH, 1)
    s.settimeout(120)  # no simulator: do not linger
    conn, _ = s.accept()
    conn.settimeout(None)
    ctrl = Amp(conn, lambda handle, pkt: None)
    while True:
        data = conn.recv(65536)
        if not data:
            return
        ctrl.feed(data)


if __name__ == "__main__":
    main()
