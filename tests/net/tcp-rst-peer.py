#!/usr/bin/python3
"""Resets and a SYN flood against the box, from the host's side of the TCP
wire test.

The reset table: segments to a closed port of the box, each answered as a
host without a socket answers: a segment with ACK by a bare RST whose
sequence is the segment's acknowledgement number; one without ACK by
RST+ACK with sequence 0 acknowledging its sequence plus SYN, FIN and
payload; a reset and a segment with a spoiled checksum not at all.

The flood: SYNs to the box's listening port 80 from a hundred addresses
of the bed's range that nobody answers for, while the host's curl fetches
a file from the box's httpd: the box's SYN table fills, it answers with SYN
cookies, and the real client is still served (the box's SyncookiesSent
shows in its counters). Prints one line per check; exits 1 when any
failed."""
import os
import random
import subprocess
import sys
import threading
import time

from scapy.all import IP, TCP, AsyncSniffer, Raw, conf, send, sr1

conf.verb = 0
BOX = os.environ.get("NETBED_BOX", "192.0.2.2")
TAP = os.environ.get("NETBED_TAP", "tap0")
CLOSED = 81
failed = 0


def check(ok, what, detail=""):
    global failed
    print(f"host: {'ok' if ok else 'FAILED'} {what}{(': ' + detail) if detail and not ok else ''}", flush=True)
    failed += not ok


# (what, flags, seq, ack, payload, the reset's flags, its seq, its ack)
ANSWERED = [
    ("SYN", "S", 1000, 0, b"", "RA", 0, 1001),
    ("SYN with data", "S", 2000, 0, b"x" * 10, "RA", 0, 2011),
    ("FIN without ACK", "F", 50, 0, b"", "RA", 0, 51),
    ("data without ACK", "P", 100, 0, b"y" * 5, "RA", 0, 105),
    ("bare ACK", "A", 5, 777, b"", "R", 777, 0),
    ("data with ACK", "PA", 300, 888, b"z" * 20, "R", 888, 0),
    ("FIN with ACK", "FA", 60, 999, b"", "R", 999, 0),
]
for what, flags, seq, ack, data, rflags, rseq, rack in ANSWERED:
    sport = random.randrange(20000, 60000)
    seg = IP(dst=BOX) / TCP(sport=sport, dport=CLOSED, flags=flags, seq=seq, ack=ack) / Raw(data)
    ans = sr1(seg, timeout=3, retry=2)
    got = (str(ans[TCP].flags), ans[TCP].seq, ans[TCP].ack, ans[TCP].window) if ans and TCP in ans else None
    check(got == (rflags, rseq, rack, 0), f"closed port: {what} answered by {rflags}", f"got {got}")

# Unanswered: watch the cable while they go.
quiet = {}
for what, flags, chksum in (("RST", "R", None), ("RST+ACK", "RA", None), ("SYN with a bad checksum", "S", 0x1234)):
    quiet[random.randrange(20000, 60000)] = (what, flags, chksum)
sniff = AsyncSniffer(iface=TAP, filter=f"tcp and src host {BOX}")
sniff.start()
time.sleep(0.5)
for sport, (what, flags, chksum) in quiet.items():
    send(IP(dst=BOX) / TCP(sport=sport, dport=CLOSED, flags=flags, seq=4000, ack=5000, chksum=chksum))
time.sleep(2)
seen = sniff.stop()
for sport, (what, _, _) in quiet.items():
    answers = [p for p in seen if TCP in p and p[TCP].dport == sport]
    check(not answers, f"closed port: {what} not answered", f"{len(answers)} answers")

# The flood, with a real client fetching in its middle.
flood_done = threading.Event()


def flood():
    rnd = random.Random(51)
    segs = [IP(src=f"192.0.2.{100 + i % 100}", dst=BOX) /
            TCP(sport=rnd.randrange(1024, 65536), dport=80, flags="S", seq=rnd.randrange(1 << 32))
            for i in range(600)]
    for k in range(0, len(segs), 50):
        send(segs[k:k + 50])
        time.sleep(0.05)
    flood_done.set()


t = threading.Thread(target=flood)
t.start()
time.sleep(0.5)
r = subprocess.run(["curl", "-sf", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}", f"http://{BOX}/ready"],
                   capture_output=True, text=True)
t.join()
check(r.returncode == 0 and r.stdout == "200", "a real client served during a SYN flood",
      f"curl status {r.returncode} {r.stdout}")
sys.exit(1 if failed else 0)
