#!/usr/bin/python3
"""A scapy peer on the test bed's TAP that sends Ethernet frames to the box
for as long as the test runs (at most two minutes): a broadcast frame and
one to an address that is not the box's, every 20 ms. The box's filter
passes the first and drops the second."""
import os
import time

from scapy.all import Ether, Raw, conf

tap = os.environ.get("NETBED_TAP", "tap0")
host_mac = "02:00:00:00:00:01"
to_all = Ether(dst="ff:ff:ff:ff:ff:ff", src=host_mac, type=0x88B5) / Raw(b"\x5a" * 46)
to_other = Ether(dst="02:00:00:00:00:99", src=host_mac, type=0x88B5) / Raw(b"\x5a" * 46)

sock = conf.L2socket(iface=tap)
end = time.monotonic() + 120
while time.monotonic() < end:
    for frame in (to_all, to_other):
        try:
            sock.send(frame)
        except OSError:
            pass  # the TAP has no carrier until the simulator opens it
    time.sleep(0.02)
