#!/usr/bin/python3
"""IP options over TCP against the box, from the host's side of the TCP
wire test: a SYN with a record-route option to the box's listening port
80 is answered by a SYN-ACK carrying the option reversed (the box records
its address when the SYN arrives and again when its answer leaves, as
ping -R shows), and a SYN with the option to a closed port by a reset
carrying it too. The host's own TCP resets the half-open connection (it
has no socket for it). Prints one line per check; exits 1 when any failed."""
import os
import random
import sys

from scapy.all import IP, TCP, IPOption, conf, sr1

conf.verb = 0
BOX = os.environ.get("NETBED_BOX", "192.0.2.2")
failed = 0


def check(ok, what, detail=""):
    global failed
    print(f"host: {'ok' if ok else 'FAILED'} {what}{(': ' + detail) if detail and not ok else ''}", flush=True)
    failed += not ok


def recorded(reply):
    """The addresses in the reply's record-route option, or None."""
    if reply is None or IP not in reply:
        return None
    opts = bytes(reply[IP])[20:reply[IP].ihl * 4]
    i = 0
    while i < len(opts) and opts[i] != 0:
        if opts[i] == 1:
            i += 1
            continue
        kind, length = opts[i], opts[i + 1]
        if kind == 7:
            body = opts[i + 3:i + length]
            return [".".join(map(str, body[j:j + 4])) for j in range(0, opts[i + 2] - 4, 4)]
        i += length
    return None


rr = IPOption(b"\x07\x0b\x04" + bytes(8) + b"\x00")  # room for two addresses
for port, flags, what in ((80, "SA", "SYN-ACK from a listener"), (81, "RA", "reset from a closed port")):
    sport = random.randrange(20000, 60000)
    ans = sr1(IP(dst=BOX, options=[rr]) / TCP(sport=sport, dport=port, flags="S", seq=1000), timeout=5, retry=2)
    got = recorded(ans)
    ok = ans is not None and TCP in ans and str(ans[TCP].flags) == flags and got == [BOX, BOX]
    check(ok, f"record route answered reversed in the {what}", repr(ans) + f" recorded {got}")
sys.exit(1 if failed else 0)
