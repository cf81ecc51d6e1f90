#!/usr/bin/python3
"""The host's side of the UDP wire test. It echoes UDP datagrams on port
5007 and UDP-Lite datagrams on 5008 (the box checks what comes back).
When the box sends "box-ready" to 5007 (its echo on port 6000 is then up),
the host checks the box: datagrams of 0 to 65,507 bytes echoed unchanged
by the box, a closed port answered with ICMP port unreachable (a connected
socket's ECONNREFUSED), a datagram with a spoiled checksum not echoed, a
UDP-Lite datagram covered only by its header delivered although its data
was changed on the way, the box's IGMPv3 report of joining 239.1.2.3 and
its three members answering a datagram to the group, and the box's
member of 239.1.2.5 from 192.0.2.1 only: the source named in its report
and in its answer to a group-and-source query (a query naming only other
sources unanswered), a datagram from 192.0.2.1 answered and one from a
second host address not. Then it tells the
box "host-done N" (N failed) and waits for the report of the box leaving.
Prints one line per check and exits 1 when any failed."""
import os
import socket
import subprocess
import sys
import threading
import time

from scapy.all import IP, UDP, AsyncSniffer, Ether, IPOption_Router_Alert, Raw, conf, raw, send, sendp

conf.verb = 0
HOST = os.environ.get("NETBED_HOST", "192.0.2.1")
BOX = os.environ.get("NETBED_BOX", "192.0.2.2")
LITE = 136  # UDP-Lite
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


GROUP = "239.1.2.3"
SOURCE_GROUP = "239.1.2.5"
sniffer = None
seen = []  # IGMP frames on the cable


def igmp_records(kind, group=None, source=None, exact=None):
    """How many IGMPv3 reports from the box held a record of `kind` for the
    group (listing the source, when one is given; exactly the sources
    `exact`, when given)."""
    group = group or GROUP
    n = 0
    for p in list(seen):
        if IP not in p or p[IP].src != BOX or p[IP].proto != 2:
            continue
        b = bytes(p[IP].payload)
        if len(b) < 8 or b[0] != 0x22:
            continue
        off = 8
        for _ in range(int.from_bytes(b[6:8], "big")):
            if off + 8 > len(b):
                break
            nsrc = int.from_bytes(b[off + 2:off + 4], "big")
            srcs = [socket.inet_ntoa(b[off + 8 + 4 * i:off + 12 + 4 * i]) for i in range(nsrc)]
            if (b[off] == kind and socket.inet_ntoa(b[off + 4:off + 8]) == group and (source is None or source in srcs)
                    and (exact is None or srcs == exact)):
                n += 1
            off += 8 + 4 * int.from_bytes(b[off + 2:off + 4], "big")
    return n


def igmpv3_query(group, sources):
    """A group-and-source query from the host's querier, answered within
    one second."""
    body = bytearray(bytes([0x11, 10, 0, 0]) + socket.inet_aton(group) + bytes([2, 125])
                     + len(sources).to_bytes(2, "big") + b"".join(socket.inet_aton(a) for a in sources))
    body[2:4] = csum(bytes(body)).to_bytes(2, "big")
    g = socket.inet_aton(group)
    mac = "01:00:5e:%02x:%02x:%02x" % (g[1] & 0x7F, g[2], g[3])
    tap = os.environ.get("NETBED_TAP", "tap0")
    sendp(Ether(dst=mac) / IP(src=HOST, dst=group, ttl=1, proto=2, options=[IPOption_Router_Alert()]) / Raw(bytes(body)),
          iface=tap)


def csum(data):
    if len(data) % 2:
        data += b"\0"
    acc = sum(int.from_bytes(data[i:i + 2], "big") for i in range(0, len(data), 2))
    while acc >> 16:
        acc = (acc & 0xFFFF) + (acc >> 16)
    return (~acc) & 0xFFFF


def lite_sum(src, dst, seg):
    """UDP-Lite's checksum of a datagram: the pseudo-header, with the whole
    length, and the bytes its coverage field names (0: all of them). None
    when the coverage is impossible (shorter than the header or longer
    than the datagram)."""
    cover = int.from_bytes(seg[4:6], "big") or len(seg)
    if cover < 8 or cover > len(seg):
        return None
    pseudo = socket.inet_aton(src) + socket.inet_aton(dst) + bytes([0, LITE]) + len(seg).to_bytes(2, "big")
    return csum(pseudo + bytes(seg[:6]) + b"\0\0" + bytes(seg[8:cover])) or 0xFFFF


def lite_datagram(src, dst, sport, dport, body, cover=0):
    seg = bytearray(sport.to_bytes(2, "big") + dport.to_bytes(2, "big") + cover.to_bytes(2, "big") + b"\0\0" + body)
    seg[6:8] = lite_sum(src, dst, seg).to_bytes(2, "big")
    return bytes(seg)


class Lite:
    """UDP-Lite on the host's side, spoken over a raw IP socket of its
    protocol, so that the test needs nothing of the host kernel's own
    UDP-Lite (many kernels have none). The raw socket also keeps the host
    from answering the box's datagrams with "protocol unreachable".
    Datagrams to port 5008 with a good checksum are echoed; those to a
    reply port are kept for reply()."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, LITE)
        self.sock.bind((HOST, 0))
        self.replies = {}
        self.cond = threading.Condition()
        self.next_port = 40000
        threading.Thread(target=self.run, daemon=True).start()

    def send(self, seg, dst):
        self.sock.sendto(seg, (dst, 0))

    def reply_port(self):
        with self.cond:
            self.next_port += 1
            self.replies[self.next_port] = []
            return self.next_port

    def reply(self, port, timeout):
        with self.cond:
            self.cond.wait_for(lambda: self.replies[port], timeout)
            return self.replies[port].pop(0) if self.replies[port] else None

    def run(self):
        while True:
            pkt = self.sock.recv(70000)
            ihl = (pkt[0] & 15) * 4
            src, dst, seg = socket.inet_ntoa(pkt[12:16]), socket.inet_ntoa(pkt[16:20]), pkt[ihl:]
            if len(seg) < 8 or lite_sum(src, dst, seg) != int.from_bytes(seg[6:8], "big"):
                continue  # as a receiver drops it
            sport, dport = int.from_bytes(seg[0:2], "big"), int.from_bytes(seg[2:4], "big")
            if dport == 5008:
                self.send(lite_datagram(dst, src, dport, sport, seg[8:]), src)
                continue
            with self.cond:
                if dport in self.replies:
                    self.replies[dport].append(bytes(seg[8:]))
                    self.cond.notify_all()


def box_checks(ctl, box_addr, lite):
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
    port = lite.reply_port()
    body = pattern(200, 7)
    seg = bytearray(lite_datagram(HOST, BOX, port, 6001, body, cover=8))
    seg[20] ^= 0xFF  # damage outside the coverage
    lite.send(bytes(seg), BOX)
    back = lite.reply(port, 10)
    expect = bytearray(body)
    expect[12] ^= 0xFF
    check(back == bytes(expect), "UDP-Lite damage outside the coverage is delivered",
          f"got {None if back is None else len(back)}")
    # The box's three members of 239.1.2.3 answer a datagram to the group,
    # after the box reported its join (IGMPv3 change to exclude).
    check(igmp_records(4), "the box reported joining 239.1.2.3 (IGMPv3 change-to-exclude)")
    m = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    m.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(HOST))
    m.settimeout(5)
    m.bind((HOST, 0))
    m.sendto(b"to the group", (GROUP, 6200))
    answers = 0
    try:
        while answers < 4:
            data, _ = m.recvfrom(100)
            answers += data == b"member"
    except socket.timeout:
        pass
    check(answers == 3, "three members answer a datagram to the group", f"{answers} answered")
    # The box's member of 239.1.2.5 takes datagrams from this host's
    # 192.0.2.1 only: its report named the source, and a datagram from a
    # second address of the host goes unanswered.
    check(igmp_records(3, SOURCE_GROUP, HOST) or igmp_records(5, SOURCE_GROUP, HOST),
          "the box reported including 192.0.2.1 for 239.1.2.5 (IGMPv3 source record)")
    # A query for 239.1.2.5 naming 192.0.2.1 and another source: the box
    # answers naming 192.0.2.1 alone; one naming only sources it does not
    # take goes unanswered.
    before = igmp_records(1, SOURCE_GROUP)
    igmpv3_query(SOURCE_GROUP, [HOST, "192.0.2.77"])
    deadline = time.time() + 3
    while time.time() < deadline and not igmp_records(1, SOURCE_GROUP, exact=[HOST]):
        time.sleep(0.2)
    check(igmp_records(1, SOURCE_GROUP, exact=[HOST]) == before + 1,
          "a group-and-source query is answered with the source the box takes")
    igmpv3_query(SOURCE_GROUP, ["192.0.2.77"])
    time.sleep(2)
    check(igmp_records(1, SOURCE_GROUP) == before + 1, "a query naming only other sources is not answered")
    subprocess.run(["ip", "addr", "add", "192.0.2.3/24", "dev", os.environ.get("NETBED_TAP", "tap0")], check=False)
    for src, want in ((HOST, 1), ("192.0.2.3", 0)):
        f = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        f.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(src))
        f.settimeout(3)
        f.bind((src, 0))
        f.sendto(b"from " + src.encode(), (SOURCE_GROUP, 6300))
        try:
            got = f.recvfrom(100)[0] == b"member"
        except socket.timeout:
            got = False
        check(got == bool(want), f"a datagram to 239.1.2.5 from {src} {'is' if want else 'is not'} answered")
        f.close()
    ctl.sendto(f"host-done {failed}".encode(), box_addr)
    # The members close: the box reports leaving (change to include).
    deadline = time.time() + 15
    while time.time() < deadline and not igmp_records(3):
        time.sleep(0.5)
    check(igmp_records(3), "the box reported leaving 239.1.2.3 (IGMPv3 change-to-include)")


def main():
    global sniffer
    sniffer = AsyncSniffer(iface=os.environ.get("NETBED_TAP", "tap0"), filter="igmp", store=False, prn=seen.append)
    sniffer.start()
    ctl = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ctl.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    ctl.bind((HOST, 5007))
    lite = Lite()
    deadline = time.time() + 280
    ctl.settimeout(5)
    while time.time() < deadline:
        try:
            data, addr = ctl.recvfrom(70000)
        except socket.timeout:
            continue
        if data == b"box-ready":
            box_checks(ctl, addr, lite)
            break
        ctl.sendto(data, addr)
    else:
        check(False, "the box said it was ready")
    print(f"udp-peer: {checks} checks, {failed} failed", flush=True)
    sys.exit(1 if failed else 0)


main()
