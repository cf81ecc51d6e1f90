#!/usr/bin/python3
"""The host's side of the UDP wire test. It echoes UDP datagrams on port
5007 and UDP-Lite datagrams on 5008 (the box checks what comes back).
When the box sends "box-ready" to 5007 (its echo on port 6000 is then up),
the host checks the box: datagrams of 0 to 65,507 bytes echoed unchanged
by the box, a closed port answered with ICMP port unreachable (a connected
socket's ECONNREFUSED), a datagram with a spoiled checksum not echoed, a
UDP-Lite datagram covered only by its header delivered although its data
was changed on the way. Then it tells the box "host-done N" (N failed).
Prints one line per check and exits 1 when any failed."""
import os
import socket
import sys
import threading
import time

from scapy.all import IP, UDP, Raw, conf, raw, send

conf.verb = 0
HOST = os.environ.get("NETBED_HOST", "192.0.2.1")
BOX = os.environ.get("NETBED_BOX", "192.0.2.2")
SIZES = [0, 1, 7, 8, 63, 64, 1400, 1472, 1473, 3000, 8000, 30000, 65507]
failed = 0
checks = 0


def check(ok, what, detail=""):
    global failed, checks
    checks += 1
    print(f"host: {'ok' if ok else 'FAILED'} {what}{(': ' + detail) if detail and not ok else ''}", flush=True)
    if not ok:
        failed += 1
    return ok


def pattern(n, seed):
    return bytes((seed * 31 + i * 7 + (i >> 8)) & 0xFF for i in range(n))


def lite_echo(sock):
    while True:
        data, addr = sock.recvfrom(70000)
        sock.sendto(data, addr)


def box_checks(ctl, box_addr):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    s.settimeout(10)
    s.bind((HOST, 0))
    for i, n in enumerate(SIZES):
        data = pattern(n, i + 100)
        s.sendto(data, (BOX, 6000))
        try:
            back, _ = s.recvfrom(70000)
        except socket.timeout:
            back = None
        check(back == data, f"the box echoes {n} bytes", f"got {None if back is None else len(back)}")
    # A spoiled checksum: the box drops it (no echo), then echoes the next.
    pkt = IP(src=HOST, dst=BOX) / UDP(sport=s.getsockname()[1], dport=6000) / Raw(b"spoiled" * 30)
    wire = bytearray(raw(pkt))
    wire[26] ^= 0x55
    send(IP(bytes(wire)))
    s.sendto(b"after", (BOX, 6000))
    try:
        back, _ = s.recvfrom(70000)
    except socket.timeout:
        back = None
    check(back == b"after", "a spoiled checksum is dropped", f"got {back!r:.40}")
    # A closed port of the box: ICMP port unreachable.
    c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    c.settimeout(5)
    c.connect((BOX, 9))
    c.send(b"anyone?")
    try:
        c.recv(100)
        refused = False
    except ConnectionRefusedError:
        refused = True
    except socket.timeout:
        refused = False
    check(refused, "a closed port of the box refuses")
    # UDP-Lite covered by its header only: the changed data arrives.
    lite = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, 136)
    lite.settimeout(10)
    lite.bind((HOST, 0))
    body = pattern(200, 7)
    hdr = IP(src=HOST, dst=BOX, proto=136) / Raw(
        lite.getsockname()[1].to_bytes(2, "big") + (6001).to_bytes(2, "big") + (8).to_bytes(2, "big") + b"\0\0" + body)
    wire = bytearray(raw(hdr))
    uh = wire[20:28]
    # The checksum over the pseudo-header and the 8 covered bytes.
    total = 8 + len(body)
    pseudo = socket.inet_aton(HOST) + socket.inet_aton(BOX) + bytes([0, 136]) + total.to_bytes(2, "big")
    words = pseudo + bytes(uh)
    acc = sum(int.from_bytes(words[i:i + 2], "big") for i in range(0, len(words), 2))
    while acc >> 16:
        acc = (acc & 0xFFFF) + (acc >> 16)
    csum = (~acc) & 0xFFFF or 0xFFFF
    wire[26:28] = csum.to_bytes(2, "big")
    wire[40] ^= 0xFF  # damage outside the coverage
    send(IP(bytes(wire)))
    try:
        back, _ = lite.recvfrom(70000)
    except socket.timeout:
        back = None
    expect = bytearray(body)
    expect[12] ^= 0xFF
    check(back == bytes(expect), "UDP-Lite damage outside the coverage is delivered",
          f"got {None if back is None else len(back)}")
    ctl.sendto(f"host-done {failed}".encode(), box_addr)


def main():
    ctl = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ctl.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    ctl.bind((HOST, 5007))
    lite = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, 136)
    lite.bind((HOST, 5008))
    threading.Thread(target=lite_echo, args=(lite,), daemon=True).start()
    deadline = time.time() + 280
    ctl.settimeout(5)
    while time.time() < deadline:
        try:
            data, addr = ctl.recvfrom(70000)
        except socket.timeout:
            continue
        if data == b"box-ready":
            box_checks(ctl, addr)
            break
        ctl.sendto(data, addr)
    else:
        check(False, "the box said it was ready")
    print(f"udp-peer: {checks} checks, {failed} failed", flush=True)
    sys.exit(1 if failed else 0)


main()
