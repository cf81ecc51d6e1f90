#!/usr/bin/python3
"""Makes the box lose its SMB connections without the server knowing, as
a pulled cable does: for each connection of the box to PORT (445 unless
given) that the host's socket table shows, a SYN on that connection draws
the box's challenge ACK, whose acknowledgement number is the sequence a
reset must carry to be taken; that reset goes to the box alone, so the
host's end stays open. Prints how many connections it reset."""
import os
import subprocess
import sys
import time

from scapy.all import IP, TCP, AsyncSniffer, conf, send

conf.verb = 0
BOX = os.environ.get("NETBED_BOX", "192.0.2.2")
TAP = os.environ.get("NETBED_TAP", "tap0")
PORT = int(sys.argv[1]) if len(sys.argv) > 1 else 445

ss = subprocess.run(["ss", "-tnH", "state", "established", f"( sport = :{PORT} )"],
                    capture_output=True, text=True, check=True).stdout
ports = [int(line.split()[-1].rsplit(":", 1)[1]) for line in ss.splitlines()
         if line.split()[-1].rsplit(":", 1)[0] == BOX]
done = 0
for port in ports:
    sniff = AsyncSniffer(iface=TAP, count=1, timeout=3,
                         filter=f"tcp and src host {BOX} and src port {port} and dst port {PORT}")
    sniff.start()
    time.sleep(0.3)
    send(IP(dst=BOX) / TCP(sport=PORT, dport=port, flags="S", seq=1))
    sniff.join()
    if sniff.results:
        send(IP(dst=BOX) / TCP(sport=PORT, dport=port, flags="R", seq=sniff.results[0][TCP].ack))
        done += 1
print(f"smb-reset: {done} of {len(ports)} connections reset", flush=True)
