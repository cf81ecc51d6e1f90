#!/usr/bin/env python3
"""Scripted controllers of the vendors whose dongles need a patch at their
first bring-up, in place of the controller emulator's server
(drivers/bluetooth/tests/btbed.sh --peer). They speak H:4 and answer the
host's set-up as an ordinary controller of BR/EDR and LE would; what
differs is each vendor's own part, one controller per socket path:

  /tmp/bt-server-bcm     Broadcom: Download Minidrv (0xfc2e) opens the
                         patch RAM; every vendor command until the next
                         Reset is a patch record, and that Reset runs the
                         patch: Read Local Version then reports LMP
                         subversion 0x4200 + the records taken (0x410d
                         unpatched). The address is the chip's default
                         00:20:70:02:A0:00 until 0xfc01 sets one.
  /tmp/bt-server-intel   Intel: Read Version (0xfc05) reports hardware
                         37.0a.00, firmware 20.10.0e.22.14 and patch number
                         0 until a patch was activated (then 1). In
                         manufacturer mode (0xfc11 01 00) vendor commands are
                         patch commands, answered with success; 0xfc8e asks
                         for activation, and leaving the mode with 00 02
                         activates what was sent. The address is the default
                         00:03:19:9E:8B:00 until 0xfc31 sets one.
  /tmp/bt-server-intel2  the same, hardware variant 0x0b, and patch command
                         0xfc4c is refused (status 0x12).
  /tmp/bt-server-intel-boot
                         Intel's boot-loader model (a dongle with
                         boot-loader set): Read Version reports hardware
                         37.0b.00 and the boot loader (firmware variant
                         0x06); Read Boot Parameters device revision 16,
                         secure boot, no address. Secure-send fragments
                         (0xfc09) are taken only from the bulk pipe
                         (pseudo-type 0x81; from the default pipe: status
                         0x01) and answered there (0x84); once the image's
                         records are in (the header's first word gives their
                         length) the result event ff 05 06 00 follows at once
                         (before the host has taken the last fragment's
                         answer). The
                         boot command (0xfc01) gets no answer; the firmware
                         starts (0x85) and reports ff 07 02. Afterwards
                         0xfc60 is answered, then a Hardware Error 0x42
                         follows, and 0xfc22 reports "exception 42".

/tmp/bt-server-bredrle, where the bed looks for a server, is one more
Broadcom. Each controller logs what it was sent (the patch records, the mode and
address changes) on standard error.
"""
import select
import struct
import sys

from h4 import cc, cs, event, listen, setup_replies

FEATURES = bytes([0xBF, 0xFE, 0xCF, 0xFE, 0xDB, 0xFF, 0x7B, 0x87])
BCM_DEFAULT = bytes([0x00, 0xA0, 0x02, 0x70, 0x20, 0x00])
INTEL_DEFAULT = bytes([0x00, 0x8B, 0x9E, 0x19, 0x03, 0x00])


def bulk_event(packet):
    """An H:4 event (4, code, length, parameters) as the boot loader's
    event on the bulk pipe (pseudo-type 0x84)."""
    return bytes([0x84]) + packet[1:]


def log(name, text):
    print(f"{name}: {text}", file=sys.stderr, flush=True)


class Controller:
    def __init__(self, kind):
        self.kind = kind
        self.addr = BCM_DEFAULT if kind == "bcm" else INTEL_DEFAULT
        self.patch_ram = False  # Broadcom: records are being taken
        self.records = 0
        self.subver = 0x410D
        self.mfg = False  # Intel: manufacturer mode
        self.activate = False
        self.patch_num = 0
        self.booted = False  # the boot-loader model: its firmware runs
        self.sent = {}  # the boot-loader model: secure-send data by fragment type

    def version(self):
        return b"\x00" + bytes([0x06]) + struct.pack("<HBHH", 0x1000, 0x06, 0x000F, self.subver)

    def intel(self, opcode, params):
        variant = 0x0B if self.kind == "intel2" else 0x0A
        if opcode == 0xFC05:
            return cc(opcode, bytes([0, 0x37, variant, 0x00, 0x20, 0x10, 0x0E, 0x22, 0x14, self.patch_num]))
        if opcode == 0xFC11:
            if params[:1] == b"\x01":
                self.mfg = True
                log(self.kind, "manufacturer mode on")
            else:
                self.mfg = False
                mode = params[1] if len(params) > 1 else 0
                log(self.kind, f"manufacturer mode off, mode {mode:02x}")
                if mode == 0x02 and self.activate:
                    self.patch_num = 1
                self.activate = False
            return cc(opcode)
        if opcode == 0xFC31:
            self.addr = params[:6]
            log(self.kind, "address set " + ":".join(f"{b:02X}" for b in reversed(self.addr)))
            return cc(opcode)
        if self.mfg:
            log(self.kind, f"patch command {opcode:04x} ({len(params)} bytes)")
            if opcode == 0xFC8E:
                self.activate = True
            if opcode == 0xFC4C and self.kind == "intel2":
                return cc(opcode, b"\x12")
            return cc(opcode)
        return None

    def bcm(self, opcode, params):
        if opcode == 0xFC2E:
            self.patch_ram = True
            log(self.kind, "patch RAM open")
            return cc(opcode)
        if opcode == 0x0C03 and self.patch_ram:
            self.patch_ram = False
            self.subver = 0x4200 + self.records
            log(self.kind, f"patch of {self.records} records running")
            return cc(opcode)
        if opcode == 0xFC01:
            self.addr = params[:6]
            log(self.kind, "address set " + ":".join(f"{b:02X}" for b in reversed(self.addr)))
            return cc(opcode)
        if self.patch_ram and opcode >> 10 == 0x3F:
            self.records += 1
            log(self.kind, f"patch record {opcode:04x} ({len(params)} bytes)")
            return cc(opcode)
        return None

    def boot_loader(self, opcode, params, bulk):
        """The boot-loader model's own commands: its answer (H:4 bytes), b""
        for none, or None for the ordinary controller's."""
        if not self.booted:
            if opcode == 0xFC05:
                return cc(opcode, bytes([0, 0x37, 0x0B, 0x00, 0x06, 0x10, 0x21, 0x0A, 0x0F, 0]))
            if opcode == 0xFC0D:
                return cc(opcode, bytes([0, 0, 0, 0]) + struct.pack("<H", 16) + bytes([1, 0, 0, 0, 0, 0]) +
                          bytes(6) + bytes([0x21, 0x0A, 0x0F, 0, 0]))
            if opcode == 0xFC09:
                if not bulk:
                    log(self.kind, "secure send on the default pipe refused")
                    return cc(opcode, b"\x01")
                kind, data = params[0], params[1:]
                self.sent[kind] = self.sent.get(kind, b"") + data
                out = bulk_event(cc(opcode))
                header = self.sent.get(0x00, b"")
                if kind == 0x01 and len(header) >= 4 and len(self.sent[1]) == struct.unpack("<I", header[:4])[0]:
                    log(self.kind, "image in: " + ", ".join(f"type {k:02x} {len(v)} bytes" for k, v in sorted(self.sent.items())))
                    out += bulk_event(event(0xFF, bytes([0x06, 0x00, 0, 0, 0])))
                return out
            if opcode == 0xFC01:
                self.booted = True
                log(self.kind, "booted")
                return bytes([0x85, 0]) + event(0xFF, bytes([0x02]) + bytes(6))
            return None
        if opcode == 0xFC60:
            return cc(opcode) + event(0x10, bytes([0x42]))
        if opcode == 0xFC22:
            return cc(opcode, b"\x00" + b"exception 42")
        if opcode == 0xFC31:
            self.addr = params[:6]
            log(self.kind, "address set " + ":".join(f"{b:02X}" for b in reversed(self.addr)))
            return cc(opcode)
        return None

    def reply(self, opcode, params, bulk=False):
        if self.kind == "intel-boot":
            answer = self.boot_loader(opcode, params, bulk)
        elif self.kind == "bcm":
            answer = self.bcm(opcode, params)
        else:
            answer = self.intel(opcode, params)
        if answer is not None:
            return answer
        table = setup_replies(self.addr, self.kind.encode(), FEATURES, (192, 64, 4, 4))
        table[0x1001] = self.version()
        table.update({0x2002: b"\x00" + struct.pack("<HB", 0, 0), 0x2003: b"\x00" + bytes(8),
                      0x201C: b"\x00" + bytes(8), 0x200F: b"\x00" + bytes([8])})
        if opcode in table:
            return cc(opcode, table[opcode])
        if opcode >> 10 == 0x01:
            return cs(opcode)
        if opcode >> 10 in (0x02, 0x03, 0x08):
            return cc(opcode)
        return cc(opcode, b"\x01")


def main():
    # The bed waits for the emulator's usual path: it comes last.
    kinds = {"/tmp/bt-server-bcm": "bcm", "/tmp/bt-server-intel": "intel", "/tmp/bt-server-intel2": "intel2",
             "/tmp/bt-server-intel-boot": "intel-boot", "/tmp/bt-server-bredrle": "bcm"}
    servers = {listen(path, 4): kind for path, kind in kinds.items()}
    conns = {}  # socket -> (controller, buffer)
    while True:
        ready, _, _ = select.select(list(servers) + list(conns), [], [])
        for s in ready:
            if s in servers:
                c, _ = s.accept()
                conns[c] = [Controller(servers[s]), b""]
                continue
            data = s.recv(4096)
            if not data:
                del conns[s]
                s.close()
                continue
            ctl, buf = conns[s]
            buf += data
            while buf:
                kind = buf[0]
                if kind in (0x01, 0x81) and len(buf) >= 4 and len(buf) >= 4 + buf[3]:
                    opcode = struct.unpack("<H", buf[1:3])[0]
                    params = buf[4:4 + buf[3]]
                    buf = buf[4 + buf[3]:]
                    s.sendall(ctl.reply(opcode, params, kind == 0x81))
                elif kind == 0x02 and len(buf) >= 5 and len(buf) >= 5 + struct.unpack("<H", buf[3:5])[0]:
                    buf = buf[5 + struct.unpack("<H", buf[3:5])[0]:]
                elif kind == 0x03 and len(buf) >= 4 and len(buf) >= 4 + buf[3]:
                    buf = buf[4 + buf[3]:]
                elif kind in (0x01, 0x02, 0x03, 0x81):
                    break
                else:
                    buf = b""
            conns[s][1] = buf


if __name__ == "__main__":
    sys.exit(main())
