#!/usr/bin/env python3
"""A mutating controller for the box's dongles: it stands between each
dongle (--usb-bt unix=LISTEN) and the controller emulator's server
(UPSTREAM), passes what the host sends unchanged, and mutates what the
emulator really sends back: HCI events and ACL data (with them the remote
side's L2CAP signalling and Security Manager messages), framed as H:4
(one type byte, then the packet, its length fixed up to the mutated
body), as the HCI part of the Bluetooth Core specification defines them.

  hci-fuzz-proxy.py --seed S [--rate R] [--grace N] [--stats FILE]
                    [--listen PATH] [--upstream PATH] [-- COMMAND...]

Each dongle's connection (in the order they come) draws from its own
generator, seeded from S and its index, so that one seed gives the same
mutations of the same traffic: a failure replays from its seed. The first
N packets of a connection (the controller's bring-up) pass unchanged;
after them each packet is mutated with probability R. The host's vendor
command 0xfcf0 (OGF 0x3f, OCF 0x0f0), answered here, stops the mutations
for good: the box then checks that a well-behaved controller is served.
The counts (packets passed, mutated, per second) go to FILE at the end
(SIGTERM) and every 5 s. With a COMMAND, the proxy serves while it runs
(in the same test bed), then prints its counts and exits with the
command's status.
"""
import argparse
import os
import random
import select
import signal
import socket
import struct
import subprocess
import sys
import time

from h4 import cc, listen

STOP_OPCODE = 0xFCF0
HEADERS = {1: (3, lambda h: h[2]),  # command: opcode, length
           2: (4, lambda h: struct.unpack_from("<H", h, 2)[0]),  # ACL: handle, length
           3: (3, lambda h: h[2]),  # SCO
           4: (2, lambda h: h[1])}  # event: code, length
# Values parsers meet at their edges.
EDGES = (0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF)


class Stream:
    """H:4 packets cut from a byte stream."""

    def __init__(self):
        self.buf = b""

    def feed(self, data):
        self.buf += data
        out = []
        while self.buf:
            kind = self.buf[0]
            if kind not in HEADERS:
                # Not ours to judge: pass what is left as it is.
                out.append((None, self.buf))
                self.buf = b""
                break
            hlen, length = HEADERS[kind]
            if len(self.buf) < 1 + hlen:
                break
            total = 1 + hlen + length(self.buf[1:1 + hlen])
            if len(self.buf) < total:
                break
            out.append((kind, self.buf[:total]))
            self.buf = self.buf[total:]
        return out


def frame(kind, head, body):
    """The packet with its header's length set to the body's."""
    if kind == 4:
        body = body[:255]
        return bytes([4, head[0], len(body)]) + body
    if kind == 3:
        body = body[:255]
        return bytes([3]) + head[:2] + bytes([len(body)]) + body
    body = body[:1100]
    return bytes([2]) + head[:2] + struct.pack("<H", len(body)) + body


def mutate(rng, kind, pkt):
    hlen = HEADERS[kind][0]
    head = bytearray(pkt[1:1 + hlen])
    body = bytearray(pkt[1 + hlen:])
    how = rng.randrange(10)
    if how == 0 and body:  # a bit flipped
        i = rng.randrange(len(body))
        body[i] ^= 1 << rng.randrange(8)
    elif how == 1 and body:  # a byte at an edge value
        body[rng.randrange(len(body))] = rng.choice(EDGES)
    elif how == 2 and body:  # a 16-bit field at an edge (lengths, handles, counts)
        i = rng.randrange(len(body))
        v = struct.pack("<H", rng.choice((0, 1, 0x7FFF, 0x8000, 0xFFFF, len(body), len(body) + 1)))
        body[i:i + 2] = v[:len(body) - i]
    elif how == 3:  # cut short
        body = body[:rng.randrange(len(body) + 1)]
    elif how == 4:  # grown with random bytes
        body += bytes(rng.randrange(256) for _ in range(rng.randrange(1, 64)))
    elif how == 5 and kind == 4:  # another event's code (or LE subevent)
        if head[0] == 0x3E and body and rng.randrange(2):
            body[0] = rng.randrange(1, 0x20)
        else:
            head[0] = rng.randrange(1, 0x60)
    elif how == 5 and kind == 2:  # another handle or flags
        field = struct.unpack_from("<H", head)[0]
        field ^= rng.choice((1, 0x0F00, 0x3000, 0xC000, 0x0FFF))
        head[:2] = struct.pack("<H", field)
    elif how == 6 and body:  # random bytes over a run
        i = rng.randrange(len(body))
        for k in range(i, min(len(body), i + rng.randrange(1, 9))):
            body[k] = rng.randrange(256)
    elif how == 7:  # sent twice
        once = frame(kind, head, bytes(body))
        return once + once
    elif how == 8 and len(body) > 1:  # bytes swapped
        i, j = rng.randrange(len(body)), rng.randrange(len(body))
        body[i], body[j] = body[j], body[i]
    else:  # dropped
        return b""
    return frame(kind, head, bytes(body))


class Pair:
    def __init__(self, index, host, upstream, args):
        self.host = host
        self.ctl = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.ctl.connect(upstream)
        self.rng = random.Random(args.seed * 1000003 + index)
        self.down = Stream()  # from the controller
        self.up = Stream()  # from the host
        self.seen = 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seed", type=int, required=True)
    ap.add_argument("--rate", type=float, default=0.05)
    ap.add_argument("--grace", type=int, default=0)
    ap.add_argument("--stats", default=None)
    ap.add_argument("--listen", default="/tmp/bt-fuzz-bredrle")
    ap.add_argument("--upstream", default="/tmp/bt-server-bredrle")
    ap.add_argument("--trace", default=None, help="a line per packet, for debugging")
    ap.add_argument("command", nargs="*")
    args = ap.parse_args()
    server = listen(args.listen, 4)
    if args.command and not args.stats:
        args.stats = f"/tmp/hci-fuzz-{os.getpid()}.stats"
    if args.command:
        child = os.fork()
        if child:
            server.close()
            status = subprocess.call(args.command)
            os.kill(child, signal.SIGTERM)
            os.waitpid(child, 0)
            line = ""
            if os.path.exists(args.stats):
                with open(args.stats) as f:
                    line = f.read().strip()
            print("hci fuzz: " + (line or "no packets"), flush=True)
            # A run that mutated nothing tested nothing.
            if not line or " mutated 0 " in f" {line} ":
                print("hci fuzz: FAILED nothing was mutated", flush=True)
                status = status or 1
            sys.exit(status)
    trace = open(args.trace, "w", buffering=1) if args.trace else None
    pairs = []
    stats = {"packets": 0, "mutated": 0, "start": None, "stopped": None}
    fuzzing = [True]

    def report(*_):
        if args.stats:
            t0 = stats["start"] or time.monotonic()
            t1 = stats["stopped"] or time.monotonic()
            secs = max(t1 - t0, 1e-6)
            with open(args.stats + ".new", "w") as f:
                f.write(f"seed {args.seed} packets {stats['packets']} mutated {stats['mutated']} "
                        f"seconds {secs:.1f} mutated/s {stats['mutated'] / secs:.1f}\n")
            os.replace(args.stats + ".new", args.stats)

    def end(*_):
        report()
        sys.exit(0)

    signal.signal(signal.SIGTERM, end)
    last = time.monotonic()
    while True:
        socks = [server] + [p.host for p in pairs] + [p.ctl for p in pairs]
        ready, _, _ = select.select(socks, [], [], 1.0)
        if time.monotonic() - last > 5:
            report()
            last = time.monotonic()
        for s in ready:
            if s is server:
                host, _ = server.accept()
                if trace:
                    trace.write(f"connection {len(pairs)}\n")
                pairs.append(Pair(len(pairs), host, args.upstream, args))
                continue
            p = next(p for p in pairs if s in (p.host, p.ctl))
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if not data:
                p.host.close()
                p.ctl.close()
                pairs.remove(p)
                continue
            if s is p.host:
                out = b""
                for kind, pkt in p.up.feed(data):
                    if trace:
                        trace.write(f"{pairs.index(p)} > {pkt[:16].hex()} {len(pkt)}\n")
                    if kind == 1 and struct.unpack_from("<H", pkt, 1)[0] == STOP_OPCODE:
                        if fuzzing[0]:
                            fuzzing[0] = False
                            stats["stopped"] = time.monotonic()
                            report()
                        p.host.sendall(cc(STOP_OPCODE))
                        continue
                    out += pkt
                if out:
                    p.ctl.sendall(out)
                continue
            out = b""
            for kind, pkt in p.down.feed(data):
                if trace:
                    trace.write(f"{pairs.index(p)} < {pkt[:16].hex()} {len(pkt)}\n")
                p.seen += 1
                if kind is not None and fuzzing[0] and p.seen > args.grace:
                    stats["packets"] += 1
                    stats["start"] = stats["start"] or time.monotonic()
                    if p.rng.random() < args.rate:
                        stats["mutated"] += 1
                        was = pkt
                        pkt = mutate(p.rng, kind, pkt)
                        if trace:
                            trace.write(f"{pairs.index(p)} M {was.hex()} -> {pkt.hex()}\n")
                out += pkt
            try:
                p.host.sendall(out)
            except OSError:
                pass


if __name__ == "__main__":
    main()
