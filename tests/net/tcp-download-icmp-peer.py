#!/usr/bin/python3
"""TCP clients played by hand on the test bed's cable that download from
the box (port 9001), and a router that forges ICMP errors about each
download while the box sends it.

The clients are 192.0.2.20 to .25, one connection each, one after the
other: addresses the host's own TCP does not hold, so only this script
answers; it answers ARP for them from its own MAC address. Each offers an
MSS of 1,460 and a fixed window of 65,535 bytes, without SACK or
timestamps, and acknowledges every segment it takes. Once the box's FIN
has arrived it answers with the SHA-256 of what arrived and its length,
then its own FIN.

When the first 5,840 bytes (four full segments) have arrived, the router
forges, about the next data segment:
  .20  fragmentation needed, MTU 68: that segment is lost, and the path
       drops every segment with more than 512 bytes of data (the 552-byte
       floor);
  .21  fragmentation needed, MTU 576: the same with 536 bytes;
  .22  fragmentation needed, MTU 576, quoting a sequence number 64 KiB
       ahead of that segment (ahead of anything the box has sent): nothing
       is lost;
  .23  port unreachable, host unreachable, source quench, a redirect to
       192.0.2.3 and time exceeded, all quoting that segment: nothing is
       lost;
  .24, .25  as .20 and .21 with timestamps, SACK permitted and a window
       scale, the box sending the file with sendfile.
The box must deliver every download whole. Prints a line per connection;
exits 1 unless every download arrived whole, the first two partly after
the forgery in segments that fit (or when SIGTERM comes first)."""
import hashlib
import os
import select
import signal
import sys
import time

from scapy.all import ARP, ICMP, IP, TCP, Ether, Raw, conf, raw

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tcp_stream import Stream  # noqa: E402

conf.verb = 0
TAP = os.environ.get("NETBED_TAP", "tap0")
BOX = os.environ.get("NETBED_BOX", "192.0.2.2")
ROUTER = "192.0.2.1"
PORT = 9001
FORGE_AT = 4 * 1460
MAC = "02:00:00:00:00:20"
ISN = 0x20000000
# address: (ICMP errors as (type, code, MTU), the largest payload the path
# takes after them, quote a sequence number this far past the segment,
# timestamps, SACK permitted and a window scale)
CLIENTS = {
    "192.0.2.20": ([(3, 4, 68)], 512, 0, False),
    "192.0.2.21": ([(3, 4, 576)], 536, 0, False),
    "192.0.2.22": ([(3, 4, 576)], None, 65536, False),
    "192.0.2.23": ([(3, 3, 0), (3, 1, 0), (4, 0, 0), (5, 1, 0), (11, 0, 0)], None, 0, False),
    "192.0.2.24": ([(3, 4, 68)], 512, 0, True),
    "192.0.2.25": ([(3, 4, 576)], 536, 0, True),
}


sock = conf.L2socket(iface=TAP, promisc=True)
box_mac = None


def send(pkt):
    sock.send(Ether(src=MAC, dst=box_mac or "ff:ff:ff:ff:ff:ff") / pkt)


def forge(ip, kind, ahead):
    icmp_type, code, mtu = kind
    quoted = IP(raw(ip)[:ip.ihl * 4 + 20])
    quoted[TCP].seq = (quoted[TCP].seq + ahead) & 0xFFFFFFFF
    quote = raw(quoted)[:ip.ihl * 4 + 8]
    if icmp_type == 5:
        msg = ICMP(type=5, code=code, gw="192.0.2.3")
    elif icmp_type == 3 and code == 4:
        msg = ICMP(type=3, code=4, nexthopmtu=mtu)
    else:
        msg = ICMP(type=icmp_type, code=code)
    send(IP(src=ROUTER, dst=BOX) / msg / Raw(quote))


class Client(Stream):
    def __init__(self, addr, sport):
        super().__init__(None)  # until the box's SYN-ACK
        self.addr = addr
        self.sport = sport
        self.errors, self.path_max, self.ahead, self.options = CLIENTS[addr]
        self.tsecr = 0
        self.fin_seq = None
        self.answer = None
        self.forged = None
        self.small = 0
        self.done = False

    def to_box(self, flags, payload=b"", seq=None):
        opts = [("MSS", 1460)] if flags == "S" else []
        if self.options:
            ts = [("NOP", None), ("NOP", None), ("Timestamp", (int(time.monotonic() * 1000) & 0xFFFFFFFF, self.tsecr))]
            opts += [("SAckOK", b""), ("WScale", 7)] + ts if flags == "S" else ts
        # (With a window scale of 7, 512 is the same 64 KiB.)
        window = 512 if self.options and flags != "S" else 65535
        p = IP(src=self.addr, dst=BOX) / TCP(sport=self.sport, dport=PORT, flags=flags,
                                             seq=ISN if seq is None else seq, ack=self.rcv_nxt or 0,
                                             window=window, options=opts)
        send(p / Raw(payload) if payload else p)

    def on_segment(self, ip, th):
        flags = str(th.flags)
        for opt in th.options:
            if opt[0] == "Timestamp":
                self.tsecr = opt[1][0]
        if "S" in flags and "A" in flags:
            self.rcv_nxt = (th.seq + 1) & 0xFFFFFFFF
            self.to_box("A", seq=ISN + 1)
            return
        if self.rcv_nxt is None:
            return
        payload = bytes(th.payload)[:ip.len - ip.ihl * 4 - th.dataofs * 4] if th.payload else b""
        if self.answer is not None:
            if th.ack == ISN + 2 + len(self.answer):
                self.done = True
            else:
                self.to_box("FPA", self.answer, seq=ISN + 1)
            return
        if payload and self.forged is None and th.seq == self.rcv_nxt and len(self.data) >= FORGE_AT:
            for kind in self.errors:
                forge(ip, kind, self.ahead)
            self.forged = th.seq
            if self.path_max is not None:
                return  # the segment the message is about is lost
        if self.forged is not None and self.path_max is not None and len(payload) > self.path_max:
            return  # too large for the path
        if self.forged is not None and self.path_max is not None and payload:
            self.small += 1
        self.take(th.seq, payload)
        if "F" in flags:
            self.fin_seq = (th.seq + len(payload)) & 0xFFFFFFFF
        if self.fin_seq == self.rcv_nxt:
            self.rcv_nxt = (self.rcv_nxt + 1) & 0xFFFFFFFF
            self.answer = f"{hashlib.sha256(self.data).hexdigest()} {len(self.data)}\n".encode()
            self.to_box("FPA", self.answer, seq=ISN + 1)
            return
        self.to_box("A", seq=ISN + 1)

    def report(self):
        ok = self.done and self.forged is not None and (self.path_max is None or self.small > 0)
        print(f"host: {'ok' if ok else 'FAILED'} {self.addr}: got {len(self.data)} bytes, forged at seq "
              f"{self.forged}, then {self.small} segments that fit, answer acknowledged {self.done}", flush=True)
        return ok


def main():
    global box_mac
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    results = []
    for n, addr in enumerate(CLIENTS):
        c = Client(addr, 40000 + n)
        last_syn = 0.0
        while not c.done:
            if c.rcv_nxt is None and time.monotonic() - last_syn > 1:
                # The box may not be up or listen yet: again each second.
                if box_mac is None:
                    send(ARP(op=1, hwsrc=MAC, psrc=addr, pdst=BOX))
                else:
                    c.to_box("S")
                last_syn = time.monotonic()
            if not select.select([sock], [], [], 0.2)[0]:
                continue
            frame = sock.recv()
            if frame is None or Ether not in frame:
                continue
            if ARP in frame and frame[ARP].op == 2 and frame[ARP].psrc == BOX:
                box_mac = frame[ARP].hwsrc
                last_syn = 0.0
                continue
            if ARP in frame and frame[ARP].op == 1 and frame[ARP].pdst in CLIENTS:
                box_mac = frame[ARP].hwsrc
                send(ARP(op=2, hwsrc=MAC, psrc=frame[ARP].pdst, hwdst=box_mac, pdst=frame[ARP].psrc))
                continue
            if IP not in frame or TCP not in frame or frame[IP].dst != addr or frame[TCP].dport != c.sport:
                continue
            if "R" in str(frame[TCP].flags):
                if c.rcv_nxt is None:
                    continue  # not listening yet
                print(f"host: FAILED {addr}: the box reset the download", flush=True)
                sys.exit(1)
            box_mac = frame[Ether].src
            c.on_segment(frame[IP], frame[TCP])
        results.append(c.report())
    sys.exit(0 if all(results) else 1)


main()
