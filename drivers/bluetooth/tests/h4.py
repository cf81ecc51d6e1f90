"""HCI packets of the scripted controllers, as the Bluetooth Core
specification's HCI part defines them (H:4: one type byte, then the
packet): events, Command Complete and Command Status."""
import os
import socket
import struct


def event(code, params):
    return bytes([4, code, len(params)]) + params


def cc(opcode, params=b"\x00"):
    return event(0x0E, bytes([1]) + struct.pack("<H", opcode) + params)


def cs(opcode, status=0):
    return event(0x0F, bytes([status, 1]) + struct.pack("<H", opcode))


def listen(path, backlog):
    """A Unix stream socket listening on `path` (in place of the emulator's)."""
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.listen(backlog)
    return s


def setup_replies(addr, name, features, buffers, voice=0):
    """Return parameters of the commands a host's set-up reads, for a
    controller of HCI version 5.0 with address `addr` (6 bytes, least
    significant first), `name`, LMP `features` (page 0) and `buffers`
    (ACL MTU, SCO MTU, ACL count, SCO count)."""
    ok = b"\x00"
    return {
        0x1001: ok + bytes([0x09]) + struct.pack("<HBHH", 0, 0x09, 0x05F1, 0),
        0x1002: ok + bytes([0xFF] * 64),
        0x1003: ok + features,
        0x1004: ok + bytes([1, 1]) + bytes(8),
        0x1005: ok + struct.pack("<HBHH", *buffers),
        0x1009: ok + addr,
        0x0C14: ok + name.ljust(248, b"\x00"),
        0x0C23: ok + bytes(3),
        0x0C25: ok + struct.pack("<H", voice),
        0x0C38: ok + bytes([1]),
        0x0C39: ok + bytes([1, 0x33, 0x8B, 0x9E]),
        0x0C58: ok + bytes([0]),
        0x0C1B: ok + bytes(4),
        0x0C46: ok + bytes([0]),
        0x0C0D: ok + bytes(4),
        0x0C12: ok + bytes(2),
        0x100B: ok + bytes([0, 0]),  # no standard codecs, no vendor ones
    }
