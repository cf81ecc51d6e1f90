#!/usr/bin/python3
"""The host's side of the box's ethtool test. When the box sends "go" to UDP
port 7000, the host sends it three frames longer than the box's receive
limit (2,100 bytes of payload: the TAP's MTU is raised so that they leave
whole), three 20-byte frames shorter than Ethernet's 64-byte minimum and
two 802.3 frames whose length field is out of range (above 1,500 but below
the first type value, 1,536), all broadcast so that the box's address
filter passes them, then answers "sent" so that the box reads its counters
after they arrived."""
import os
import socket
import subprocess

from scapy.all import Ether, Raw, conf

tap = os.environ.get("NETBED_TAP", "tap0")
host = os.environ.get("NETBED_HOST", "192.0.2.1")
subprocess.run(["ip", "link", "set", tap, "mtu", "4000"], check=True)
host_mac = "02:00:00:00:00:01"
oversize = Ether(dst="ff:ff:ff:ff:ff:ff", src=host_mac, type=0x88B5) / Raw(b"\x5a" * 2100)
short = Ether(dst="ff:ff:ff:ff:ff:ff", src=host_mac, type=0x88B5) / Raw(b"\x5a" * 6)
out_of_range = [Ether(dst="ff:ff:ff:ff:ff:ff", src=host_mac, type=length) / Raw(b"\x5a" * 100)
                for length in (1501, 1535)]

udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind((host, 7000))
raw = conf.L2socket(iface=tap)
while True:
    data, box = udp.recvfrom(64)
    if data.strip() != b"go":
        continue
    for frame in (oversize, oversize, oversize, short, short, short, *out_of_range):
        raw.send(frame)
    udp.sendto(b"sent\n", box)
