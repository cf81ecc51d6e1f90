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
connection identifier). Two vendor commands steer it:
  0xfc01  answer, then send the hostile events below
  0xfc02  answer nothing from now on (commands never complete)
The hostile events: parameters shorter than their event defines, counts
far past the data, handles no link has, credits for packets never sent,
Command Complete and Command Status for commands never sent, a Hardware
Error (the host resets and brings the controller up again), ACL and SCO
data for unknown handles, and an event type the host never expects.
"""
import struct
import sys

from h4 import cc, cs, event, listen, setup_replies

PATH = "/tmp/bt-server-bredrle"
ADDR = bytes([0x01, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A])
FEATURES = bytes([0xBF, 0xFE, 0xCF, 0xFE, 0xDB, 0xFF, 0x7B, 0x87])  # BR/EDR and LE


def reply(opcode):
    ok = b"\x00"
    table = setup_replies(ADDR, b"hostile", FEATURES, (192, 0, 1, 0))
    table.update({0x0C03: ok, 0xFC01: ok, 0xFC02: ok})
    # LE: ACL buffers shared, no LE features, a white list of 8.
    table.update({0x2002: ok + bytes(3), 0x2003: ok + bytes(8), 0x201C: ok + bytes(8), 0x200F: ok + bytes([8]),
                  0x2007: ok + bytes(1)})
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


def le_cancelled(attempt):
    """The cancel's completion, then the failure of the attempt whose LE
    Create Connection parameters were `attempt`."""
    ev = bytes([0x01, 0x02]) + struct.pack("<HB", 0, 0) + attempt[5:12] + struct.pack("<HHHB", 0, 0, 0, 0)
    return cc(0x200E) + event(0x3E, ev)


def serve(conn):
    buf = b""
    silent = False
    attempt = None  # the pending LE connection attempt's parameters
    while True:
        data = conn.recv(4096)
        if not data:
            return
        buf += data
        while len(buf) >= 4 and buf[0] == 1 and len(buf) >= 4 + buf[3]:
            opcode = struct.unpack_from("<H", buf, 1)[0]
            params = buf[4:4 + buf[3]]
            buf = buf[4 + buf[3]:]
            if silent:
                continue
            if opcode == 0xFC02:
                silent = True
                continue
            if opcode == 0x200D:
                attempt = params
            if opcode == 0x200E:  # nothing to cancel: disallowed
                conn.sendall(le_cancelled(attempt) if attempt else cc(opcode, b"\x0c"))
                attempt = None
                continue
            conn.sendall(reply(opcode))
            if opcode == 0xFC01:
                conn.sendall(hostile())
        # ACL data from the host is taken and dropped.
        while len(buf) >= 5 and buf[0] == 2 and len(buf) >= 5 + struct.unpack_from("<H", buf, 3)[0]:
            buf = buf[5 + struct.unpack_from("<H", buf, 3)[0]:]
        if buf and buf[0] not in (1, 2):
            return


def main():
    s = listen(PATH, 1)
    conn, _ = s.accept()
    serve(conn)
    sys.exit(0)


if __name__ == "__main__":
    main()
