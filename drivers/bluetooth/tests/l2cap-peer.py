#!/usr/bin/env python3
"""A scripted remote L2CAP device behind a scripted controller, in place of
the controller emulator's server (drivers/bluetooth/tests/btbed.sh --peer),
with the box's scripted AMP controller (drivers/bluetooth/tests/amp-controller.py).

The controller part is drivers/bluetooth/tests/hostile-controller.py's (its
answers to the host's commands); on top of it an ACL link comes up when the
host pages, every ACL packet is credited back, and the far side of the link
speaks L2CAP from the Bluetooth Core specification: it answers the
information exchange (enhanced retransmission, streaming and FCS), accepts
channels, and for each PSM the box connects to plays one script against the
box's configuration and signalling, checking the box's answers:
  0x1001  MTU 47 (refused, the box's MTU echoed), then 48 and a flush
          time-out (accepted); the box's disconnection is answered late
  0x1003  a hint and a continuation (an empty answer), an unknown option
          (listed back), an option longer than the request (refused MTU 0)
  0x1005  options past 64 bytes over continuations (rejected); then the
          peer disconnects
  0x1007  malformed commands: unknown codes, bad lengths, unknown channels,
          identifier 0, a command past the frame
          and, once that channel is open, the AMP manager's channel
          (enhanced retransmission on CID 0x0003) with hostile commands,
          and channel moves the box must refuse
  0x1009  enhanced retransmission: moves to the same and to an unknown
          controller refused; one good I-frame, then a TxSeq outside
          the box's window (the box must disconnect)
  0x1013  enhanced retransmission, moved to the AMP controller (a new physical link,
          then a logical link): SDUs echoed over the logical link under
          block-based flow control, moved back to BR/EDR (the logical
          link goes) and echoed there, then a move whose logical link the
          box must refuse on the physical link that lost one
  0x1015  a streaming channel we create on the box's AMP controller over
          another physical link: the configuration's pending answers, the
          box's last one only once the logical link is up; an SDU echoed
          over the logical link; then the box moves it back itself
  0x1017  enhanced retransmission, which the box moves itself onto a
          physical link it creates to our AMP (discovery, our AMP's
          information and ASSOC, its final ASSOC once the channel is
          selected; our pending move answer, then success once it has
          a logical link): SDUs echoed over that logical link; then its
          move back meets ours (we win by address): the box must take
          ours and live on past its own move's time-out
  0x1019  enhanced retransmission, which the box creates on our AMP over
          another physical link it makes (a create channel request for
          AMP 0x11; our pending answers, its last configuration answer once
          it has a logical link): SDUs both ways over that logical link
  0x1021  streaming asking for PDUs of 0 bytes (the box must ask for
          more), then 60: the box's SDU comes in PDUs of at most 60
          bytes; a report on them goes back
  0x1023  streaming asking for PDUs of 0 bytes twice (the box must
          disconnect)
  0x1025  basic, every configuration request of the box answered
          "unacceptable" (the box must give up at the third)
  0x1011  the report: the verdicts so far, one SDU on a basic channel
The AMP controller runs in this process, so that its logical links carry
this peer's frames.
"""
import importlib.util
import os
import select
import socket
import struct
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("hostile", os.path.join(here, "hostile-controller.py"))
hc = importlib.util.module_from_spec(spec)
spec.loader.exec_module(hc)
spec = importlib.util.spec_from_file_location("amp", os.path.join(here, "amp-controller.py"))
amp = importlib.util.module_from_spec(spec)
spec.loader.exec_module(amp)

HANDLE = 0x0001
HS_PHY = 0x60  # identifiers of the physical link requests of 0x1013 and 0x1015
HC_PHY = 0x64
verdicts = []


def check(ok, what):
    verdicts.append(("ok " if ok else "FAILED ") + what)


def crc16(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


class Peer:
    def __init__(self, conn):
        self.conn = conn
        self.rx = {}  # handle -> frame being reassembled
        self.ident = 0x40
        self.chans = {}  # our CID -> dict
        self.next_cid = 0x0040
        self.pending = []  # (ident, expectation) for the box's answers
        self.a2mp_tx = 0       # our next TxSeq on the AMP manager's channel
        self.a2mp_rx = 0       # the box's next TxSeq there
        self.a2mp_got = []     # the box's A2MP commands, in order
        self.a2mp_sdu = b""    # one being reassembled
        self.move_cfms = []    # move confirmations the box sent: (CID, result)
        self.amp = None        # the AMP controller (amp-controller.py's Amp)
        self.hs = None         # the 0x1013 scenario's state
        self.hc = None         # the 0x1015 one's
        self.hi = None         # the 0x1017 one's
        self.hb = None         # the 0x1019 one's

    # ---- HCI ----
    def send_acl(self, payload):
        # One ACL packet per frame: frames here stay under the host's MTU.
        self.conn.sendall(bytes([2]) + struct.pack("<HH", HANDLE | 0x2000, len(payload)) + payload)

    def l2cap(self, cid, payload):
        self.send_acl(struct.pack("<HH", len(payload), cid) + payload)

    def sig(self, cmds):
        self.l2cap(1, b"".join(cmds))

    def cmd(self, code, ident, data):
        return struct.pack("<BBH", code, ident, len(data)) + data

    def fresh(self):
        # Past the wrap, an identifier still awaited (its answer never came)
        # is not used again.
        while True:
            self.ident = self.ident + 1 if self.ident < 0xF0 else 0x40
            if all(want != self.ident for want, _ in self.pending):
                return self.ident

    def command(self, opcode, params):
        if opcode == 0x0405:  # Create Connection: the page succeeds
            self.conn.sendall(hc.cs(opcode))
            self.conn.sendall(hc.event(0x03, bytes([0]) + struct.pack("<H", HANDLE) + params[:6] + bytes([1, 0])))
            self.addr = params[:6]
            return
        if opcode == 0x0406:
            self.conn.sendall(hc.cs(opcode))
            self.conn.sendall(hc.event(0x05, bytes([0]) + struct.pack("<H", HANDLE) + bytes([0x16])))
            return
        if opcode == 0x041B:  # Read Remote Supported Features: none (no simple pairing)
            self.conn.sendall(hc.cs(opcode))
            self.conn.sendall(hc.event(0x0B, bytes([0]) + params[0:2] + bytes(8)))
            return
        if opcode == 0x041C:  # Read Remote Extended Features: one empty page
            self.conn.sendall(hc.cs(opcode))
            self.conn.sendall(hc.event(0x23, bytes([0]) + params[0:2] + bytes([params[2], 1]) + bytes(8)))
            return
        self.conn.sendall(hc.reply(opcode))

    def acl(self, pkt):
        field, length = struct.unpack_from("<HH", pkt, 0)
        data = pkt[4:4 + length]
        self.conn.sendall(hc.event(0x13, bytes([1]) + struct.pack("<HH", field & 0x0FFF, 1)))
        if (field >> 12) & 3 == 1:
            self.rx[HANDLE] = self.rx.get(HANDLE, b"") + data
        else:
            self.rx[HANDLE] = data
        frame = self.rx[HANDLE]
        if len(frame) >= 4 and len(frame) >= 4 + struct.unpack_from("<H", frame, 0)[0]:
            self.rx[HANDLE] = b""
            flen, cid = struct.unpack_from("<HH", frame, 0)
            self.frame(cid, frame[4:4 + flen])

    # ---- L2CAP ----
    def frame(self, cid, data):
        ch = self.chans.get(cid)
        if ch and ch["psm"] == 0x1009 and ch.get("open") and not ch.get("bad_sent"):
            # The box acknowledged the good frame (it was read): now one
            # outside its window.
            self.iframe(ch["peer"], 45, b"out of window")
            ch["bad_sent"] = True
            return
        if ch and ch["psm"] == 0x1021 and ch.get("open"):
            self.mps_frame(ch, data)
            return
        if cid == 3:
            self.a2mp_frame(data)
            return
        if ch and ch["psm"] in (0x1013, 0x1015, 0x1017, 0x1019):
            self.hs_frame("bredr", cid, data)
            return
        if cid == 1:
            while len(data) >= 4:
                code, ident, length = struct.unpack_from("<BBH", data, 0)
                self.signal(code, ident, data[4:4 + length])
                data = data[4 + length:]

    def expect(self, ident, fn):
        self.pending.append((ident, fn))

    def answered(self, ident, code, data):
        for i, (want, fn) in enumerate(self.pending):
            if want == ident:
                del self.pending[i]
                fn(code, data)
                return True
        return False

    def signal(self, code, ident, data):
        # Only answers (odd codes) end a wait: the box's own requests may
        # reuse the identifier of one of ours it never answered.
        if code & 1 and self.answered(ident, code, data):
            return
        if self.hs and self.hs_signal(code, ident, data):
            return
        if self.hc and self.hc_signal(code, ident, data):
            return
        if self.hi and self.hi_signal(code, ident, data):
            return
        if code == 0x0C and len(data) == 5:
            self.hb_create(ident, data)
            return
        if self.hb and self.hb_signal(code, ident, data):
            return
        if code == 0x10:  # a move confirmation of the box: answered
            self.move_cfms.append(struct.unpack_from("<HH", data, 0))
            self.sig([self.cmd(0x11, ident, data[:2])])
            return
        if code == 0x0A:  # information request
            itype = struct.unpack_from("<H", data, 0)[0]
            if itype == 2:
                self.sig([self.cmd(0x0B, ident, struct.pack("<HHI", 2, 0, 0xF8))])
            else:
                # Connectionless data and the AMP manager.
                self.sig([self.cmd(0x0B, ident, struct.pack("<HH", 3, 0) + bytes([0x0A]) + bytes(7))])
        elif code == 0x02:  # connection request
            psm, scid = struct.unpack_from("<HH", data, 0)
            cid = self.next_cid
            self.next_cid += 1
            self.chans[cid] = {"psm": psm, "peer": scid}
            self.sig([self.cmd(0x03, ident, struct.pack("<HHHH", cid, scid, 0, 0))])
            self.start(cid)
        elif code == 0x04:  # the box's configuration request: accepted as it is
            dcid, _ = struct.unpack_from("<HH", data, 0)
            ch = self.chans.get(dcid)
            if ch is None:
                return
            if ch["psm"] == 0x1025:
                # Nothing is acceptable; a box that keeps asking is left
                # unanswered after 10 tries.
                ch["unaccepted"] = ch.get("unaccepted", 0) + 1
                if ch["unaccepted"] <= 10:
                    self.sig([self.cmd(0x05, ident, struct.pack("<HHH", ch["peer"], 0, 1) +
                                       bytes([1, 2]) + struct.pack("<H", 672))])
                return
            self.sig([self.cmd(0x05, ident, struct.pack("<HHH", ch["peer"], 0, 0))])
            ch["in_done"] = True
            self.progress(dcid)
        elif code == 0x06:  # disconnection request
            dcid, scid = struct.unpack_from("<HH", data, 0)
            if self.chans.get(dcid, {}).get("psm") == 0x1001:
                # A slow answer: the box's closed socket must outlive it,
                # though the box opens its next socket meanwhile.
                time.sleep(0.3)
            self.sig([self.cmd(0x07, ident, struct.pack("<HH", dcid, scid))])
            ch = self.chans.pop(dcid, None)
            if ch and ch["psm"] == 0x1007:
                self.report_malformed()
            if ch and ch["psm"] == 0x1009:
                check(ch.get("bad_sent", False), "ertm: the box disconnects on a TxSeq outside its window")
            if ch and ch["psm"] == 0x1023:
                check(ch.get("mps_tries") == 2 and not ch.get("open"),
                      "mps: a second request for 0-byte PDUs refused, the box disconnects")
            if ch and ch["psm"] == 0x1025:
                check(ch.get("unaccepted") == 3, "unacceptable: the box gives up at the third answer (%s requests)"
                      % ch.get("unaccepted"))
            if ch and ch["psm"] == 0x1013:
                self.hc_start()
            if ch and ch["psm"] == 0x1017:
                self.hi["end"], self.hi["log_end"] = len(self.a2mp_got), len(amp.logical_log)

    def conf_req(self, cid, opts, flags=0):
        ident = self.fresh()
        self.sig([self.cmd(0x04, ident, struct.pack("<HH", self.chans[cid]["peer"], flags) + opts)])
        return ident

    def rsp_of(self, data):
        scid, flags, result = struct.unpack_from("<HHH", data, 0)
        return flags, result, data[6:]

    # The script of each PSM, started when the box opens the channel.
    def start(self, cid):
        ch = self.chans[cid]
        psm = ch["psm"]
        if psm == 0x1001:
            def second(code, data):
                flags, result, opts = self.rsp_of(data)
                check(code == 0x05 and result == 0, "mtu: 48 with a flush time-out accepted (result %d)" % result)
                ch["out_done"] = True
                self.progress(cid)

            def first(code, data):
                flags, result, opts = self.rsp_of(data)
                check(code == 0x05 and result == 1 and opts == bytes([1, 2]) + struct.pack("<H", 672),
                      "mtu: 47 refused with the MTU option 672 (result %d, options %s)" % (result, opts.hex()))
                self.expect(self.conf_req(cid, bytes([1, 2]) + struct.pack("<H", 48) + bytes([2, 2, 100, 0])),
                            second)
            self.expect(self.conf_req(cid, bytes([1, 2]) + struct.pack("<H", 47)), first)
        elif psm == 0x1003:
            def last(code, data):
                flags, result, opts = self.rsp_of(data)
                check(result == 0, "options: a clean request accepted")
                ch["out_done"] = True
                self.progress(cid)

            def long_opt(code, data):
                flags, result, opts = self.rsp_of(data)
                check(result == 1 and opts == bytes([1, 2, 0xA0, 2]),
                      "options: an MTU option past the request read as 0 and refused (result %d)" % result)
                self.expect(self.conf_req(cid, b""), last)

            def unknown(code, data):
                flags, result, opts = self.rsp_of(data)
                check(result == 3 and opts == bytes([0x09]), "options: unknown type 0x09 listed back (result %d, %s)"
                      % (result, opts.hex()))
                self.expect(self.conf_req(cid, bytes([1, 200, 0x80, 0x02])), long_opt)

            def cont(code, data):
                flags, result, opts = self.rsp_of(data)
                check(len(data) == 6 and result == 0 and flags == 1,
                      "options: a continuation answered empty with its flags")
                self.expect(self.conf_req(cid, bytes([0x09, 1, 0])), unknown)
            self.expect(self.conf_req(cid, bytes([0x89, 1, 0]), flags=1), cont)
        elif psm == 0x1005:
            def over(code, data):
                flags, result, opts = self.rsp_of(data)
                check(result == 2 and opts == b"", "overflow: options past 64 bytes rejected (result %d)" % result)
                ident = self.fresh()
                self.sig([self.cmd(0x06, ident, struct.pack("<HH", ch["peer"], cid))])
                self.chans.pop(cid, None)

            def more(code, data):
                self.expect(self.conf_req(cid, bytes([0x83, 38]) + bytes(38), flags=1), over)
            self.expect(self.conf_req(cid, bytes([0x83, 38]) + bytes(38), flags=1), more)
        elif psm in (0x1007, 0x1011):
            self.expect(self.conf_req(cid, b""), lambda code, data: self.done_out(cid))
        elif psm == 0x1009:
            rfc = bytes([4, 9, 3, 63, 3]) + struct.pack("<HHH", 2000, 12000, 180)
            self.expect(self.conf_req(cid, rfc), lambda code, data: self.done_out(cid))
        elif psm in (0x1021, 0x1023):
            def rfc(mps):
                return bytes([4, 9, 4, 0, 0]) + struct.pack("<HHH", 0, 0, mps)

            def accepted(code, data):
                flags, result, opts = self.rsp_of(data)
                check(code == 0x05 and result == 0, "mps: 60 accepted (result %d)" % result)
                self.done_out(cid)

            def asked(code, data):
                flags, result, opts = self.rsp_of(data)
                i = opts.find(bytes([4, 9, 4]))
                mps = struct.unpack_from("<H", opts, i + 9)[0] if i >= 0 and len(opts) >= i + 11 else 0
                check(code == 0x05 and result == 1 and mps >= 48,
                      "mps: 0 answered unacceptable with a usable size (result %d, mps %d)" % (result, mps))
                ch["mps_tries"] = 2
                # The box's refusal is a disconnection, not an answer.
                self.expect(self.conf_req(cid, rfc(60 if psm == 0x1021 else 0)),
                            accepted if psm == 0x1021 else lambda code, data: None)
            ch["mps_tries"] = 1
            self.expect(self.conf_req(cid, rfc(0)), asked)
        elif psm in (0x1013, 0x1017):
            rfc = bytes([4, 9, 3, 63, 3]) + struct.pack("<HHH", 2000, 12000, 180)
            self.expect(self.conf_req(cid, rfc), lambda code, data: self.done_out(cid))

    def done_out(self, cid):
        self.chans[cid]["out_done"] = True
        self.progress(cid)

    # Both directions configured: the channel's data part of the script.
    def progress(self, cid):
        ch = self.chans.get(cid)
        if not ch or not ch.get("in_done") or not ch.get("out_done") or ch.get("open"):
            return
        ch["open"] = True
        psm, peer = ch["psm"], ch["peer"]
        if psm == 0x1007:
            self.malformed(peer)
            self.moves(cid)
            self.a2mp_hostile()
            self.l2cap(peer, b"malformed done")
        elif psm == 0x1009:
            self.moves_ertm(cid)
            self.iframe(peer, 0, b"hello")
        elif psm == 0x1013:
            self.hs_start(cid)
        elif psm == 0x1017:
            self.hi_start(cid)
        elif psm == 0x1011:
            self.report_a2mp()
            failed = [v for v in verdicts if not v.startswith("ok ")]
            text = "verdicts: %d ok, %d failed\n" % (len(verdicts) - len(failed), len(failed))
            self.l2cap(peer, (text + "".join(v[:80] + "\n" for v in failed[:2])).encode())

    # The box's SDU on 0x1021, in streaming I-frames (enhanced control,
    # CRC-16): PDUs of at most the 60 bytes agreed.
    def mps_frame(self, ch, data):
        control = struct.unpack_from("<H", data, 0)[0]
        if control & 1:
            return
        sar, pdu = control >> 14, data[2:-2]
        if sar == 1:
            ch["sdu"], pdu = b"", pdu[2:]
        ch["pdus"] = ch.get("pdus", 0) + 1
        ch["largest"] = max(ch.get("largest", 0), len(pdu))
        ch["sdu"] = ch.get("sdu", b"") + pdu
        if sar in (0, 2):
            want = bytes((i * 7 + 3) & 0xFF for i in range(200))
            text = "%d PDUs of at most %d bytes, %s" % (ch["pdus"], ch["largest"],
                                                       "intact" if ch["sdu"] == want else "damaged")
            check(ch["largest"] <= 60 and ch["sdu"] == want, "mps: the box's SDU in PDUs of 60 bytes: " + text)
            self.iframe(ch["peer"], 0, text.encode())

    def iframe(self, peer, txseq, payload):
        control = struct.pack("<H", (txseq & 0x3F) << 1)
        body = control + payload
        hdr = struct.pack("<HH", len(body) + 2, peer)
        self.l2cap(peer, body + struct.pack("<H", crc16(hdr + body)))

    def malformed(self, peer):
        got = {}

        def note(name):
            return lambda code, data: got.__setitem__(name, (code, data))
        cmds = []
        for ident, code, data, name in [
            (0x21, 0x12, b"", "unknown"),                                  # LE-only code on BR/EDR
            (0x22, 0x0A, struct.pack("<H", 1), "info1"),                   # unsupported type
            (0x23, 0x06, struct.pack("<HH", 0x7777, 0x1234), "disc"),      # no such channel
            (0x24, 0x04, struct.pack("<HH", 0x7777, 0), "conf"),           # no such channel
            (0x25, 0x0A, struct.pack("<HB", 2, 0), "infolen"),             # bad length
            (0x26, 0x03, b"\x01\x02", "connrsp"),                          # short, ignored
            (0x27, 0x55, b"\x00" * 3, "code55"),                           # no such command
        ]:
            self.expect(ident, note(name))
            cmds.append(self.cmd(code, ident, data))
        cmds.append(self.cmd(0x08, 0, b""))          # identifier 0 ends the frame
        cmds.append(self.cmd(0x08, 0x28, b"lost"))   # so this is never answered
        self.expect(0x28, note("after0"))
        self.sig(cmds)
        # A command running past its frame ends it; the one before counts.
        self.expect(0x29, note("echo"))
        self.sig([self.cmd(0x08, 0x29, b"x"), struct.pack("<BBH", 0x08, 0x2A, 300) + b"yy"])
        self.expect(0x2A, note("past"))
        self.malformed_got = got

    def report_malformed(self):
        got = getattr(self, "malformed_got", None)
        if got is None:
            return
        self.malformed_got = None

        def rej(name, reason, extra=b""):
            code, data = got.get(name, (None, b""))
            return code == 0x01 and data == struct.pack("<H", reason) + extra
        check(rej("unknown", 0), "malformed: a BR/EDR command of the LE channel rejected, not understood")
        code, data = got.get("info1", (None, b""))
        check(code == 0x0B and data == struct.pack("<HH", 1, 1), "malformed: information type 1 not supported")
        check(rej("disc", 2, struct.pack("<HH", 0x7777, 0x1234)), "malformed: disconnection of no channel: invalid CID")
        check(rej("conf", 2, struct.pack("<HH", 0x7777, 0)), "malformed: configuration of no channel: invalid CID")
        check(rej("infolen", 0), "malformed: information request of 3 bytes rejected")
        check("connrsp" not in got, "malformed: a short connection response ignored")
        check(rej("code55", 0), "malformed: unknown code 0x55 rejected")
        check("after0" not in got, "malformed: identifier 0 ends the frame")
        code, data = got.get("echo", (None, b""))
        check(code == 0x09 and data == b"x", "malformed: the echo before a command past the frame answered")
        check("past" not in got, "malformed: a command past the frame ignored")

    # ---- Channel moves (the box has no AMP controller) ----
    def moves(self, cid):
        got = {}

        def note(name):
            return lambda code, data: got.__setitem__(name, (code, data))
        for ident, code, data, name in [
            (0x50, 0x0E, struct.pack("<HB", cid, 1), "basic"),       # a basic-mode channel
            (0x51, 0x0E, struct.pack("<HB", 0x7777, 0), "nochan"),   # no such channel
            (0x52, 0x0E, struct.pack("<H", cid), "short"),           # 2 bytes
            (0x53, 0x10, struct.pack("<HH", 0x7777, 0), "cfm"),      # confirmation of no channel
            (0x54, 0x10, struct.pack("<HHB", cid, 0, 0), "cfmlong"),
            (0x55, 0x0F, struct.pack("<HH", 0x7778, 0), "rsp"),      # a response nothing asked for
            (0x56, 0x11, struct.pack("<H", 0x7777), "cfmrsp"),       # ignored
            (0x5A, 0x0C, struct.pack("<HHB", 0x1001, 0x0999, 5), "create5"),   # no such controller
            (0x5B, 0x0C, struct.pack("<HHB", 0x1001, 0x0998, 1), "create1"),   # on hci1; no one listens
            (0x5C, 0x0C, struct.pack("<HHB", 0x1001, 0x0997, 0), "create0"),   # BR/EDR: a connection request
            (0x5D, 0x0C, struct.pack("<HH", 0x1001, 0x0996), "createshort"),
        ]:
            self.expect(ident, note(name))
            self.sig([self.cmd(code, ident, data)])
        self.moves_got = (cid, got)

    def moves_ertm(self, cid):
        got = {}

        def note(name):
            return lambda code, data: got.__setitem__(name, (code, data))
        self.expect(0x58, note("same"))
        self.expect(0x59, note("unknown"))
        self.sig([self.cmd(0x0E, 0x58, struct.pack("<HB", cid, 0)), self.cmd(0x0E, 0x59, struct.pack("<HB", cid, 9))])
        self.moves_ertm_got = (cid, got)

    def report_moves(self):
        cid, got = self.moves_got
        rsp = lambda name, icid, result: got.get(name) == (0x0F, struct.pack("<HH", icid, result))
        check(rsp("basic", cid, 6), "move: a basic-mode channel may not move")
        check(rsp("nochan", 0x7777, 6), "move: no channel, not allowed")
        check(got.get("short") == (0x01, struct.pack("<H", 0)), "move: a 2-byte request rejected")
        check(got.get("cfm") == (0x11, struct.pack("<H", 0x7777)), "move: a confirmation of no channel answered")
        check(got.get("cfmlong") == (0x01, struct.pack("<H", 0)), "move: a 5-byte confirmation rejected")
        check((0x7778, 1) in self.move_cfms, "move: an unasked response confirmed as unconfirmed")
        check("cfmrsp" not in got, "move: a stray confirmation response ignored")
        for name, scid, result, what in [("create5", 0x0999, 5, "on no such controller: id not supported"),
                                         ("create1", 0x0998, 2, "on the AMP, no listener: bad PSM"),
                                         ("create0", 0x0997, 2, "on BR/EDR, no listener: bad PSM")]:
            check(got.get(name) == (0x0D, struct.pack("<HHHH", 0, scid, result, 0)), "create: %s (%s)" % (what, got.get(name)))
        check(got.get("createshort") == (0x01, struct.pack("<H", 0)), "create: a 4-byte request rejected")
        cid, got = self.moves_ertm_got
        check(rsp("same", cid, 3), "move: to the controller it is on, same id")
        check(rsp("unknown", cid, 2), "move: to no such controller, id not supported")

    # ---- The AMP manager's channel ----
    def a2mp_send(self, payload):
        control = struct.pack("<H", (self.a2mp_tx & 0x3F) << 1 | (self.a2mp_rx & 0x3F) << 8)
        self.a2mp_tx += 1
        body = control + payload
        hdr = struct.pack("<HH", len(body) + 2, 3)
        self.l2cap(3, body + struct.pack("<H", crc16(hdr + body)))

    def a2mp_sframe(self, final):
        control = struct.pack("<H", 1 | (0x80 if final else 0) | (self.a2mp_rx & 0x3F) << 8)
        hdr = struct.pack("<HH", 4, 3)
        self.l2cap(3, control + struct.pack("<H", crc16(hdr + control)))

    def a2mp_frame(self, data):
        if len(data) < 4:
            return
        control = struct.unpack_from("<H", data, 0)[0]
        if control & 1:  # an S-frame: a poll is answered
            if control & 0x10:
                self.a2mp_sframe(True)
            return
        if (control >> 1) & 0x3F != self.a2mp_rx & 0x3F:
            self.a2mp_sframe(False)
            return
        self.a2mp_rx += 1
        self.a2mp_sframe(False)
        pdu = data[2:-2]
        sar = control >> 14
        if sar == 1:  # start: the SDU's length, then its first part
            self.a2mp_sdu = pdu[2:]
            return
        if sar == 3:
            self.a2mp_sdu += pdu
            return
        if sar == 2:
            pdu = self.a2mp_sdu + pdu
        while len(pdu) >= 4:
            code, ident, length = struct.unpack_from("<BBH", pdu, 0)
            self.a2mp_got.append((code, ident, pdu[4:4 + length]))
            if self.hi and self.hi_a2mp(code, ident, pdu[4:4 + length]):
                pass
            elif code == 0x02:
                # The box looks for AMP before its channel: we have none.
                self.a2mp_send(self.a2mp_cmd(0x03, ident, struct.pack("<HH", 670, 0) + bytes([0, 0, 1])))
                self.a2mp_discovered = len([c for c in self.chans.values() if c["psm"] == 0x1009])
            if code == 0x07 and ident == 0x45:
                # The link's key now, from which a physical link's key is derived.
                self.conn.sendall(hc.event(0x18, self.addr + amp.LINK_KEY + bytes([amp.LINK_KEY_TYPE])))
                # Its ASSOC, twice in one frame: the second meets the first's read.
                self.a2mp_send(self.a2mp_cmd(0x08, 0x46, bytes([1])) + self.a2mp_cmd(0x08, 0x47, bytes([1])))
            if code == 0x0B and ident == HS_PHY and self.hs:
                self.hs["phy_rsp"] = pdu[4:4 + length]
                self.hs_phy_ready()
            if code == 0x0B and ident == HC_PHY and self.hc:
                self.hc["phy_rsp"] = pdu[4:4 + length]
                self.hc_phy_ready()
            if code == 0x09 and ident == 0x46:
                # A physical link from our AMP 0x11 to it, with a 600-byte ASSOC.
                self.a2mp_send(self.a2mp_cmd(0x0A, 0x48, bytes([0x11, 1]) + amp.PEER_ASSOC))
            pdu = pdu[4 + length:]

    @staticmethod
    def a2mp_cmd(code, ident, data, length=None):
        return struct.pack("<BBH", code, ident, len(data) if length is None else length) + data

    def a2mp_hostile(self):
        c = self.a2mp_cmd
        getinfo_ok = struct.pack("<BBIIIHH", 0x11, 0, 1000, 900, 50, 1, 600)
        for frame in [
            c(0x02, 0x31, struct.pack("<HHH", 670, 0x8000, 0)),  # discover, two feature masks
            c(0x06, 0x32, bytes([5])),                          # info on no such controller
            c(0x08, 0x33, bytes([5])),                          # ASSOC of no such controller
            c(0x08, 0x34, bytes([0])),                          # ASSOC of the BR/EDR controller
            c(0x0A, 0x35, bytes([2, 0]) + b"xyz"),              # a link on the BR/EDR controller
            c(0x0C, 0x36, bytes([2, 3])),                       # disconnect on no controller
            c(0x0C, 0x37, bytes([2, 0])),                       # disconnect, no AMP link
            c(0x02, 0x38, b"yy", 300),                          # length past the frame
            c(0x20, 0x39, b""),                                 # unknown code
            c(0x06, 0x00, bytes([1])),                          # identifier 0
            c(0x02, 0x3A, struct.pack("<HH", 670, 0x8000)),     # a feature mask promised, missing
            c(0x07, 0x3B, bytes([0x11, 1]) + bytes(16)),        # info answer with a failure
            c(0x06, 0x3C, b""),                                 # info request without an id
            c(0x05, 0x3D, b"") + c(0x06, 0x3E, bytes([7])),     # two commands in one frame
            c(0x04, 0x3F, bytes([1, 1, 1])) + c(0x20, 0x40, b""),  # change notify ends the frame
            c(0x01, 0x41, b"\x00"),                             # a reject too short
            c(0x03, 0x42, struct.pack("<HH", 670, 0) + bytes([0, 0, 1, 0x11, 1, 1, 0, 1, 1])),
            c(0x07, 0x43, getinfo_ok),                          # then the info on it
            c(0x09, 0x44, bytes([0x11, 0]) + b"assoc"),         # its ASSOC: no local controller 0x11
            c(0x0A, 0x4A, bytes([0x11, 1]) + b"early"),         # a link before the link has a key
            c(0x06, 0x45, bytes([1])),                          # the box's AMP controller
        ]:
            self.a2mp_send(frame)

    def report_a2mp(self):
        self.report_moves()
        # (What the box asks once 0x1017 starts is that scenario's.)
        mark = self.hi["mark"] if self.hi else len(self.a2mp_got)
        asked = [g for g in self.a2mp_got[:mark] if g[0] == 0x02]
        check(asked == [(0x02, 1, struct.pack("<HH", 670, 0))] and getattr(self, "a2mp_discovered", 1) == 0,
              "a2mp: the AMP-preferring channel discovers first, with identifier 1 (%s)" % asked)
        got = [g for g in self.a2mp_got[:mark] if g[0] != 0x02 and g[1] not in (HS_PHY, HC_PHY)]
        rej = lambda ident: (0x01, ident, b"\x00\x00")
        want = [
            ("discover", (0x03, 0x31, struct.pack("<HH", 670, 0) + bytes([0, 0, 1, 1, amp.AMP_TYPE, amp.AMP_STATUS])),
             "the BR/EDR entry and the AMP controller hci1"),
            ("info", (0x07, 0x32, bytes([5, 1]) + bytes(16)), "status 1, the rest zero"),
            ("assoc", (0x09, 0x33, bytes([5, 1])), "status 1"),
            ("assoc", (0x09, 0x34, bytes([0, 1])), "of the BR/EDR controller: status 1"),
            ("create", (0x0B, 0x35, bytes([0, 2, 1])), "on the BR/EDR controller: ids swapped, status 1"),
            ("disconnect", (0x0D, 0x36, bytes([3, 2, 1])), "no controller: status 1"),
            ("disconnect", (0x0D, 0x37, bytes([0, 2, 2])), "no physical link: status 2"),
            ("past", rej(0x38), "a length past the frame rejected"),
            ("unknown", rej(0x39), "an unknown code rejected"),
            ("ident0", rej(0x00), "identifier 0 rejected"),
            ("masks", rej(0x3A), "a missing feature mask rejected"),
            ("inforsp", rej(0x3B), "a failed info answer rejected"),
            ("short", rej(0x3C), "an info request without its id rejected"),
            ("two", (0x07, 0x3E, bytes([7, 1]) + bytes(16)), "the second of two commands answered"),
            ("notify", None, "change notify ends its frame unanswered"),
            ("rejshort", rej(0x41), "a short reject rejected"),
        ]
        for name, expect, what in want:
            if expect is None:
                continue
            check(bool(got) and got[0] == expect, "a2mp %s: %s (%s)" % (name, what, got[0] if got else "nothing"))
            if got:
                got.pop(0)
        # The discover answer lists AMP 0x11: asked for its information
        # with a new identifier, then (after the info) for its ASSOC.
        nxt = got.pop(0) if got else None
        check(nxt is not None and nxt[0] == 0x06 and nxt[1] != 0 and nxt[2] == bytes([0x11]),
              "a2mp: the peer's AMP controller asked about (%s)" % (nxt,))
        nxt = got.pop(0) if got else None
        check(nxt is not None and nxt[0] == 0x08 and nxt[1] != 0 and nxt[2] == bytes([0x11]),
              "a2mp: its ASSOC asked for after its information (%s)" % (nxt,))
        info = struct.pack("<BBIIIHH", 1, 0, amp.TOTAL_BW, amp.MAX_BW, amp.MIN_LATENCY, amp.PAL_CAP, amp.ASSOC_SIZE)
        for expect, what in [
            (rej(0x44), "an ASSOC for no local controller rejected"),
            ((0x0B, 0x4A, bytes([1, 0x11, 2])), "a physical link without a link key: unable to start"),
            ((0x07, 0x45, info), "the AMP controller's information, as it reported it"),
            ((0x09, 0x47, bytes([1, 3])), "an ASSOC request meeting a pending read: collision"),
            ((0x09, 0x46, bytes([1, 0]) + amp.ASSOC), "the ASSOC read in fragments, whole"),
            ((0x0B, 0x48, bytes([1, 0x11, 0])), "the physical link accepted once its ASSOC was written"),
        ]:
            nxt = got.pop(0) if got else None
            check(nxt == expect, "a2mp: %s (%s)" % (what, str(nxt)[:60]))
        check(not got, "a2mp: nothing more (%s)" % str(got)[:60])
        try:
            with open(amp.REPORT) as f:
                verdicts.extend(line.rstrip("\n") for line in f)
        except OSError:
            check(False, "amp: the AMP controller saw no physical link")
        self.hs_report()
        self.hc_report()
        self.hi_report()
        self.hb_report()


    # ---- A channel moved to the AMP controller and back (0x1013) ----
    def hs_start(self, cid):
        self.hs = {"cid": cid, "peer": self.chans[cid]["peer"], "tx": 0, "rx": 0, "got": [], "step": "phy",
                   "phy_rsp": None, "moves": {}, "ertm": True, "finals": []}
        self.new_phylink(HS_PHY)

    def new_phylink(self, ident):
        """A physical link from our AMP 0x11, as the first one."""
        amp.state.pop("phylink_done", None)
        self.a2mp_send(self.a2mp_cmd(0x0A, ident, bytes([0x11, 1]) + amp.PEER_ASSOC))

    @staticmethod
    def phylink_up(st):
        """The box answered the request and the link completed."""
        return st["step"] == "phy" and st["phy_rsp"] is not None and "phy" in st

    def hs_phy_ready(self):
        if self.phylink_up(self.hs):
            self.hs_move(0x61, 1, "to-amp")

    def hs_move(self, ident, dest, step):
        self.hs["step"] = step
        self.sig([self.cmd(0x0E, ident, struct.pack("<HB", self.hs["cid"], dest))])

    def hs_signal(self, code, ident, data):
        hs = self.hs
        if code == 0x0F and ident in (0x61, 0x62, 0x63) and len(data) == 4:
            result = struct.unpack_from("<H", data, 2)[0]
            hs["moves"].setdefault(ident, []).append(result)
            if result == 1:  # pending: the final answer follows
                return True
            hs["cfm"] = self.fresh()
            self.sig([self.cmd(0x10, hs["cfm"], struct.pack("<HH", hs["cid"], 0 if result == 0 else 1))])
            return True
        if code == 0x11 and ident == hs.get("cfm"):
            step = hs["step"]
            # A move ends with the initiator's poll on the new link.
            self.hs_sframe("amp" if step == "to-amp" else "bredr", poll=True)
            if step == "to-amp":
                hs["step"] = "on-amp"
                hs["sent"] = [bytes(0x21 + (i * 7 + k) % 90 for k in range(150)) for i in range(4)]
                for sdu in hs["sent"]:
                    self.hs_send("amp", sdu)
            elif step == "to-bredr":
                hs["step"] = "on-bredr"
                self.hs_send("bredr", b"back on BR/EDR")
            elif step == "again":
                hs["step"] = "end"
                self.hs_send("bredr", b"done")
            return True
        return False

    def hs_send(self, path, sdu, hs=None):
        hs = hs or self.hs
        # An I-frame: TxSeq, and in enhanced retransmission the ReqSeq.
        control = struct.pack("<H", (hs["tx"] & 0x3F) << 1 | (hs.get("rx", 0) & 0x3F) << 8 * hs.get("ertm", False))
        hs["tx"] += 1
        self.hs_frame_out(hs, path, control + sdu)

    def hs_sframe(self, path, poll=False, final=False, hs=None):
        hs = hs or self.hs
        self.hs_frame_out(hs, path, struct.pack("<H", 1 | 0x10 * poll | 0x80 * final | (hs["rx"] & 0x3F) << 8))

    def hs_frame_out(self, hs, path, body):
        hdr = struct.pack("<HH", len(body) + 2, hs["peer"])
        frame = hdr + body + struct.pack("<H", crc16(hdr + body))
        if path == "amp":
            # On the logical link the box accepted last.
            self.amp.send_acl([e[1] for e in amp.logical_log if e[0] != "disconnect"][-1], frame)
        else:
            self.send_acl(frame)

    def hs_frame(self, path, cid, data):
        hs = next((st for st in (self.hs, self.hc, self.hi, self.hb) if st and cid == st["cid"]), None)
        if not hs or len(data) < 4:
            return
        hdr = struct.pack("<HH", len(data), cid)
        ok = crc16(hdr + data[:-2]) == struct.unpack_from("<H", data, len(data) - 2)[0]
        control = struct.unpack_from("<H", data, 0)[0]
        if hs.get("ertm"):
            if control & 1:  # an S-frame: a poll is answered, an answer noted
                if control & 0x10:
                    self.hs_sframe(path, final=True, hs=hs)
                    if hs is self.hi:
                        self.hi_polled(path)
                if control & 0x80:
                    hs["finals"].append((path, hs["step"]))
                return
            hs["rx"] = ((control >> 1) & 0x3F) + 1
            self.hs_sframe(path, hs=hs)
        hs["got"].append((path, hs["step"], ok and control & 1 == 0 and control >> 14 == 0, data[2:-2]))
        if hs is self.hi:
            on_amp = [g for g in hs["got"] if g[1] == "on-amp"]
            if hs["step"] == "on-amp" and len(on_amp) == len(hs.get("sent", [None])):
                # The box moves it back: we start ours at once (hi_signal).
                hs["step"] = "collide"
                self.hs_send("amp", b"move back", hs)
            elif hs["step"] == "back":
                hs["step"] = "end"
                if "late" in hs:
                    self.sig([hs.pop("late")])
                self.hs_send("bredr", b"done", hs)
            return
        if "script" in hs:
            # Each frame of the box moves a created channel's script on:
            # step -> (next step, path, our SDU).
            nxt = hs["script"].get(hs["step"])
            if nxt:
                hs["step"] = nxt[0]
                self.hs_send(nxt[1], nxt[2], hs)
            return
        if hs["step"] == "on-amp" and len([g for g in hs["got"] if g[1] == "on-amp"]) == len(hs["sent"]):
            self.hs_move(0x62, 0, "to-bredr")
        elif hs["step"] == "on-bredr":
            # The logical link went with the move: another one on the same
            # physical link must be refused.
            self.hs_move(0x63, 1, "again")

    def hs_amp_acl(self, handle, pkt):  # both scenarios' frames
        if len(pkt) >= 4:
            flen, cid = struct.unpack_from("<HH", pkt, 0)
            if flen + 4 == len(pkt):
                self.hs_frame("amp", cid, pkt[4:])

    def hs_report(self):
        hs = self.hs
        if not hs:
            check(False, "amp move: the channel never opened")
            return
        flow = self.amp.flow
        moves = hs["moves"]
        check(moves.get(0x61) == [1, 0], "amp move: to the AMP, pending then success (%s)" % moves.get(0x61))
        on_amp = [g for g in hs["got"] if g[1] == "on-amp"]
        check([(g[0], g[2], g[3]) for g in on_amp] == [("amp", True, sdu) for sdu in hs.get("sent", [])],
              "amp data: %d SDUs echoed intact over the logical link" % len(hs.get("sent", [])))
        check(flow.packets >= 4 and not flow.overrun,
              "amp blocks: %d packets, none into blocks the box had not (%s)" % (flow.packets, flow.overrun[:3]))
        check(flow.waited >= 1, "amp blocks: a packet that did not fit waited for returned blocks (%d)" % flow.waited)
        check(not self.amp.bad, "amp data: only whole frames on live logical links (%s)" % self.amp.bad[:3])
        check(moves.get(0x62) == [0], "amp move: back to BR/EDR, success (%s)" % moves.get(0x62))
        check(hs["finals"] == [("amp", "on-amp"), ("bredr", "on-bredr"), ("bredr", "end")],
              "ertm: each move's poll answered once, on the link it moved to (%s)" % hs["finals"])
        back = [g for g in hs["got"] if g[1] == "on-bredr"]
        check([(g[0], g[2], g[3]) for g in back[:1]] == [("bredr", True, b"back on BR/EDR")],
              "amp move: back on BR/EDR, echoed there (%s)" % back[:1])
        log = amp.logical_log
        first = log[0][1] if log else None
        check(log[:2] == [("accept", first), ("disconnect", first)],
              "amp: the logical link accepted, then disconnected after the move back (%s)" % log[:2])
        check(moves.get(0x63) == [1, 4] and log[2:4] == [("accept", first + 1), ("disconnect", first + 1)],
              "amp move: a logical link on the physical link that lost one refused (%s, %s)" % (moves.get(0x63), log[2:]))

    # ---- A channel created on the AMP controller (0x1015) ----
    def hc_start(self):
        cid = self.next_cid
        self.next_cid += 1
        self.chans[cid] = {"psm": 0x1015, "peer": None}
        self.hc = {"cid": cid, "peer": None, "tx": 0, "got": [], "step": "phy", "phy_rsp": None, "results": [],
                   # Its "ready", our SDU echoed, then the box moves it back itself.
                   "script": {"open": ("sdu", "amp", b"created on the AMP controller"),
                              "sdu": ("initiator", "amp", b"move back"), "initiator": ("end", "bredr", b"done")}}
        self.new_phylink(HC_PHY)

    def hc_phy_ready(self):
        hc = self.hc
        if not self.phylink_up(hc):
            return
        hc["step"] = "create"
        self.sig([self.cmd(0x0C, self.fresh(), struct.pack("<HHB", 0x1015, hc["cid"], 1))])

    def hc_signal(self, code, ident, data):
        hc = self.hc
        cid = hc["cid"]
        if code == 0x0D and len(data) == 8 and struct.unpack_from("<H", data, 2)[0] == cid:
            dcid, _, result, _ = struct.unpack("<HHHH", data)
            hc["results"].append(result)
            if result == 0:
                hc["peer"] = self.chans[cid]["peer"] = dcid
                hc["step"] = "config"
                rfc = bytes([4, 9, 4, 0, 0]) + struct.pack("<HHH", 0, 0, 180)
                efs = bytes([6, 16, 1, 1]) + struct.pack("<HIII", 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF)
                hc["req"] = self.conf_req(cid, rfc + efs)
            return True
        if code == 0x0E and len(data) == 3 and struct.unpack_from("<H", data, 0)[0] == hc["peer"]:
            hc["box_move"] = data[2]
            self.sig([self.cmd(0x0F, ident, data[:2] + struct.pack("<H", 0))])
            return True
        if code == 0x10 and len(data) == 4 and struct.unpack_from("<H", data, 0)[0] == hc["peer"]:
            # The box's move is confirmed: once it has our answer, an SDU
            # it echoes goes on BR/EDR (streaming drops SDUs sent mid-move).
            self.move_cfms.append(struct.unpack_from("<HH", data, 0))
            self.sig([self.cmd(0x11, ident, data[:2])])
            self.hs_send("bredr", b"back on BR/EDR", hc)
            return True
        return self.amp_config(hc, code, ident, data)

    def amp_config(self, st, code, ident, data):
        """The configuration of a channel on the AMP: the box's request is
        answered pending once its answer to ours is, and finally once its
        last answer (after its logical link) came: true when taken."""
        cid = st["cid"]
        if code == 0x04 and len(data) >= 4 and struct.unpack_from("<H", data, 0)[0] == cid:
            st["box_req"] = ident
            # A pending answer carries the options agreed: its mode and flow.
            opts, agreed = data[4:], b""
            while len(opts) >= 2:
                if opts[0] & 0x7F in (0x04, 0x06):
                    agreed += opts[:2 + opts[1]]
                opts = opts[2 + opts[1]:]
            st["agreed"] = agreed
            return True
        if code == 0x05 and len(data) >= 6 and struct.unpack_from("<H", data, 0)[0] == cid:
            result = struct.unpack_from("<H", data, 4)[0]
            st.setdefault("answers", []).append((result, len(amp.logical_log)))
            rsp = lambda r, o=b"": self.sig([self.cmd(0x05, st["box_req"], struct.pack("<HHH", st["peer"], 0, r) + o)])
            if result == 4 and "box_req" in st:
                st["logical_before"] = len(amp.logical_log)
                rsp(4, st["agreed"])
            elif result == 0:
                rsp(0)
                st["step"] = "open"
            return True
        return False

    def hc_report(self):
        hc = self.hc
        if not hc:
            check(False, "amp create: the channel never started")
            return
        check(hc["results"] == [1, 0], "amp create: pending, then success on the link that is up (%s)" % hc["results"])
        answers = hc.get("answers", [])
        before = hc.get("logical_before", 0)
        log = amp.logical_log[:self.hi["log_mark"]] if self.hi else amp.logical_log
        check([a[0] for a in answers] == [4, 0] and answers[1][1] > before and log[before][0] == "accept",
              "amp config: the box's last answer only once the logical link is up (%s, %s)" % (answers, log[before:]))
        got = [(g[0], g[2], g[3]) for g in hc["got"]]
        check(got[:2] == [("amp", True, b"ready"), ("amp", True, b"created on the AMP controller")],
              "amp create: an SDU echoed over the logical link (%s)" % got[:2])
        check(hc.get("box_move") == 0 and (hc["peer"], 0) in self.move_cfms,
              "amp move: the box moves it back itself, asking and confirming (%s)" % hc.get("box_move"))
        check(got[2:] == [("bredr", True, b"back on BR/EDR")] and log[-1] == ("disconnect", log[before][1]),
              "amp move: then on BR/EDR, its logical link gone (%s, %s)" % (got[2:], log[before:]))

    # ---- A channel the box moves onto a physical link it creates (0x1017) ----
    def hi_start(self, cid):
        self.hi = {"cid": cid, "peer": self.chans[cid]["peer"], "tx": 0, "rx": 0, "got": [], "step": "discover",
                   "ertm": True, "finals": [], "polls": [], "cfm": [], "mark": len(self.a2mp_got),
                   "log_mark": len(amp.logical_log)}
        # Asked to, the box prefers AMP for the channel: its move starts.
        self.hs_send("bredr", b"move over", self.hi)

    def hi_a2mp(self, code, ident, params):
        """The box's A2MP requests of the move's set-up, answered as an AMP
        device would (our AMP 0x11): true when taken."""
        c = self.a2mp_cmd
        if code == 0x02:
            self.a2mp_send(c(0x03, ident, struct.pack("<HH", 670, 0) + bytes([0, 0, 1, 0x11, amp.AMP_TYPE, 6])))
        elif code == 0x06 and params == bytes([0x11]):
            self.a2mp_send(c(0x07, ident, struct.pack("<BBIIIHH", 0x11, 0, amp.TOTAL_BW, amp.MAX_BW, amp.MIN_LATENCY,
                                                      amp.PAL_CAP, amp.ASSOC_SIZE)))
        elif code == 0x08 and params == bytes([0x11]):
            self.a2mp_send(c(0x09, ident, bytes([0x11, 0]) + amp.PEER_ASSOC))
        elif code == 0x0A and params[:2] == bytes([1, 0x11]):
            # Our AMP has the box's final ASSOC: the two controllers connect.
            self.a2mp_send(c(0x0B, ident, bytes([0x11, 1, 0])))
            handle, complete = amp.phylink_complete()
            self.hi["phy_handle"] = handle
            self.amp.conn.sendall(complete)
        else:
            return False
        return True

    def hi_signal(self, code, ident, data):
        hi = self.hi
        if code == 0x0E and len(data) == 3 and struct.unpack_from("<H", data, 0)[0] == hi["peer"]:
            if hi["step"] == "collide":
                # Its move back meets ours, sent before its request reached
                # us: ours wins (our address is the greater), so its request
                # is answered with a collision.
                hi["back"], hi["step"] = data[2], "their-move"
                hi["ours"] = self.fresh()
                self.sig([self.cmd(0x0E, hi["ours"], struct.pack("<HB", hi["cid"], 0)),
                          self.cmd(0x0F, ident, data[:2] + struct.pack("<H", 5))])
                return True
            # Pending; the success follows once the box has its logical link.
            hi["move"], hi["move_ident"], hi["step"] = data[2], ident, "pending"
            self.sig([self.cmd(0x0F, ident, data[:2] + struct.pack("<H", 1))])
            return True
        if code == 0x0F and ident == hi.get("ours") and len(data) == 4:
            result = struct.unpack_from("<H", data, 2)[0]
            hi.setdefault("ours_rsp", []).append(result)
            if result == 0:
                hi["ours_cfm"] = self.fresh()
                self.sig([self.cmd(0x10, hi["ours_cfm"], struct.pack("<HH", hi["cid"], 0))])
            return True
        if code == 0x11 and ident == hi.get("ours_cfm"):
            # Our move is done: our poll, then an SDU the box answers only
            # after idling past its own move's time-out.
            hi["step"] = "back"
            self.hs_sframe("bredr", poll=True, hs=hi)
            self.hs_send("bredr", b"pause", hi)
            return True
        if code == 0x10 and len(data) == 4 and struct.unpack_from("<H", data, 0)[0] == hi["peer"]:
            result = struct.unpack_from("<H", data, 2)[0]
            hi["cfm"].append(result)
            if hi["step"] in ("their-move", "back"):
                # Its own move's end, answered late (after the pause): the box
                # must not need the answer to stop that move's timer.
                hi["late"] = self.cmd(0x11, ident, data[:2])
                return True
            self.sig([self.cmd(0x11, ident, data[:2])])
            if result == 0:
                hi["step"] = "on-amp"
            return True
        return False

    def hi_logical(self):
        hi = self.hi
        if hi and hi["step"] == "pending" and any(e[0] == "create" for e in amp.logical_log):
            hi["step"] = "success"
            self.sig([self.cmd(0x0F, hi["move_ident"], struct.pack("<HH", hi["peer"], 0))])

    def hi_polled(self, path):
        """The box ends its move with a poll; then our SDUs on the AMP."""
        hi = self.hi
        hi["polls"].append((path, hi["step"]))
        if hi["step"] == "on-amp" and "sent" not in hi:
            hi["sent"] = [bytes(0x30 + (i * 5 + k) % 70 for k in range(120)) for i in range(3)]
            for sdu in hi["sent"]:
                self.hs_send("amp", sdu, hi)

    def hi_report(self):
        hi = self.hi
        if not hi:
            check(False, "amp initiator: the channel never opened")
            return
        got = self.a2mp_got[hi["mark"]:hi.get("end")]
        seq = [(g[0], g[2][:2] if g[0] == 0x0A else g[2]) for g in got]
        check(seq == [(0x02, struct.pack("<HH", 670, 0)), (0x06, b"\x11"), (0x08, b"\x11"), (0x0A, bytes([1, 0x11]))],
              "amp initiator: discovery, our AMP's information and ASSOC, then its physical link asked for (%s)"
              % str(seq)[:80])
        check(bool(got) and got[-1][0] == 0x0A and got[-1][2][2:] == amp.FINAL_ASSOC,
              "amp initiator: the link asked for with the ASSOC read once its channel was selected")
        check(any(v.startswith("ok amp create: the dedicated AMP key") for v in verdicts)
              and any(v.startswith("ok amp create: the peer's ASSOC") for v in verdicts),
              "amp initiator: the AMP controller judged the link the box created")
        check(hi.get("move") == 0x11 and hi["cfm"][:1] == [0],
              "amp initiator: moved to our AMP once the link was up, confirmed (%s, %s)" % (hi.get("move"), hi["cfm"]))
        # The collision: its move back lost to ours.
        check(hi.get("back") == 0 and hi.get("ours_rsp") == [0] and hi["cfm"][1:] == [1],
              "move collision: the box takes our move over its own, and confirms its own as unconfirmed (%s, %s, %s)"
              % (hi.get("back"), hi.get("ours_rsp"), hi["cfm"][1:]))
        back = [(g[0], g[2], g[3]) for g in hi["got"] if g[1] == "back"]
        check(back == [("bredr", True, b"pause")] and hi["finals"] == [("bredr", "back")],
              "move collision: the channel lives on past its own move's time-out, on BR/EDR (%s)" % back)
        check(hi["polls"][:1] == [("amp", "on-amp")], "amp initiator: its poll on the AMP (%s)" % hi["polls"])
        on_amp = [(g[0], g[2], g[3]) for g in hi["got"] if g[1] == "on-amp"]
        check(on_amp == [("amp", True, sdu) for sdu in hi.get("sent", [])] and len(on_amp) == 3,
              "amp initiator: 3 SDUs echoed intact over the logical link (%d)" % len(on_amp))
        log = amp.logical_log[hi["log_mark"]:hi.get("log_end")]
        made = [e[1] for e in log if e[0] == "create"]
        check(len(made) == 1 and ("disconnect", made[0]) in log[log.index(("create", made[0])):],
              "amp initiator: the box created the logical link, gone with the channel (%s)" % log[-2:])

    # ---- A channel the box creates on our AMP (0x1019) ----
    def hb_create(self, ident, data):
        psm, scid, ctrl = struct.unpack("<HHB", data)
        cid = self.next_cid
        self.next_cid += 1
        self.chans[cid] = {"psm": psm, "peer": scid}
        self.hb = {"cid": cid, "peer": scid, "ctrl": ctrl, "tx": 0, "rx": 0, "got": [], "step": "config",
                   "ertm": True, "finals": [], "mark": self.hi.get("end") if self.hi else None,
                   "log_mark": len(amp.logical_log),
                   # Its "ready", our SDU echoed, then the end: all on the AMP.
                   "script": {"open": ("sdu", "amp", b"created by the box on our AMP"), "sdu": ("end", "amp", b"done")}}
        # Pending first: the box waits for the final answer.
        self.sig([self.cmd(0x0D, ident, struct.pack("<HHHH", cid, scid, 1, 0))])
        self.sig([self.cmd(0x0D, ident, struct.pack("<HHHH", cid, scid, 0, 0))])
        rfc = bytes([4, 9, 3, 63, 3]) + struct.pack("<HHH", 2000, 12000, 180)
        efs = bytes([6, 16, 1, 1]) + struct.pack("<HIII", 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF)
        self.conf_req(cid, rfc + efs)

    def hb_signal(self, code, ident, data):
        return self.amp_config(self.hb, code, ident, data)

    def hb_report(self):
        hb = self.hb
        if not hb:
            check(False, "amp create by the box: no create channel request")
            return
        seq = [g[0] for g in self.a2mp_got[hb["mark"]:]]
        check(hb["ctrl"] == 0x11 and seq == [0x02, 0x06, 0x08, 0x0A],
              "amp create by the box: for our AMP, once its own physical link is up (%s, %s)" % (hb["ctrl"], seq))
        answers = hb.get("answers", [])
        before = hb.get("logical_before", 0)
        log = amp.logical_log
        check([a[0] for a in answers] == [4, 0] and answers[1][1] > before and log[before][0] == "create",
              "amp create by the box: its last answer only once it created the logical link (%s, %s)"
              % (answers, log[before:]))
        got = [(g[0], g[2], g[3]) for g in hb["got"]]
        check(got == [("amp", True, b"ready"), ("amp", True, b"created by the box on our AMP")],
              "amp create by the box: SDUs both ways over the logical link (%s)" % got)

    def serve(self, amp_conn):
        self.amp = amp.Amp(amp_conn, self.hs_amp_acl)
        buf = b""
        hostile_sent = False
        while True:
            # Blocks the box holds come back once it has sent nothing for a
            # while: first three events it must refuse, then the real one.
            wait = 0.04 if self.amp.flow.held else None
            ready, _, _ = select.select([self.conn, amp_conn], [], [], wait)
            if not ready:
                if not hostile_sent:
                    amp_conn.sendall(self.amp.flow.hostile())
                    hostile_sent = True
                else:
                    amp_conn.sendall(self.amp.flow.complete())
                    hostile_sent = False
                continue
            if amp_conn in ready:
                data = amp_conn.recv(65536)
                if not data:
                    return
                self.amp.feed(data)
                self.hi_logical()
                if self.hc and amp.state.pop("phylink_done", None) is not None:
                    self.hc["phy"] = True
                    self.hc_phy_ready()
                elif self.hs and amp.state.pop("phylink_done", None) is not None:
                    self.hs["phy"] = True
                    self.hs_phy_ready()
            if self.conn not in ready:
                continue
            data = self.conn.recv(65536)
            if not data:
                return
            buf += data
            while buf:
                if buf[0] == 1 and len(buf) >= 4 and len(buf) >= 4 + buf[3]:
                    opcode = struct.unpack_from("<H", buf, 1)[0]
                    params = buf[4:4 + buf[3]]
                    buf = buf[4 + buf[3]:]
                    self.command(opcode, params)
                elif buf[0] == 2 and len(buf) >= 5 and len(buf) >= 5 + struct.unpack_from("<H", buf, 3)[0]:
                    n = struct.unpack_from("<H", buf, 3)[0]
                    pkt = buf[1:5 + n]
                    buf = buf[5 + n:]
                    self.acl(pkt)
                elif buf[0] not in (1, 2):
                    return
                else:
                    break


def main():
    # The box's AMP controller (its dongle is on /tmp/bt-amp) and its
    # BR/EDR one, both listening before the simulator starts.
    amp_listen = amp.listen(amp.PATH, 1)
    bredr_listen = hc.listen(hc.PATH, 1)
    conns = {}
    while len(conns) < 2:
        ready, _, _ = select.select([amp_listen, bredr_listen], [], [], 120)
        if not ready:
            sys.exit(1)  # no simulator: do not linger
        for s in ready:
            conns[s] = s.accept()[0]
    Peer(conns[bredr_listen]).serve(conns[amp_listen])
    sys.exit(0)


if __name__ == "__main__":
    main()
