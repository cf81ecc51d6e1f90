#!/usr/bin/python3
"""The router's forged fragmentation-needed messages of the path-MTU test.
The box names one of its UDP flows to UDP port 7100 ("bogus SPORT DADDR
DPORT" or "floor SPORT DADDR DPORT"); the router answers "sent" after
sending, for "bogus", messages that must change nothing (each fails a
different check: a quoted header length of 4 words, a quote cut before the
ports, a quoted source that is not the box, a port no socket has, a bad
ICMP checksum), and for "floor" one well-formed message for the flow with
an MTU of 40, below any link's. "forged-redirect" names 192.0.2.3 as the
flow's router from 192.0.2.77, which is not the box's router; "redirect"
sends the same from the router itself."""
import os
import socket
import struct

HOST = os.environ.get("NETBED_HOST", "192.0.2.1")
BOX = os.environ.get("NETBED_BOX", "192.0.2.2")


def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def quote(src, dst, sport, dport, ihl=5, cut=None):
    """The start of a UDP datagram from SRC to DST as the box sent it."""
    ip = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, 1428, 0, 0x4000, 64, 17, 0,
                     socket.inet_aton(src), socket.inet_aton(dst))
    ip = ip[:10] + struct.pack("!H", csum(ip)) + ip[12:]
    udp = struct.pack("!HHHH", sport, dport, 1408, 0)
    return (ip + udp)[:cut]


def redirect(gateway, quoted):
    head = struct.pack("!BBH4s", 5, 1, 0, socket.inet_aton(gateway))
    return head[:2] + struct.pack("!H", csum(head + quoted)) + head[4:] + quoted


def frag_needed(mtu, quoted, good_sum=True):
    head = struct.pack("!BBHHH", 3, 4, 0, 0, mtu)
    s = csum(head + quoted) ^ (0 if good_sum else 0x5A5A)
    return head[:2] + struct.pack("!H", s) + head[4:] + quoted


icmp = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
stranger = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
stranger.bind(("192.0.2.77", 0))
ctl = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
ctl.bind((HOST, 7100))
while True:
    req, box = ctl.recvfrom(256)
    try:
        kind, sport, daddr, dport = req.decode().split()
        sport, dport = int(sport), int(dport)
    except ValueError:
        continue
    if kind == "bogus":
        msgs = [frag_needed(1000, quote(BOX, daddr, sport, dport, ihl=4)),
                frag_needed(1000, quote(BOX, daddr, sport, dport, cut=20)),
                frag_needed(1000, quote("192.0.2.77", daddr, sport, dport)),
                frag_needed(1000, quote(BOX, daddr, sport, dport + 1)),
                frag_needed(1000, quote(BOX, daddr, sport, dport), good_sum=False)]
    elif kind == "floor":
        msgs = [frag_needed(40, quote(BOX, daddr, sport, dport))]
    elif kind == "forged-redirect":
        stranger.sendto(redirect("192.0.2.3", quote(BOX, daddr, sport, dport)), (BOX, 0))
        msgs = []
    elif kind == "redirect":
        msgs = [redirect("192.0.2.3", quote(BOX, daddr, sport, dport))]
    else:
        continue
    for m in msgs:
        icmp.sendto(m, (BOX, 0))
    ctl.sendto(b"sent", box)
