#!/usr/bin/env python3
"""Two scripted Bluetooth controllers sharing one air, for voice links, in
place of the controller emulator's server (drivers/bluetooth/tests/btbed.sh
--peer): the emulator sets up SCO links but drops their data, so voice
data needs a peer of its own.

It listens on /tmp/bt-server-bredrle; the first two dongles to connect are
controllers AA:02:00:00:00:42 and AA:02:00:01:00:42. Both speak H:4 (one
type byte, then the packet) as the HCI part of the Bluetooth Core
specification defines it: the commands of a host's set-up get their return
parameters (SCO buffers of 48 bytes, 8 of them; eSCO and transparent voice
data in the features), an ACL link is paged and accepted between the two,
a synchronous link is set up on it (Setup and Accept Synchronous
Connection, Synchronous Connection Complete to both), and SCO data from
one side reaches the other with the receiver's handle; each packet taken
is completed at once. Disconnect ends a link on both sides.
"""
import select
import struct
import sys

from h4 import cc, cs, event, listen, setup_replies

PATH = "/tmp/bt-server-bredrle"
FEATURES = bytes([0xBF, 0xFE, 0xCF, 0xFE, 0x9B, 0xFF, 0x79, 0x87])  # eSCO, transparent SCO, no SSP
SCO_MTU, SCO_PKTS = 48, 8


class Controller:
    def __init__(self, conn, index):
        self.conn = conn
        self.addr = bytes([0x42, 0x00, index, 0x00, 0x02, 0xAA])  # AA:02:00:0i:00:42
        self.peer = None
        self.buf = b""
        self.acl = None  # handle of the ACL link, once up
        self.sco = None  # handle of the voice link

    def send(self, pkt):
        self.conn.sendall(pkt)


def local_reply(c, opcode):
    table = setup_replies(c.addr, b"voice", FEATURES, (192, SCO_MTU, 4, SCO_PKTS), voice=0x0060)
    if opcode in table:
        return cc(opcode, table[opcode])
    if opcode >> 10 in (0x02, 0x03, 0x04, 0x08):
        return cc(opcode)
    return cc(opcode, b"\x01")


def conn_complete(c, handle, link_type):
    return event(0x03, bytes([0]) + struct.pack("<H", handle) + c.peer.addr + bytes([link_type, 0]))


def sync_complete(c, handle):
    # status, handle, address, eSCO, interval, window, rx and tx lengths, CVSD
    return event(0x2C, bytes([0]) + struct.pack("<H", handle) + c.peer.addr + bytes([0x02, 6, 2]) +
                 struct.pack("<HH", SCO_MTU, SCO_MTU) + bytes([0x02]))


def command(c, opcode, p):
    peer = c.peer
    if opcode == 0x0405 and peer:  # Create Connection: the other side is asked
        c.send(cs(opcode))
        peer.send(event(0x04, c.addr + bytes([0, 0, 0]) + bytes([0x01])))
    elif opcode == 0x0409 and peer:  # Accept Connection Request
        c.send(cs(opcode))
        c.acl, peer.acl = 0x0001, 0x0001
        c.send(conn_complete(c, c.acl, 1))
        peer.send(conn_complete(peer, peer.acl, 1))
    elif opcode == 0x041B:  # Read Remote Supported Features
        c.send(cs(opcode))
        c.send(event(0x0B, bytes([0]) + p[0:2] + FEATURES))
    elif opcode == 0x041C:  # Read Remote Extended Features
        c.send(cs(opcode))
        c.send(event(0x23, bytes([0]) + p[0:2] + bytes([p[2], 1]) + (FEATURES if p[2] == 0 else bytes(8))))
    elif opcode == 0x0428 and peer:  # Setup Synchronous Connection
        c.send(cs(opcode))
        peer.send(event(0x04, c.addr + bytes([0, 0, 0]) + bytes([0x02])))
    elif opcode == 0x0429 and peer:  # Accept Synchronous Connection Request
        c.send(cs(opcode))
        c.sco, peer.sco = 0x0101, 0x0101
        c.send(sync_complete(c, c.sco))
        peer.send(sync_complete(peer, peer.sco))
    elif opcode == 0x0406:  # Disconnect
        c.send(cs(opcode))
        handle = struct.unpack_from("<H", p)[0]
        gone = [handle] + ([c.sco] if handle == c.acl and c.sco else [])
        for h in gone:
            for side in (c, peer):
                if side:
                    side.send(event(0x05, bytes([0]) + struct.pack("<H", h) + bytes([0x16 if side is c else 0x13])))
            for side in (c, peer):
                if side and h == side.sco:
                    side.sco = None
                if side and h == side.acl:
                    side.acl = None
    else:
        c.send(local_reply(c, opcode))


def data(c, kind, pkt):
    peer = c.peer
    handle = struct.unpack_from("<H", pkt)[0] & 0x0FFF
    # Taken by the controller: its buffer is free again.
    c.send(event(0x13, bytes([1]) + struct.pack("<HH", handle, 1)))
    if not peer:
        return
    if kind == 3 and peer.sco is not None:
        peer.send(bytes([3]) + struct.pack("<H", peer.sco) + pkt[2:])
    elif kind == 2 and peer.acl is not None:
        peer.send(bytes([2]) + struct.pack("<H", peer.acl | (0x2000 if pkt[1] & 0x30 != 0x10 else 0x1000)) + pkt[2:])


def serve_input(c):
    while c.buf:
        kind = c.buf[0]
        if kind == 1 and len(c.buf) >= 4 and len(c.buf) >= 4 + c.buf[3]:
            n = 4 + c.buf[3]
            opcode = struct.unpack_from("<H", c.buf, 1)[0]
            command(c, opcode, c.buf[4:n])
        elif kind == 2 and len(c.buf) >= 5 and len(c.buf) >= 5 + struct.unpack_from("<H", c.buf, 3)[0]:
            n = 5 + struct.unpack_from("<H", c.buf, 3)[0]
            data(c, 2, c.buf[1:n])
        elif kind == 3 and len(c.buf) >= 4 and len(c.buf) >= 4 + c.buf[3]:
            n = 4 + c.buf[3]
            data(c, 3, c.buf[1:n])
        elif kind in (1, 2, 3):
            return True
        else:
            return False
        c.buf = c.buf[n:]
    return True


def main():
    s = listen(PATH, 2)
    ctrls = {}
    while True:
        r, _, _ = select.select([s] + list(ctrls), [], [])
        for fd in r:
            if fd is s:
                conn, _ = s.accept()
                c = Controller(conn, len(ctrls))
                ctrls[conn] = c
                if len(ctrls) == 2:
                    a, b = ctrls.values()
                    a.peer, b.peer = b, a
                continue
            c = ctrls[fd]
            chunk = fd.recv(4096)
            if not chunk:
                sys.exit(0)
            c.buf += chunk
            if not serve_input(c):
                sys.exit(1)


if __name__ == "__main__":
    main()
