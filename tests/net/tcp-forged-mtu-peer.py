#!/usr/bin/python3
"""A TCP sink played by hand on the test bed's cable, and a forger of one
fragmentation-needed message against each connection the box makes to them.

The sinks are port 9000 of 192.0.2.9, .11 and .13, without SACK, and of
192.0.2.10, .12 and .14, with SACK (reporting what it holds beyond a
hole): addresses the host's own TCP does not hold, so only this script
answers; it answers ARP for them from its own MAC address. Each offers an MSS of 1,460 and a fixed window
of 65,535 bytes, without timestamps. It acknowledges every
segment it takes, and once the box has sent its FIN it answers, as the
other sinks of the bed do, with the SHA-256 of what arrived and its
length, then its own FIN.

When the first 5,840 bytes (four full segments) have arrived, the next data
segment is named in a router's fragmentation-needed message with an MTU
of 68 that goes to the box, quoting that segment, which the box has in
flight; at all but .13 and .14 that segment is lost. From then on the
sinks at .9 and .10 drop every segment with more than 512 bytes of data,
as a path with the 552-byte floor would; the others take everything else,
as a real receiver would when the message was a lie: the segments in
flight behind the hole (or with no hole at all, at .13 and .14) arrive,
and the ACK runs ahead of what the box has resent, cutting into segments
it has queued again at the new size, down to a few bytes that leave in
frames shorter than the minimum. The box must lower its MSS and still
deliver everything. Prints a line per connection; exits 1 unless every
sink's upload arrived whole, some of it after the forgery in segments that
fit (or when SIGTERM comes first)."""
import hashlib
import os
import signal
import sys

from scapy.all import ARP, ICMP, IP, TCP, Ether, Raw, conf, raw

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tcp_stream import Stream  # noqa: E402

conf.verb = 0
TAP = os.environ.get("NETBED_TAP", "tap0")
BOX = os.environ.get("NETBED_BOX", "192.0.2.2")
# address: (SACK, the path really drops segments above the floor, the
# segment the message names is lost)
SINKS = {"192.0.2.9": (False, True, True), "192.0.2.10": (True, True, True), "192.0.2.11": (False, False, True),
         "192.0.2.12": (True, False, True), "192.0.2.13": (False, False, False), "192.0.2.14": (True, False, False)}
ROUTER = "192.0.2.1"
PORT = 9000
FORGE_AT = 4 * 1460
FLOOR_MSS = 512
MAC = "02:00:00:00:00:09"
ISN = 0x10000000
CONNECTIONS = len(SINKS)


class Conn(Stream):
    def __init__(self, addr, port, isn):
        super().__init__((isn + 1) & 0xFFFFFFFF)
        self.addr = addr
        self.port = port
        self.sack, self.floor, self.lose_named = SINKS[addr]
        self.fin_seq = None  # sequence of the box's FIN once seen
        self.answer = None
        self.forged = None
        self.small = 0
        self.done = False


sock = conf.L2socket(iface=TAP, promisc=True)
box_mac = None
conn = None
finished = []


def send(pkt):
    sock.send(Ether(src=MAC, dst=box_mac) / pkt)


def sack_blocks():
    blocks = []
    for seq in sorted(conn.held, key=lambda s: (s - conn.rcv_nxt) & 0xFFFFFFFF):
        end = (seq + len(conn.held[seq])) & 0xFFFFFFFF
        if blocks and blocks[-1][1] == seq:
            blocks[-1][1] = end
        else:
            blocks.append([seq, end])
    return blocks[:3]


def to_box(flags, payload=b""):
    opts = [("SAck", tuple(x for b in sack_blocks() for x in b))] if conn.sack and conn.held else []
    p = IP(src=conn.addr, dst=BOX) / TCP(sport=PORT, dport=conn.port, flags=flags, seq=ISN + 1, ack=conn.rcv_nxt,
                                         window=65535, options=opts)
    send(p / Raw(payload) if payload else p)


def report(c):
    ok = c.done and c.forged is not None and c.small > 0
    print(f"host: {'ok' if ok else 'FAILED'} {c.addr}: sink got {len(c.data)} bytes, "
          f"forged at seq {c.forged}, then {c.small} segments of at most {FLOOR_MSS} bytes, answer acknowledged "
          f"{c.done}", flush=True)
    return ok


def on_segment(ip, th):
    flags = str(th.flags)
    # The IP length bounds the payload (the frame may carry padding).
    payload = bytes(th.payload)[:ip.len - ip.ihl * 4 - th.dataofs * 4] if th.payload else b""
    if conn.answer is not None:
        if th.ack == ISN + 2 + len(conn.answer):
            conn.done = True  # the box has the answer and our FIN
        else:
            to_box("FPA", conn.answer)  # lost: again
        return
    if payload and conn.forged is None and th.seq == conn.rcv_nxt and len(conn.data) >= FORGE_AT:
        send(IP(src=ROUTER, dst=BOX) / ICMP(type=3, code=4, nexthopmtu=68) / Raw(raw(ip)[:ip.ihl * 4 + 8]))
        conn.forged = th.seq
        if not conn.floor and conn.lose_named:
            return  # the one segment the message is about is lost
    if conn.forged is not None and len(payload) > FLOOR_MSS and conn.floor:
        return  # as if the message told the truth: too large for the path
    if conn.forged is not None and 0 < len(payload) <= FLOOR_MSS:
        conn.small += 1
    conn.take(th.seq, payload)
    if "F" in flags:
        conn.fin_seq = (th.seq + len(payload)) & 0xFFFFFFFF
    if conn.fin_seq == conn.rcv_nxt:
        conn.rcv_nxt = (conn.rcv_nxt + 1) & 0xFFFFFFFF
        conn.answer = f"{hashlib.sha256(conn.data).hexdigest()} {len(conn.data)}\n".encode()
        to_box("FPA", conn.answer)
        return
    to_box("A")


def main():
    global box_mac, conn
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    while len(finished) < CONNECTIONS:
        frame = sock.recv()
        if frame is None or Ether not in frame:
            continue
        if ARP in frame and frame[ARP].op == 1 and frame[ARP].pdst in SINKS:
            box_mac = frame[ARP].hwsrc
            send(ARP(op=2, hwsrc=MAC, psrc=frame[ARP].pdst, hwdst=box_mac, pdst=frame[ARP].psrc))
            continue
        if IP not in frame or TCP not in frame or frame[IP].dst not in SINKS or frame[TCP].dport != PORT:
            continue
        box_mac = frame[Ether].src
        ip, th = frame[IP], frame[TCP]
        if "S" in str(th.flags):
            # A new connection (or the box's SYN again): start over.
            conn = Conn(ip.dst, th.sport, th.seq)
            opts = [("MSS", 1460)] + ([("SAckOK", b"")] if conn.sack else [])
            send(IP(src=conn.addr, dst=BOX) / TCP(sport=PORT, dport=th.sport, flags="SA", seq=ISN, ack=conn.rcv_nxt,
                                             window=65535, options=opts))
            continue
        if conn is None or ip.dst != conn.addr or th.sport != conn.port or "R" in str(th.flags):
            continue
        on_segment(ip, th)
        if conn.done:
            finished.append(report(conn))
            conn = None
    sys.exit(0 if all(finished) else 1)


main()
