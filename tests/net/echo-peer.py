#!/usr/bin/python3
"""A scapy peer on the test bed's TAP that answers the box's frames of type
0x88B6: each comes back to its sender from the host's address, its payload
prefixed with "echo:", for as long as the test runs (at most two minutes)."""
import os

from scapy.all import Ether, Raw, conf

ECHO = 0x88B6
tap = os.environ.get("NETBED_TAP", "tap0")
host_mac = "02:00:00:00:00:01"

sock = conf.L2listen(iface=tap)
out = conf.L2socket(iface=tap)
while True:
    try:
        frame = sock.recv()
    except OSError:
        continue  # the TAP has no carrier until the simulator opens it
    if frame is None or Ether not in frame or frame[Ether].type != ECHO or frame[Ether].src == host_mac:
        continue
    payload = bytes(frame[Ether].payload)
    try:
        out.send(Ether(dst=frame[Ether].src, src=host_mac, type=ECHO) / Raw(b"echo:" + payload[:40]))
    except OSError:
        pass
