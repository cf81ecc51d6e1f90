#!/usr/bin/env python3
"""A scripted Bluetooth controller that turns hostile on request, in place of
the controller emulator's server (drivers/bluetooth/tests/btbed.sh --peer).

It listens on /tmp/bt-server-bredrle and speaks H:4 (one type byte, then
the packet) from the HCI part of the Bluetooth Core specification: every
command gets a Command Complete with the return parameters of its
definition (a controller with one ACL buffer, address 00:5A:5A:5A:5A:01),
unknown ones status 0x01. Vendor commands steer it:
  0xfc01  answer, then send the hostile events below
  0xfc02  answer nothing from now on (commands never complete)
  0xfc03 N B  referee the host's transmit scheduler: from the next reset
          on announce B ACL buffers of 27 bytes, page in N links at once
          (their Connection Complete events come together once the host
          paged all N), and hold the credits of the host's ACL packets: each
          time the host has used all B, note how many each link sent in
          that round, then give all B back in one Number Of Completed
          Packets event. A round counts when every link still had at least
          B/N (rounded up) fragments of an L2CAP frame to send at its start;
          in such a round a fair scheduler gives each link its share, the
          shares differing by one at most. Echo requests are answered. The
          verdict becomes the local name: "fair N/B: R rounds, shares
          MIN-MAX, F fragments".
The hostile events: parameters shorter than their event defines, counts
far past the data, handles no link has, credits for packets never sent,
Command Complete and Command Status for commands never sent, a Hardware
Error (the host resets and brings the controller up again), ACL and SCO
data for unknown handles, and an event type the host never expects.
"""
import select
import struct
import sys

from h4 import cc, cs, event, listen, setup_replies

PATH = "/tmp/bt-server-bredrle"
ADDR = bytes([0x01, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A])
FEATURES = bytes([0xBF, 0xFE, 0xCF, 0xFE, 0x9B, 0xFF, 0x7B, 0x87])  # BR/EDR only


class Referee:
    """The transmit-scheduler fairness referee of 0xfc03."""

    MTU = 27

    def __init__(self, links, buffers):
        self.links, self.buffers = links, buffers
        self.paged = []  # addresses of Create Connection, answered together
        self.handles = []
        self.left = {}  # handle -> bytes of the current frame still to come
        self.frame = {}  # handle -> frame being reassembled
        self.inflight = {}  # handle -> packets whose credit is held
        self.round_start = None  # handle -> fragments left when the round began
        self.rounds, self.low, self.high, self.fragments = 0, 99, 0, 0

    def name(self):
        if not self.rounds:
            return b"fair: no round, %d of %d links paged" % (len(self.paged), self.links)
        return b"fair %d/%d: %d rounds, shares %d-%d, %d fragments" % (
            self.links, self.buffers, self.rounds, self.low, self.high, self.fragments)

    def frags_left(self, h):
        return -(-self.left.get(h, 0) // self.MTU)

    def snapshot(self):
        self.round_start = {h: self.frags_left(h) for h in self.handles}

    def acl(self, pkt, out):
        field, length = struct.unpack_from("<HH", pkt, 0)
        h, data = field & 0x0FFF, pkt[4:4 + length]
        if self.round_start is None:
            self.snapshot()
        self.inflight[h] = self.inflight.get(h, 0) + 1
        self.fragments += 1
        if (field >> 12) & 3 != 1:  # a frame starts
            self.frame[h] = data
            self.left[h] = 4 + struct.unpack_from("<H", data, 0)[0] - len(data) if len(data) >= 2 else 0
        else:
            self.frame[h] = self.frame.get(h, b"") + data
            self.left[h] = max(0, self.left.get(h, 0) - len(data))
        f = self.frame[h]
        if self.left[h] == 0 and len(f) >= 8 and struct.unpack_from("<H", f, 2)[0] == 1:
            rsp = None
            if f[4] == 0x08:  # an echo request: the answer carries its data back
                rsp = bytes([0x09, f[5]]) + f[6:8] + f[8:]
            elif f[4] == 0x0A and len(f) >= 10:  # an information request: not supported
                rsp = bytes([0x0B, f[5]]) + struct.pack("<HHH", 4, struct.unpack_from("<H", f, 8)[0], 1)
            if rsp:
                l2 = struct.pack("<HH", len(rsp), 1) + rsp
                out.append(bytes([2]) + struct.pack("<HH", h | 0x2000, len(l2)) + l2)
        if sum(self.inflight.values()) >= self.buffers:
            self.release(out, counted=True)

    def release(self, out, counted):
        share = -(-self.buffers // self.links)
        if counted and len(self.handles) == self.links and all(
                self.round_start.get(h, 0) >= share for h in self.handles):
            sent = [self.inflight.get(h, 0) for h in self.handles]
            self.rounds += 1
            self.low, self.high = min(self.low, *sent), max(self.high, *sent)
        held = [(h, n) for h, n in self.inflight.items() if n]
        if held:
            out.append(event(0x13, bytes([len(held)]) + b"".join(struct.pack("<HH", h, n) for h, n in held)))
        self.inflight = {}
        self.round_start = None

    def command(self, opcode, params, out):
        """Answers for the link commands; False for the others."""
        if opcode == 0x0405:  # Create Connection: all N pages succeed together
            out.append(cs(opcode))
            self.paged.append(params[:6])
            if len(self.paged) == self.links:
                for a in self.paged:
                    h = len(self.handles) + 1
                    self.handles.append(h)
                    out.append(event(0x03, bytes([0]) + struct.pack("<H", h) + a + bytes([1, 0])))
            return True
        if opcode == 0x041B:  # Read Remote Supported Features: none
            out.append(cs(opcode))
            out.append(event(0x0B, bytes([0]) + params[0:2] + bytes(8)))
            return True
        if opcode == 0x041C:
            out.append(cs(opcode))
            out.append(event(0x23, bytes([0]) + params[0:2] + bytes([params[2], 1]) + bytes(8)))
            return True
        if opcode == 0x0406:  # Disconnect
            out.append(cs(opcode))
            out.append(event(0x05, bytes([0]) + params[0:2] + bytes([0x16])))
            return True
        return False


def reply(opcode, referee=None):
    ok = b"\x00"
    buffers = (referee.MTU, 0, referee.buffers, 0) if referee else (192, 0, 1, 0)
    table = setup_replies(ADDR, referee.name() if referee else b"hostile", FEATURES, buffers)
    table.update({0x0C03: ok, 0xFC01: ok, 0xFC02: ok, 0xFC03: ok})
    if opcode in table:
        return cc(opcode, table[opcode])
    if opcode >> 10 == 0x01:  # link control: a status, then nothing
        return cs(opcode)
    if opcode >> 10 in (0x02, 0x03):  # writes: success
        return cc(opcode)
    return cc(opcode, b"\x01")


def hostile():
    out = []
    # Parameters shorter than the event defines.
    for code in (0x01, 0x02, 0x03, 0x04, 0x05, 0x07, 0x0E, 0x0F, 0x10, 0x12, 0x13, 0x14, 0x22, 0x2F, 0x3E):
        out.append(event(code, b""))
        out.append(event(code, b"\x01"))
    # Counts far past the data.
    out.append(event(0x02, bytes([200]) + bytes(14)))
    out.append(event(0x22, bytes([255]) + bytes(15)))
    out.append(event(0x2F, bytes([9]) + bytes(254)))
    out.append(event(0x13, bytes([60]) + struct.pack("<HH", 1, 5)))
    out.append(event(0x3E, bytes([0x02, 10, 0, 0]) + ADDR + bytes([200])))
    # Handles no link has, with absurd credit counts.
    out.append(event(0x13, bytes([2]) + struct.pack("<HHHH", 0x0EEE, 0xFFFF, 0x0001, 0xFFFF)))
    out.append(event(0x05, bytes([0]) + struct.pack("<H", 0x0123) + bytes([0x13])))
    out.append(event(0x03, bytes([0]) + struct.pack("<H", 0x0FFF) + ADDR + bytes([1, 0])))
    out.append(event(0x12, bytes([0]) + ADDR + bytes([1])))  # role change, no such link
    out.append(event(0x14, bytes([0]) + struct.pack("<HBH", 0x0EEE, 2, 800)))  # mode change, no such link
    # Completions of commands never sent, and absurd command credits.
    out.append(cc(0x0C13))
    out.append(cc(0x0C1A, b"\x00"))
    out.append(cc(0x0C24))
    out.append(cc(0x0C03))
    out.append(cc(0x1009, b"\x00" + bytes([0xEE] * 6)))
    out.append(event(0x0E, bytes([255]) + struct.pack("<H", 0x0401) + b"\x00"))
    out.append(cs(0x0405, 0x0C))
    # Link information and link control nobody asked for: signal, power,
    # clocks, out-of-band values (also too short), failed sniff and switch.
    out.append(cc(0x1405, b"\x00" + struct.pack("<Hb", 0x0EEE, -20)))
    out.append(cc(0x0C2D, b"\x00" + struct.pack("<Hb", 0x0EEE, 4)))
    out.append(cc(0x1407, b"\x00" + struct.pack("<HIH", 0x0EEE, 1, 2)))
    out.append(cc(0x1407, b"\x00\x01"))
    out.append(cc(0x0C57, b"\x00" + bytes(8)))
    out.append(cc(0x0C7D, b"\x00" + bytes(64)))
    out.append(cs(0x0803, 0x0C))
    out.append(cs(0x080B, 0x0C))
    out.append(cs(0x0000))
    # Data for handles nobody knows, and a type no controller sends.
    out.append(bytes([2]) + struct.pack("<HH", 0x0ABC, 4) + b"data")
    out.append(bytes([3]) + struct.pack("<HB", 0x0ABC, 3) + b"sco")
    # A hardware error: the host resets the controller and starts again.
    out.append(event(0x10, bytes([0x42])))
    return b"".join(out)


def serve(conn):
    buf = b""
    silent = False
    referee = None  # armed by 0xfc03, in play from the next reset
    armed = None
    while True:
        # A round the host cannot fill (its queues ran dry) ends after a
        # moment of quiet, uncounted.
        ready, _, _ = select.select([conn], [], [], 0.3 if referee and referee.inflight else None)
        out = []
        if not ready:
            referee.release(out, counted=False)
            conn.sendall(b"".join(out))
            continue
        data = conn.recv(4096)
        if not data:
            return
        buf += data
        while buf:
            if buf[0] == 1 and len(buf) >= 4 and len(buf) >= 4 + buf[3]:
                opcode = struct.unpack_from("<H", buf, 1)[0]
                params = buf[4:4 + buf[3]]
                buf = buf[4 + buf[3]:]
                if silent:
                    continue
                if opcode == 0xFC02:
                    silent = True
                    continue
                if opcode == 0xFC03 and len(params) >= 2:
                    armed = Referee(params[0], params[1])
                if opcode == 0x0C03 and armed:
                    referee, armed = armed, None
                if referee and referee.command(opcode, params, out):
                    continue
                out.append(reply(opcode, referee))
                if opcode == 0xFC01:
                    out.append(hostile())
            elif buf[0] == 2 and len(buf) >= 5 and len(buf) >= 5 + struct.unpack_from("<H", buf, 3)[0]:
                n = struct.unpack_from("<H", buf, 3)[0]
                # ACL data: refereed, or taken and dropped.
                if referee:
                    referee.acl(buf[1:5 + n], out)
                buf = buf[5 + n:]
            elif buf[0] not in (1, 2):
                return
            else:
                break
        conn.sendall(b"".join(out))


def main():
    s = listen(PATH, 1)
    conn, _ = s.accept()
    serve(conn)
    sys.exit(0)


if __name__ == "__main__":
    main()
