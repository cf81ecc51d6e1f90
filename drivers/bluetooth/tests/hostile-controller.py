#!/usr/bin/env python3
"""A scripted Bluetooth controller that turns hostile on request, in place of
the controller emulator's server (drivers/bluetooth/tests/btbed.sh --peer).

It listens on /tmp/bt-server-bredrle and speaks H:4 (one type byte, then
the packet) from the HCI part of the Bluetooth Core specification: every
command gets a Command Complete with the return parameters of its
definition (a controller of BR/EDR and LE with one ACL buffer, address
00:5A:5A:5A:5A:01), unknown ones status 0x01. An LE connection attempt
stays pending (no device ever answers) until the host cancels it: the
cancel completes, then the attempt fails with status 0x02 (unknown
connection identifier); only devices 5A:5A:5A:5A:5C:xx answer at once.
Remote Name Requests for 5A:5A:5A:5A:5E:xx are refused (status 0x0C);
the remote features of a link to 5A:5A:5A:5A:58:01 are refused (status
0x02, as a controller answers for a link it has already lost), those of
5A:5A:5A:5A:58:02 fail in their event (0x1A); 5A:5A:5A:5A:58:03's name
comes as soon as its link is up (an answer to a name request of the
host's discovery crossing the link's set-up), and its features say it
does simple pairing.
An inquiry runs until cancelled or until a page comes while it runs: that
page is refused as disallowed (0x0C) and the inquiry then completes.
Vendor commands steer it:
  0xfc01  answer, then send the hostile events below
  0xfc02  answer nothing from now on (commands never complete)
  0xfc03  BUFFERS (16-bit), HOW (8-bit)[, LE BUFFERS (8-bit)]: the ACL
          buffer count the next Read Buffer Size announces (and the LE
          buffer count of the next LE Read Buffer Size, by default none:
          LE links share the ACL buffers), and how completions are returned:
          0 at once for each packet, 1 late (only when every buffer is
          taken or the last packet is in), 2 late and for the first
          link's packets only
  0xfc04  PACKETS (16-bit): hold every completion from now on, the box
          will send PACKETS packets on each link
  0xfc05  release the held completions, then return them as HOW says
  0xfc06  report what the links carried (text in the return parameters)
  0xfc07  disconnections are acknowledged but never complete (until reset)
  0xfc08  MS (16-bit): each later command is answered MS ms late (0: at once)
  0xfc09  ADDRESS (6), LINK TYPE (1): answer, then a Connection Request
          from that device for that kind of link
  0xfc0a  ADDRESS (6), ROLE (1)[, INTERVAL (2)[, STATUS (1)]]: answer,
          then an LE Connection Complete for a link the host did not ask
          for, in that role (0 central), on that interval (by default
          0x0018), with that status (by default 0: success)
  0xfc11  FEATURES (8): the LE features the next LE Read Local Supported
          Features returns (by default none)
  0xfc13  FEATURES (8): the LMP features (page 0) the next Read Local
          Supported Features returns (by default BR/EDR and LE)
  0xfc12  IRK (16, least significant first), ADDRESS (6): answer, then an
          LE Direct Advertising Report of ADDRESS (public) aimed at a
          resolvable private address made with IRK
  0xfc10  returns the host's last L2CAP Connection Parameter Update
          Request (its 8 bytes of values; zeros for none)
  0xfc0b  HANDLE (2), MIN, MAX, LATENCY, TIME-OUT (2 each): answer, then
          an LE Remote Connection Parameter Request with those values
  0xfc0c  HANDLE (2), MIN, MAX, LATENCY, TIME-OUT: answer, then the peer's
          L2CAP Connection Parameter Update Request with those values
LE Connection Update is taken (status, then its complete event with the
values asked for); the parameter request's replies are answered.
A device 5A:5A:5A:5A:5C:xx pairs the legacy way (just works, no keys
handed out) and agrees on 7-byte keys; the key the host then gives LE
Start Encryption is checked against the short-term key cut to 7 bytes:
  0xfc0d  returns 1 when it was that key, zero past its size, else 0,
          then the 16 bytes given
  0xfc0e  ADDRESS (6)[, MODE (1)]: answer, then a device doing simple
          pairing connects (a Connection Request the host accepts); once
          the link is up the device asks for a channel on PSM 0x1001,
          unencrypted unless MODE bit 0 is set: then the link first has an
          authenticated P-256 key and AES-CCM encryption; MODE bit 1: the
          device's feature page 1 says its host does Secure Connections
  0xfc0f  returns the result of the host's answer to that request
          (0xffff: none yet)
Pages to any address succeed, so the box may hold several links; each
link's ACL packets are counted, and what the transmit scheduler did is
reported: packets per link, the most packets ever held by the controller,
each late round's share per link, and the longest run of other links'
packets a link with more to send had to wait after the release.
The hostile events: parameters shorter than their event defines, counts
far past the data, handles no link has, credits for packets never sent,
Command Complete and Command Status for commands never sent, a Hardware
Error (the host resets and brings the controller up again), ACL and SCO
data for unknown handles, and an event type the host never expects.
"""
import os
import struct
import sys
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from h4 import cc, cs, event, listen, setup_replies

PATH = "/tmp/bt-server-bredrle"
ADDR = bytes([0x01, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A])
FEATURES = bytes([0xBF, 0xFE, 0xCF, 0xFE, 0xDB, 0xFF, 0x7B, 0x87])  # BR/EDR and LE


def reply(opcode, buffers=1, le_buffers=0, le_features=bytes(8), features=FEATURES):
    ok = b"\x00"
    table = setup_replies(ADDR, b"hostile", features, (192, 0, buffers, 0))
    table.update({0x0C03: ok, 0xFC01: ok, 0xFC02: ok})
    # LE: ACL buffers shared unless told otherwise, no LE features, a white list of 8.
    le_size = struct.pack("<HB", 27 if le_buffers else 0, le_buffers)
    table.update({0x2002: ok + le_size, 0x2003: ok + le_features, 0x201C: ok + bytes(8), 0x200F: ok + bytes([8]),
                  0x2007: ok + bytes(1)})
    # Data lengths: the suggested default, and the longest packets there are.
    table.update({0x2023: ok + struct.pack("<HH", 27, 328), 0x202F: ok + struct.pack("<HHHH", 251, 2120, 251, 2120)})
    if opcode in table:
        return cc(opcode, table[opcode])
    if opcode >> 10 == 0x01 or opcode == 0x200D:  # link control, LE connect: a status, then nothing
        return cs(opcode)
    if opcode >> 10 in (0x02, 0x03, 0x08):  # writes and LE settings: success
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


def aes(k, p):
    # The Security Manager's e(): values as integers, most significant first.
    enc = Cipher(algorithms.AES(k.to_bytes(16, "big")), modes.ECB()).encryptor()
    return int.from_bytes(enc.update(p.to_bytes(16, "big")) + enc.finalize(), "big")


def rpa(irk):
    """A resolvable private address of `irk` (least significant first)."""
    prand = 0x400000 | 0x1234
    hash_ = aes(int.from_bytes(irk, "little"), prand) & 0xFFFFFF
    return (prand << 24 | hash_).to_bytes(6, "little")


def c1(k, r, preq, pres, iat, ia, rat, ra):
    p1 = (pres << 72) | (preq << 16) | (rat << 8) | iat
    return aes(k, aes(k, r ^ p1) ^ ((ia << 48) | ra))


def s1(k, r1, r2):
    low = (1 << 64) - 1
    return aes(k, ((r1 & low) << 64) | (r2 & low))


def num(b):
    return int.from_bytes(b, "little")


class Pairing:
    """The remote side of a legacy pairing on one LE link: responder, no
    input or output, keys of at most 7 bytes, nothing distributed."""
    SIZE = 7

    def __init__(self, box_type, peer_type, peer):
        self.box_type, self.peer_type, self.peer = box_type, peer_type, peer
        self.preq = self.pres = None
        self.srand = num(os.urandom(16))
        self.want = None  # the short-term key as the controller must get it
        self.given = None

    def smp(self, data):
        """A frame of the box's; our answer (code and parameters) or None."""
        code = data[0]
        if code == 0x01 and len(data) == 7:
            self.preq = data
            self.pres = bytes([0x02, 0x03, 0x00, 0x00, self.SIZE, 0x00, 0x00])
            return self.pres
        if code == 0x03 and self.pres:
            cfm = c1(0, self.srand, num(self.preq), num(self.pres), self.box_type, num(ADDR), self.peer_type,
                     num(self.peer))
            return bytes([0x03]) + cfm.to_bytes(16, "little")
        if code == 0x04 and self.pres:
            stk = s1(0, self.srand, num(data[1:17])).to_bytes(16, "little")
            self.want = stk[:self.SIZE] + bytes(16 - self.SIZE)
            return bytes([0x04]) + self.srand.to_bytes(16, "little")
        return None


class Links:
    """The links of the scheduling cases and the controller's buffers."""

    def __init__(self):
        self.buffers = 1
        self.le_buffers = 0
        self.le_features = bytes(8)  # what LE Read Local Supported Features returns
        self.features = FEATURES  # what Read Local Supported Features returns
        self.how = 0
        self.keep_links = False
        self.inquiring = False
        self.asked = {}  # peer address -> link type of its connection request
        self.handles = {}  # peer address -> handle
        self.pairings = {}  # LE handle -> Pairing
        self.ssp_peer, self.ssp_handle, self.chan_result = None, None, 0xFFFF  # 0xfc0e's device
        self.ssp_mode, self.chan_req = 0, None
        self.update_req = bytes(8)  # the host's last connection parameter update request
        self.last_key = None  # the last LE Start Encryption's key, and the one wanted
        self.reset()

    def reset(self):
        self.held = True
        self.per_link = 0
        self.out = {}     # handle -> packets held by the controller
        self.got = {}     # handle -> packets received since the hold
        self.peak = 0
        self.rounds = []  # late rounds after the release: handle -> packets
        self.round = None
        self.order = []   # handles in the order their packets came
        self.released = 0  # packets before the release (queued or not)

    def hold(self, per_link):
        self.reset()
        self.per_link = per_link

    def command(self, conn, opcode, params):
        """Answer the link commands; false for the others."""
        if opcode == 0x0401:  # Inquiry: runs until a page refused for it ends it, or a cancel
            self.inquiring = True
            conn.sendall(cs(opcode))
        elif opcode == 0x0402:
            self.inquiring = False
            conn.sendall(cc(opcode, b"\x00"))
        elif opcode == 0x0405 and self.inquiring:  # busy: disallowed, and the inquiry then ends
            self.inquiring = False
            conn.sendall(cs(opcode, 0x0C) + event(0x01, b"\x00"))
        elif opcode == 0x0405:  # Create Connection: every page succeeds
            handle = self.handles.setdefault(params[:6], 0x0010 + len(self.handles))
            conn.sendall(cs(opcode) + event(0x03, bytes([0]) + struct.pack("<H", handle) + params[:6] + bytes([1, 0])))
            if params[:2] == b"\x03\x58":
                conn.sendall(event(0x07, bytes([0]) + params[:6] + b"early".ljust(248, b"\0")))
        elif opcode == 0x200D and params[7:8] == b"\x5c":  # LE Create Connection to a device that answers
            handle = self.handles.setdefault(params[6:12], 0x0010 + len(self.handles))
            self.pairings[handle] = Pairing(params[12], params[5], params[6:12])
            ev = bytes([0x01, 0]) + struct.pack("<HBB", handle, 0, params[5]) + params[6:12]
            conn.sendall(cs(opcode) + event(0x3E, ev + struct.pack("<HHHB", 0x0018, 0, 0x0048, 0)))
        elif opcode == 0x0406:
            conn.sendall(cs(opcode))
            if not self.keep_links:
                conn.sendall(event(0x05, bytes([0]) + params[:2] + bytes([0x16])))
        elif opcode == 0x0429:  # Accept Synchronous Connection Request: the SCO link is up
            handle = self.handles.setdefault(params[:6], 0x0010 + len(self.handles))
            up = bytes([0]) + struct.pack("<H", handle) + params[:6] + bytes([0x00, 0, 0]) + struct.pack("<HHB", 48, 48, 0x02)
            conn.sendall(cs(opcode) + event(0x2C, up))
        elif opcode == 0x042A:  # Reject Synchronous Connection Request: ends with its reason
            down = bytes(params[6:7]) + struct.pack("<H", 0) + params[:6] + self.asked.pop(params[:6], b"\x00") + bytes(7)
            conn.sendall(cs(opcode) + event(0x2C, down))
        elif opcode == 0xFC09:
            self.asked[params[:6]] = params[6:7]
            conn.sendall(cc(opcode) + event(0x04, params[:6] + bytes([0x04, 0x02, 0x20]) + params[6:7]))
        elif opcode == 0xFC07:
            self.keep_links = True
            conn.sendall(cc(opcode))
        elif opcode == 0xFC0A:
            handle = self.handles.setdefault(params[:6], 0x0010 + len(self.handles))
            status = params[9] if len(params) >= 10 else 0
            ev = bytes([0x01, status]) + struct.pack("<HBB", handle, params[6], 0) + params[:6]
            interval = struct.unpack_from("<H", params, 7)[0] if len(params) >= 9 else 0x0018
            conn.sendall(cc(opcode) + event(0x3E, ev + struct.pack("<HHHB", interval, 0, 0x0048, 0)))
        elif opcode == 0xFC12:
            report = bytes([0x01, 0x00]) + params[16:22] + bytes([0x01]) + rpa(params[:16]) + bytes([0xC8])
            conn.sendall(cc(opcode) + event(0x3E, bytes([0x0B, 1]) + report))
        elif opcode == 0xFC11:
            self.le_features = bytes(params[:8]).ljust(8, b"\0")
            conn.sendall(cc(opcode))
        elif opcode == 0xFC13:
            self.features = bytes(params[:8]).ljust(8, b"\0")
            conn.sendall(cc(opcode))
        elif opcode == 0x0C13 and self.features[4] & 0x20:  # Write Local Name: not on an LE-only controller
            conn.sendall(cc(opcode, b"\x01"))
        elif opcode == 0xFC10:
            conn.sendall(cc(opcode, b"\x00" + self.update_req))
        elif opcode == 0xFC0B:
            conn.sendall(cc(opcode) + event(0x3E, bytes([0x06]) + params[:10]))
        elif opcode == 0xFC0C:
            handle = struct.unpack_from("<H", params, 0)[0]
            sig = struct.pack("<BBH", 0x12, 0x07, 8) + params[2:10]
            conn.sendall(cc(opcode) + bytes([2]) + struct.pack("<HHHH", handle | 0x2000, len(sig) + 4, len(sig), 5) + sig)
        elif opcode == 0x2019:  # LE Start Encryption: the link is encrypted with what was given
            handle = struct.unpack_from("<H", params, 0)[0]
            pairing = self.pairings.get(handle)
            self.last_key = (params[12:28], pairing.want if pairing else None)
            conn.sendall(cs(opcode) + event(0x08, bytes([0]) + params[:2] + bytes([1])))
        elif opcode == 0xFC0D:
            given, want = self.last_key or (bytes(16), None)
            conn.sendall(cc(opcode, bytes([0, 1 if given == want else 0]) + given))
        elif opcode == 0x2013:  # LE Connection Update: done as asked
            conn.sendall(cs(opcode) + event(0x3E, bytes([0x03, 0]) + params[:2] + params[4:6] + params[6:10]))
        elif opcode in (0x2020, 0x2021):
            conn.sendall(cc(opcode, b"\x00" + params[:2]))
        elif opcode == 0x0419 and params[1:2] == b"\x5e":
            conn.sendall(cs(opcode, 0x0C))
        elif opcode == 0xFC0E:
            self.ssp_peer = params[:6]
            self.ssp_mode = params[6] if len(params) > 6 else 0
            self.chan_result = 0xFFFF
            conn.sendall(cc(opcode) + event(0x04, params[:6] + bytes([0x04, 0x02, 0x20, 0x01])))
        elif opcode == 0x0409 and params[:6] == self.ssp_peer:  # accepted: the link is up
            handle = self.handles.setdefault(params[:6], 0x0010 + len(self.handles))
            self.ssp_handle = handle
            conn.sendall(cs(opcode) + event(0x03, bytes([0]) + struct.pack("<H", handle) + params[:6] + bytes([1, 0])))
        elif opcode == 0x041B and self.ssp_link(params):
            # Simple pairing and extended features, page 1 says its host does it too.
            features = bytes([0xBF, 0xFE, 0xCF, 0xFE, 0xDB, 0xFF, 0x7B, 0x87])
            conn.sendall(cs(opcode) + event(0x0B, bytes([0]) + params[:2] + features))
        elif opcode == 0x041C and self.ssp_link(params):
            page1 = 0x09 if self.ssp_mode & 2 else 0x01
            conn.sendall(cs(opcode) + event(0x23, bytes([0]) + params[:2] + bytes([1, 1, page1]) + bytes(7)))
            req = struct.pack("<BBHHH", 0x02, 0x09, 4, 0x1001, 0x0040)
            frame = struct.pack("<HH", len(req), 1) + req
            self.chan_req = bytes([2]) + struct.pack("<HH", self.ssp_handle | 0x2000, len(frame)) + frame
            if self.ssp_mode & 1:
                # ACL data may overtake events on their way to the host:
                # the request waits for the box's first poll of its result.
                conn.sendall(event(0x18, self.ssp_peer + bytes(range(16)) + bytes([0x08])) +
                             event(0x08, bytes([0]) + params[:2] + bytes([0x02])))
            else:
                conn.sendall(self.chan_req)
                self.chan_req = None
        elif opcode == 0xFC0F:
            if self.chan_req:
                conn.sendall(self.chan_req)
                self.chan_req = None
            conn.sendall(cc(opcode, b"\x00" + struct.pack("<H", self.chan_result)))
        elif opcode in (0x041B, 0x041C) and self.peer_of(params[:2])[:2] == b"\x01\x58":
            conn.sendall(cs(opcode, 0x02))
        elif opcode == 0x041B and self.peer_of(params[:2])[:2] == b"\x02\x58":
            conn.sendall(cs(opcode) + event(0x0B, bytes([0x1A]) + params[:2] + bytes(8)))
        elif opcode == 0x041B and self.peer_of(params[:2])[:2] == b"\x03\x58":
            conn.sendall(cs(opcode) + event(0x0B, bytes([0]) + params[:2] + FEATURES))
        elif opcode == 0x041C and self.peer_of(params[:2])[:2] == b"\x03\x58":
            conn.sendall(cs(opcode) + event(0x23, bytes([0]) + params[:2] + bytes([1, 1, 0x01]) + bytes(7)))
        elif opcode == 0x041B:  # Read Remote Supported Features: none
            conn.sendall(cs(opcode) + event(0x0B, bytes([0]) + params[:2] + bytes(8)))
        elif opcode == 0x0C03:
            self.handles = {}
            self.pairings = {}
            self.reset()
            self.held = False
            self.keep_links = False
            self.inquiring = False
            return False
        elif opcode == 0xFC03:
            self.buffers, self.how = struct.unpack_from("<HB", params, 0)
            self.le_buffers = params[3] if len(params) > 3 else 0
            conn.sendall(cc(opcode))
        elif opcode == 0xFC04:
            self.hold(struct.unpack_from("<H", params, 0)[0])
            conn.sendall(cc(opcode))
        elif opcode == 0xFC05:
            conn.sendall(cc(opcode))
            self.held = False
            self.round = {}
            self.released = len(self.order)
            self.complete(conn, full=True)
        elif opcode == 0xFC06:
            conn.sendall(cc(opcode, b"\x00" + self.report()[:250]))
        else:
            return False
        return True

    def peer_of(self, handle):
        """The address of the link with this handle (empty for none)."""
        h = struct.unpack_from("<H", handle, 0)[0]
        return next((a for a, v in self.handles.items() if v == h), b"")

    def ssp_link(self, params):
        return self.ssp_handle is not None and params[:2] == struct.pack("<H", self.ssp_handle)

    def acl(self, conn, pkt):
        handle = struct.unpack_from("<H", pkt, 0)[0] & 0x0FFF
        data = pkt[4:]
        if handle == self.ssp_handle and len(data) >= 16 and struct.unpack_from("<H", data, 2)[0] == 1 and \
                data[4] == 0x03 and data[5] == 0x09:
            self.chan_result = struct.unpack_from("<H", data, 12)[0]  # the connection response's result
        if len(data) >= 16 and struct.unpack_from("<H", data, 2)[0] == 5 and data[4] == 0x12:
            self.update_req = data[8:16]
        pairing = self.pairings.get(handle)
        if pairing and len(data) >= 5 and struct.unpack_from("<H", data, 2)[0] == 6:
            conn.sendall(event(0x13, bytes([1]) + struct.pack("<HH", handle, 1)))
            answer = pairing.smp(data[4:])
            if answer:
                frame = struct.pack("<HH", len(answer), 6) + answer
                conn.sendall(bytes([2]) + struct.pack("<HH", handle | 0x2000, len(frame)) + frame)
            return
        if len(data) >= 8 and struct.unpack_from("<H", data, 2)[0] == 1 and data[4] == 0x0A:
            # The information exchange of a new link: nothing supported.
            conn.sendall(event(0x13, bytes([1]) + struct.pack("<HH", handle, 1)))
            ident, itype = data[5], struct.unpack_from("<H", data, 8)[0]
            rsp = struct.pack("<BBHHH", 0x0B, ident, 8, itype, 0) + bytes(4)
            conn.sendall(bytes([2]) + struct.pack("<HHHH", handle | 0x2000, len(rsp) + 4, len(rsp), 1) + rsp)
            return
        self.out[handle] = self.out.get(handle, 0) + 1
        self.got[handle] = self.got.get(handle, 0) + 1
        self.order.append(handle)
        self.peak = max(self.peak, sum(self.out.values()))
        if self.round is not None:
            self.round[handle] = self.round.get(handle, 0) + 1
        if not self.held:
            self.complete(conn, full=self.how == 0 or sum(self.out.values()) >= self.buffers
                          or sum(self.got.values()) >= self.per_link * len(self.handles))

    def complete(self, conn, full):
        if not full:
            return
        done = [(h, n) for h, n in sorted(self.out.items()) if n and (self.how < 2 or h == 0x0010)]
        if self.how and self.round:
            self.rounds.append(self.round)
            self.round = {}
        if done:
            for h, _ in done:
                self.out[h] = 0
            conn.sendall(event(0x13, bytes([len(done)]) + b"".join(struct.pack("<HH", h, n) for h, n in done)))

    def report(self):
        hs = sorted(self.handles.values())
        wait = 0
        for h in hs:
            run = 0
            left = self.per_link - self.order[:self.released].count(h)
            for x in self.order[self.released:]:
                if x == h:
                    left -= 1
                    run = 0
                elif left:
                    run += 1
                    wait = max(wait, run)
        shares = " ".join("+".join(str(r.get(h, 0)) for h in hs) for r in self.rounds[:6])
        text = "links %s, at most %d of %d buffers held, longest wait %d, rounds %s" % (
            "+".join(str(self.got.get(h, 0)) for h in hs), self.peak, self.buffers, wait, shares or "none")
        return text.encode()


def le_cancelled(attempt):
    """The cancel's completion, then the failure of the attempt whose LE
    Create Connection parameters were `attempt`."""
    ev = bytes([0x01, 0x02]) + struct.pack("<HB", 0, 0) + attempt[5:12] + struct.pack("<HHHB", 0, 0, 0, 0)
    return cc(0x200E) + event(0x3E, ev)


def serve(conn):
    buf = b""
    silent = False
    slow_ms = 0
    links = Links()
    attempt = None  # the pending LE connection attempt's parameters
    while True:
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
                if slow_ms:
                    time.sleep(slow_ms / 1000)
                if opcode == 0xFC08:
                    slow_ms = struct.unpack_from("<H", params, 0)[0]
                    conn.sendall(cc(opcode))
                    continue
                if opcode == 0x200D and params[7:8] != b"\x5c":
                    attempt = params
                if opcode == 0xFC02:
                    silent = True
                elif opcode == 0x200E:  # nothing to cancel: disallowed
                    conn.sendall(le_cancelled(attempt) if attempt else cc(opcode, b"\x0c"))
                    attempt = None
                elif not links.command(conn, opcode, params):
                    conn.sendall(reply(opcode, links.buffers, links.le_buffers, links.le_features, links.features))
                if opcode == 0xFC01:
                    conn.sendall(hostile())
            elif buf[0] == 2 and len(buf) >= 5 and len(buf) >= 5 + struct.unpack_from("<H", buf, 3)[0]:
                n = struct.unpack_from("<H", buf, 3)[0]
                links.acl(conn, buf[1:5 + n])
                buf = buf[5 + n:]
            elif buf[0] not in (1, 2):
                return
            else:
                break


def main():
    s = listen(PATH, 1)
    conn, _ = s.accept()
    serve(conn)
    sys.exit(0)


if __name__ == "__main__":
    main()
