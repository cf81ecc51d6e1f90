#!/usr/bin/python3
"""The host's side of the box's ethtool test. When the box sends "go" to UDP
port 7000, the host sends it three frames longer than the box's receive
limit (2,100 bytes of payload: the TAP's MTU is raised so that they leave
whole), three 20-byte frames shorter than Ethernet's 64-byte minimum and
two 802.3 frames whose length field is out of range (above 1,500 but below
the first type value, 1,536), all broadcast so that the box's address
filter passes them, and four runts as they cross the wire (through the
simulator's test port, which takes them unpadded with the FCS given here):
20 and 63 bytes with a good FCS, 40 and 60 bytes with a bad one. Then it
answers "sent" so that the box reads its counters after they arrived."""
import os
import socket
import struct
import subprocess
import zlib

from scapy.all import Ether, Raw, conf

tap = os.environ.get("NETBED_TAP", "tap0")
host = os.environ.get("NETBED_HOST", "192.0.2.1")
subprocess.run(["ip", "link", "set", tap, "mtu", "4000"], check=True)
host_mac = "02:00:00:00:00:01"
oversize = Ether(dst="ff:ff:ff:ff:ff:ff", src=host_mac, type=0x88B5) / Raw(b"\x5a" * 2100)
short = Ether(dst="ff:ff:ff:ff:ff:ff", src=host_mac, type=0x88B5) / Raw(b"\x5a" * 6)
out_of_range = [Ether(dst="ff:ff:ff:ff:ff:ff", src=host_mac, type=length) / Raw(b"\x5a" * 100)
                for length in (1501, 1535)]



def as_on_wire(length, good_fcs):
    """A broadcast frame of LENGTH bytes on the wire, FCS included, in the
    test port's carrier (type 0x88b6, "wire")."""
    frame = bytes(Ether(dst="ff:ff:ff:ff:ff:ff", src=host_mac, type=0x88B5) / Raw(b"\x5a" * (length - 18)))
    fcs = zlib.crc32(frame) ^ (0 if good_fcs else 1)
    return Ether(dst="ff:ff:ff:ff:ff:ff", src=host_mac, type=0x88B6) / Raw(b"wire" + frame + struct.pack("<I", fcs))


runts = [as_on_wire(length, good) for length, good in ((20, True), (63, True), (40, False), (60, False))]

udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind((host, 7000))
raw = conf.L2socket(iface=tap)
while True:
    data, box = udp.recvfrom(64)
    if data.strip() != b"go":
        continue
    for frame in (oversize, oversize, oversize, short, short, short, *out_of_range, *runts):
        raw.send(frame)
    udp.sendto(b"sent\n", box)
