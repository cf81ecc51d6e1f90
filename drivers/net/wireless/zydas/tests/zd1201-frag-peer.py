#!/usr/bin/env python3
# Stations of the zd1201 adapter's network as a hostile and a well-behaved
# peer, on the host's side of the simulated air (NETBED_TAP): an HTTP
# server on NETBED_HOST:8090 that the box drives. Each request sends
# 802.11 fragments to the box as the adapter model takes them from the
# wire (EtherType 0x88B6: sequence control, frame control, the frame's
# EtherType, its piece of the payload) and answers with what came back:
#
#   /flood?mac=BOX&n=N      N first fragments that never finish, each from
#                           a new station address with a new sequence
#                           number, RATE a second (&rate=RATE, default
#                           1500) ("sent N")
#   /interleave?mac=BOX     two stations' echo requests (3 and 2 fragments)
#                           with the same sequence number, their fragments
#                           interleaved ("replies R": the box's echo
#                           replies to them)
#   /first?mac=BOX&id=I     the first fragment of echo request I ("sent 1")
#   /rest?mac=BOX&id=I      its other two fragments ("replies R")
import os
import random
import socket
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TAP = os.environ.get("NETBED_TAP", "tap0")
HOST = os.environ.get("NETBED_HOST", "192.0.2.1")
BOX = os.environ.get("NETBED_BOX", "192.0.2.2")
AIR_FRAGMENT = 0x88B6
MORE = 0x0400

tx = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
tx.bind((TAP, 0))
replies = {}  # echo id -> replies seen
lock = threading.Lock()


def sniff():
    rx = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
    rx.bind((TAP, 0))
    while True:
        f = rx.recv(2048)
        # An echo reply from the box: IPv4, ICMP type 0.
        if len(f) < 42 or f[12:14] != b"\x08\x00" or f[23] != 1:
            continue
        ihl = (f[14] & 15) * 4
        icmp = f[14 + ihl:]
        if len(icmp) >= 8 and icmp[0] == 0:
            with lock:
                ident = struct.unpack(">H", icmp[4:6])[0]
                replies[ident] = replies.get(ident, 0) + 1


def csum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def echo_request(ident, size=600):
    data = bytes((ident + i) & 0xFF for i in range(size))
    icmp = struct.pack(">BBHHH", 8, 0, 0, ident, 1) + data
    icmp = icmp[:2] + struct.pack(">H", csum(icmp)) + icmp[4:]
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(icmp), ident, 0, 64, 1, 0,
                     socket.inet_aton(HOST), socket.inet_aton(BOX))
    ip = ip[:10] + struct.pack(">H", csum(ip)) + ip[12:]
    return ip + icmp


def mac_bytes(text):
    return bytes(int(x, 16) for x in text.split(":"))


def fragment(box, src, seq, num, more, ethertype, payload):
    return (box + src + struct.pack(">H", AIR_FRAGMENT) + struct.pack("<HH", (seq << 4) | num, MORE if more else 0)
            + struct.pack(">H", ethertype) + payload)


def pieces(payload, n):
    step = (len(payload) + n - 1) // n
    return [payload[i:i + step] for i in range(0, len(payload), step)]


def wait_replies(idents, want, timeout=5.0):
    end = time.time() + timeout
    while time.time() < end:
        with lock:
            got = sum(replies.get(i, 0) for i in idents)
        if got >= want:
            break
        time.sleep(0.05)
    with lock:
        return sum(replies.get(i, 0) for i in idents)


STATION_A = bytes([0x02, 0x46, 0x52, 0x00, 0x00, 0x0A])
STATION_B = bytes([0x02, 0x46, 0x52, 0x00, 0x00, 0x0B])


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, text):
        body = (text + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        q = dict(urllib.parse.parse_qsl(url.query))
        box = mac_bytes(q.get("mac", "ff:ff:ff:ff:ff:ff"))
        if url.path == "/flood":
            n = int(q.get("n", "1000"))
            rate = float(q.get("rate", "1500"))
            rnd = random.Random(n)
            start = time.time()
            for i in range(n):
                src = bytes([0x02]) + rnd.randbytes(5)
                tx.send(fragment(box, src, i & 0xFFF, 0, True, 0x0800, bytes(64)))
                # Paced to what the box takes over its full-speed bus, so
                # that the adapter's FIFO holds them.
                if i % 32 == 31:
                    ahead = start + (i + 1) / rate - time.time()
                    if ahead > 0:
                        time.sleep(ahead)
            self.answer("sent %d" % n)
        elif url.path == "/interleave":
            seq = 0x321
            a, b = pieces(echo_request(0x5A01), 3), pieces(echo_request(0x5A02), 2)
            order = [(STATION_A, 0, a), (STATION_B, 0, b), (STATION_A, 1, a), (STATION_B, 1, b), (STATION_A, 2, a)]
            for src, num, p in order:
                tx.send(fragment(box, src, seq, num, num + 1 < len(p), 0x0800, p[num]))
            self.answer("replies %d" % wait_replies((0x5A01, 0x5A02), 2))
        elif url.path in ("/first", "/rest"):
            ident = int(q.get("id", "1"))
            p = pieces(echo_request(ident), 3)
            seq = ident & 0xFFF
            nums = [0] if url.path == "/first" else [1, 2]
            for num in nums:
                tx.send(fragment(box, STATION_A, seq, num, num < 2, 0x0800, p[num]))
            if url.path == "/first":
                self.answer("sent 1")
            else:
                self.answer("replies %d" % wait_replies((ident,), 1, 3.0))
        else:
            self.send_error(404)


threading.Thread(target=sniff, daemon=True).start()
ThreadingHTTPServer((HOST, 8090), Handler).serve_forever()
