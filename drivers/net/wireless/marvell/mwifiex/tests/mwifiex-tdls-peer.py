#!/usr/bin/env python3
# Hostile stations of the adapter's bridged network, on the host's side of
# the air (NETBED_TAP): an HTTP server on NETBED_HOST:8091 that the box
# drives. /tdls?mac=BOX&n=N sends the box N direct-link set-up requests
# (EtherType 0x890D), each from a station address of its own, and
# answers "sent N" when they are out, paced a little; with &secs=S
# instead as many as the host sends in S seconds.
import os
import random
import socket
import struct
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, HTTPServer

TAP = os.environ.get("NETBED_TAP", "tap0")
HOST = os.environ.get("NETBED_HOST", "192.0.2.1")
tx = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
tx.bind((TAP, 0))


def setup_request(box, src, token):
    # Payload type 2, category 12 (TDLS), action 0 (set-up request),
    # dialog token, capability, supported rates.
    body = bytes([2, 12, 0, token & 0xFF]) + struct.pack("<H", 0x0401) + bytes([1, 4, 0x82, 0x84, 0x8B, 0x96])
    return box + src + b"\x89\x0d" + body


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        q = dict(urllib.parse.parse_qsl(url.query))
        if url.path != "/tdls":
            self.send_error(404)
            return
        box = bytes(int(x, 16) for x in q.get("mac", "ff:ff:ff:ff:ff:ff").split(":"))
        n = int(q.get("n", "1000"))
        secs = float(q.get("secs", "0"))
        rnd = random.Random(n)
        if secs:
            # As fast as the host sends, for that long.
            end, n = time.time() + secs, 0
            while time.time() < end:
                for _ in range(64):
                    tx.send(setup_request(box, bytes([0x02]) + rnd.randbytes(5), n))
                    n += 1
        else:
            for i in range(n):
                tx.send(setup_request(box, bytes([0x02]) + rnd.randbytes(5), i))
                if i % 32 == 31:
                    time.sleep(0.005)
        body = ("sent %d\n" % n).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


HTTPServer((HOST, 8091), Handler).serve_forever()
