#!/usr/bin/python3
"""Makes the box lose its SMB connections without the server knowing, as
a pulled cable does: for each connection of the box to PORT (445 unless
given) that the host's socket table shows, a SYN on that connection draws
the box's challenge ACK, whose acknowledgement number is the sequence a
reset must carry to be taken; that reset goes to the box alone, so the
host's end stays open. Another SYN then shows whether it took. Prints how
many connections it reset.

The segments are made here and sent on a raw socket, and the answer is
read from a packet socket on the TAP: this runs in the middle of the box's
test, so it starts in a few milliseconds rather than loading a packet
library."""
import os
import socket
import struct
import subprocess
import sys
import time

BOX = os.environ.get("NETBED_BOX", "192.0.2.2")
HOST = os.environ.get("NETBED_HOST", "192.0.2.1")
TAP = os.environ.get("NETBED_TAP", "tap0")
PORT = int(sys.argv[1]) if len(sys.argv) > 1 else 445
SYN, RST = 0x02, 0x04
ETH_P_IP = 0x0800


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def segment(sport, dport, seq, ack, flags):
    """A TCP header without options, its checksum over the pseudo-header."""
    hdr = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, 5 << 4, flags, 8192, 0, 0)
    pseudo = socket.inet_aton(HOST) + socket.inet_aton(BOX) + struct.pack("!BBH", 0, socket.IPPROTO_TCP, len(hdr))
    return hdr[:16] + struct.pack("!H", checksum(pseudo + hdr)) + hdr[18:]


def box_segment(sniff, port, deadline):
    """The acknowledgement number and flags of the next segment of the
    box's end of connection PORT, or None by DEADLINE."""
    box = socket.inet_aton(BOX)
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        sniff.settimeout(left)
        try:
            pkt = sniff.recv(2048)
        except socket.timeout:
            return None
        if len(pkt) < 20 or pkt[0] >> 4 != 4 or pkt[9] != socket.IPPROTO_TCP or pkt[12:16] != box:
            continue
        ihl = (pkt[0] & 15) * 4
        if len(pkt) < ihl + 16:
            continue
        sport, dport, _seq, ack = struct.unpack("!HHII", pkt[ihl:ihl + 12])
        if sport == port and dport == PORT:
            return ack, pkt[ihl + 13]


def answer(raw, port, wait):
    """The acknowledgement number and flags of the box's answer to a SYN
    on connection PORT, or None after WAIT seconds."""
    # Listening before the SYN leaves, so the answer cannot be missed.
    sniff = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_IP))
    sniff.bind((TAP, ETH_P_IP))
    raw.sendto(segment(PORT, port, 1, 0, SYN), (BOX, 0))
    seg = box_segment(sniff, port, time.monotonic() + wait)
    sniff.close()
    return seg


ss = subprocess.run(["ss", "-tnH", "state", "established", f"( sport = :{PORT} )"],
                    capture_output=True, text=True, check=True).stdout
ports = [int(line.split()[-1].rsplit(":", 1)[1]) for line in ss.splitlines()
         if line.split()[-1].rsplit(":", 1)[0] == BOX]
raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_TCP)
# All of them at once, so that the box uses none while another is still
# to be reset; then each is asked again: one that still acknowledges a
# SYN (data reached the box between its answer and the reset, whose
# sequence was then stale) is reset again.
live = []
for port in ports:
    seg = answer(raw, port, 3)
    if seg is not None and not seg[1] & RST:
        raw.sendto(segment(PORT, port, seg[0], 0, RST), (BOX, 0))
        live.append(port)
done = 0
for _ in range(4):
    again = []
    for port in live:
        seg = answer(raw, port, 1)
        if seg is None or seg[1] & RST:
            done += 1
            continue
        raw.sendto(segment(PORT, port, seg[0], 0, RST), (BOX, 0))
        again.append(port)
    live = again
print(f"smb-reset: {done} of {len(ports)} connections reset", flush=True)
