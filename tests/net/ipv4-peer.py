#!/usr/bin/python3
"""The host's side of the IPv4 wire test. The box configures itself with
"ip=dhcp" from dnsmasq here; before dnsmasq answers (its replies are held
back a second), a table of malformed DHCP replies and then an offer with
hostile option lengths go to the box, which must ignore every one of
them but the offer's well-formed NIS domain (the box's console shows what
it took). Then the real ping against the box
(small, 4,000 and 65,000-byte echoes, don't-fragment, record route and
timestamp options), answers the box owes to crafted packets (protocol
unreachable, parameter problem, timestamp reply, reassembly time-out,
overlapping fragments), then a table of malformed IP, ICMP and ARP frames
and a seeded fuzz of random IPv4 packets, after which the box must still
answer. The box's own echoes larger than the MTU must come in well-formed
fragments. Three timestamp requests at the end tell the box the host is
done.
Prints one line per check and exits 1 when any failed."""
import ctypes
import os
import random
import signal
import re
import subprocess
import sys
import threading
import time

from scapy.all import (ARP, BOOTP, DHCP, ICMP, IP, UDP, AsyncSniffer, Ether, IPOption, Raw, conf,
                       get_if_hwaddr, raw, sendp)

conf.verb = 0
TAP = os.environ.get("NETBED_TAP", "tap0")
HOST = os.environ.get("NETBED_HOST", "192.0.2.1")
BOX = os.environ.get("NETBED_BOX", "192.0.2.2")
failed = 0


def check(ok, what, detail=""):
    global failed
    print(f"host: {'ok' if ok else 'FAILED'} {what}{(': ' + detail) if detail and not ok else ''}", flush=True)
    if not ok:
        failed += 1
    return ok


def ping(*args, timeout=60):
    r = subprocess.run(["ping", "-n", *args, BOX], capture_output=True, text=True, timeout=timeout)
    return r.returncode, r.stdout + r.stderr


def box_mac():
    out = subprocess.run(["ip", "neigh", "show", BOX, "dev", TAP], capture_output=True, text=True).stdout
    m = re.search(r"lladdr ([0-9a-f:]{17})", out)
    return m.group(1) if m else None


def host_mac():
    return get_if_hwaddr(TAP)


def ask(pkts, timeout=5, test=None, tries=2):
    """Sends IP packets to the box; the first IP packet from the box that
    passes test, within the time-out. Sent again once when nothing came
    (a loaded host may be slow to start listening)."""
    if not isinstance(pkts, list):
        pkts = [pkts]
    eth = Ether(dst=box_mac(), src=host_mac())
    for _ in range(tries):
        ready = threading.Event()
        sniffer = AsyncSniffer(iface=TAP, filter=f"ip and src host {BOX}", started_callback=ready.set,
                               lfilter=lambda a: IP in a and (test is None or test(a)), count=1, timeout=timeout)
        sniffer.start()
        ready.wait(5)
        time.sleep(0.2)
        sendp([eth / p for p in pkts], iface=TAP)
        sniffer.join()
        if sniffer.results:
            return sniffer.results[0]
    return None


def ip_with_options(opt, payload):
    """Raw bytes of an IPv4 header carrying `opt` (any bytes, padded to
    words with zeros) to the box, then `payload`."""
    opt = opt + b"\0" * ((4 - len(opt) % 4) % 4)
    hl = 20 + len(opt)
    h = bytearray(raw(IP(src=HOST, dst=BOX, proto=1, len=hl + len(payload)))[:20])
    h[0] = 0x40 | (hl // 4)
    h = bytes(h) + opt
    h = bytearray(h)
    h[10:12] = b"\0\0"
    s = sum(int.from_bytes(h[i:i + 2], "big") for i in range(0, hl, 2))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    h[10:12] = (~s & 0xFFFF).to_bytes(2, "big")
    return bytes(h) + payload


def send_frames(frames):
    eth = Ether(dst=box_mac(), src=host_mac())
    sendp([eth / f if not isinstance(f, Ether) else f for f in frames], iface=TAP)


def dhcp_reply(xid, chaddr, options, yiaddr=BOX, ihl=5, frag=0, ulen=None, cut=None):
    """Raw bytes of a DHCP reply frame to the box: the BOOTP fields, the
    cookie and `options` (bytes, as they stand), with the IP header length,
    fragment field, UDP length or frame length spoiled on request."""
    body = raw(BOOTP(op=2, xid=xid, yiaddr=yiaddr, chaddr=bytes.fromhex(chaddr.replace(":", "")) + b"\0" * 10,
                     options=b"\x63\x82\x53\x63")) + options
    udp = bytearray(raw(UDP(sport=67, dport=68, chksum=0) / Raw(body)))
    udp[6:8] = b"\0\0"
    if ulen is not None:
        udp[4:6] = ulen.to_bytes(2, "big")
    h = bytearray(raw(IP(src=HOST, dst="255.255.255.255", proto=17, frag=frag, len=20 + len(udp)))[:20])
    h[0] = 0x40 | ihl
    h[2:4] = (4 * ihl + len(udp)).to_bytes(2, "big")
    h += b"\x01" * 4 * (ihl - 5)  # no-operation options
    h[10:12] = b"\0\0"
    c = sum(int.from_bytes(h[i:i + 2], "big") for i in range(0, len(h), 2))
    while c >> 16:
        c = (c & 0xFFFF) + (c >> 16)
    h[10:12] = (~c & 0xFFFF).to_bytes(2, "big")
    wire = bytes(h) + bytes(udp)
    frame = raw(Ether(dst="ff:ff:ff:ff:ff:ff", src=host_mac(), type=0x0800)) + wire
    return Raw(frame[:cut] if cut else frame)


def hostile_dhcp(discover):
    """Answers the box's first DHCP discover before dnsmasq does."""
    xid = discover[BOOTP].xid
    chaddr = discover[Ether].src
    opt = lambda code, value: bytes([code, len(value)]) + value  # noqa: E731
    offer = opt(53, b"\x02") + opt(54, bytes(map(int, HOST.split("."))))
    nis = opt(40, b"offer.nis")
    frames = [
        dhcp_reply(xid, chaddr, offer + b"\xff", cut=60),  # shorter than its IP length
        dhcp_reply(xid, chaddr, offer + b"\xff", ulen=1000),  # UDP length past the datagram
        dhcp_reply(xid, chaddr, offer + b"\xff", ulen=100),  # too short for the fixed fields
        dhcp_reply(xid, chaddr, offer + b"\xff", ihl=6),  # IP options
        dhcp_reply(xid, chaddr, offer + b"\xff", frag=1),  # a fragment
        dhcp_reply(xid ^ 1, chaddr, offer + b"\xff"),  # another transaction
        dhcp_reply(xid, "02:00:00:00:00:01", opt(53, b"\x05") + b"\xff"),  # an ACK for someone else
        # A type option without a value and a server id running past the end.
        dhcp_reply(xid, chaddr, b"\x35\x00" + b"\x36\xff\xc0\x00"),
        # The offer the box takes: its NIS domain is well formed; the mask,
        # router, MTU and name-server options are shorter than their values
        # and the host name runs past the datagram's end.
        dhcp_reply(xid, chaddr, offer + nis + b"\x01\x02\xff\xff" + b"\x03\x00" + b"\x1a\x01\x05"
                   + b"\x06\x03\x01\x02\x03" + b"\x0c\xc8abc"),
    ]
    sendp(frames, iface=TAP)
    print(f"host: sent {len(frames)} hostile DHCP replies for xid {xid:#x}", flush=True)


def start_dhcp_server():
    """dnsmasq for "ip=dhcp", its offers held back two seconds so that the
    hostile ones, sent as soon as the discover is seen, come first."""
    sent = threading.Event()

    def on_discover(p):
        if not sent.is_set() and BOOTP in p and p[BOOTP].op == 1:
            sent.set()
            hostile_dhcp(p)

    ready = threading.Event()
    sniffer = AsyncSniffer(iface=TAP, filter="udp dst port 67", store=False, prn=on_discover,
                           started_callback=ready.set)
    sniffer.start()
    ready.wait(10)
    libc = ctypes.CDLL(None)
    # dnsmasq goes with this checker, whichever way it ends.
    return subprocess.Popen(
        [os.path.join(os.path.dirname(os.path.abspath(__file__)), "dhcp-server.sh"), "--dhcp-reply-delay=2",
         f"--dhcp-option=option:router,{HOST}", "--dhcp-option=option:dns-server,192.0.2.53,192.0.2.54",
         "--dhcp-option=option:domain-name,box.test", "--dhcp-option=option:root-path,192.0.2.9:/srv/box"],
        preexec_fn=lambda: libc.prctl(1, signal.SIGTERM), stdout=subprocess.DEVNULL)


def check_box_fragments():
    """The box's echo requests larger than the MTU (4,008 bytes from
    busybox ping, 3,000 from an echo socket, 3,008 from a corked raw
    socket) came in fragments: offsets following each other, every
    fragment but the last a multiple of 8 bytes and at most 1,500, the
    first one an echo request."""
    datagrams = {}
    for p in box_frags:
        datagrams.setdefault(p[IP].id, []).append(p)
    totals = set()
    for frags in datagrams.values():
        frags.sort(key=lambda p: p[IP].frag)
        off, ok = 0, True
        for i, p in enumerate(frags):
            n = p[IP].len - p[IP].ihl * 4
            last = i == len(frags) - 1
            ok &= p[IP].frag * 8 == off and p[IP].len <= 1500 and (last or n % 8 == 0) and bool(p[IP].flags.MF) != last
            off += n
        ok &= len(frags) >= 3 and raw(frags[0][IP].payload)[0] == 8
        if ok:
            totals.add(off)
    check({4008, 3000, 3008} <= totals, "the box's large echoes in fragments",
          f"whole datagrams of {sorted(totals)} from {len(box_frags)} fragments")


def main():
    # The box has its address from early in its boot, before its script
    # sets the reassembly time-out: the checks start when the box has sent
    # its three pings (after it did), and the box must answer.
    check(box_pinged.wait(240), "the box pings the host")
    check_box_fragments()
    up = False
    for _ in range(120):
        if ping("-c", "1", "-W", "1")[0] == 0:
            up = True
            break
    if not check(up, "box answers ping"):
        return
    rc, out = ping("-c", "3", "-i", "0.2", "-W", "2")
    check(rc == 0 and " 0% packet loss" in out, "ping 56 bytes", out)
    rc, out = ping("-c", "2", "-s", "4000", "-W", "3")
    check(rc == 0 and "4008 bytes from" in out, "ping 4000 bytes (fragments both ways)", out)
    rc, out = ping("-c", "2", "-s", "65000", "-W", "5")
    check(rc == 0 and "65008 bytes from" in out, "ping 65000 bytes", out)
    rc, out = ping("-c", "2", "-M", "do", "-s", "1472", "-W", "2")
    check(rc == 0, "ping -M do 1472 bytes", out)
    rc, out = ping("-c", "1", "-R", "-W", "2")
    check(rc == 0 and "RR:" in out and BOX in out.split("RR:")[1], "ping -R records the box", out)
    rc, out = ping("-c", "1", "-T", "tsonly", "-W", "2")
    check(rc == 0 and "TS:" in out, "ping -T tsonly", out)

    # Answers the box owes (its own pings, sent while this runs, are not answers).
    def answer(a):
        return ICMP in a and a[ICMP].type != 8

    ans = ask(IP(dst=BOX, proto=250) / Raw(b"x" * 20), test=answer)
    check(ans is not None and ans[ICMP].type == 3 and ans[ICMP].code == 2, "protocol 250: protocol unreachable",
          repr(ans))
    bad_rr = IP(dst=BOX, options=[IPOption(b"\x07\x03\x03\x00")]) / ICMP(type=8, id=7, seq=1)
    ans = ask(bad_rr, test=answer)
    check(ans is not None and ans[ICMP].type == 12 and raw(ans[ICMP])[4] == 22,
          "record route with pointer 3: parameter problem at 22", repr(ans))
    ts = IP(dst=BOX) / ICMP(type=13, id=9, seq=1) / Raw(b"\x00" * 12)
    ans = ask(ts, test=lambda a: ICMP in a and a[ICMP].type == 14)
    check(ans is not None and ans[ICMP].id == 9 and ans[IP].len == 40, "timestamp reply", repr(ans))

    # Overlapping fragments of one echo request: old data wins at the
    # front, new at the end; the bytes agree, so the reply carries them.
    payload = bytes(range(256)) * 4
    whole = raw(ICMP(type=8, id=11, seq=1) / Raw(payload))
    frags = [(0, whole[:512]), (256, whole[256:800]), (792, whole[792:])]
    pkts = []
    for off, data in frags:
        mf = 1 if off + len(data) < len(whole) else 0
        pkts.append(IP(dst=BOX, id=0x4242, proto=1, flags=mf, frag=off // 8) / Raw(data))
    ans = ask(pkts, test=lambda a: ICMP in a and a[ICMP].type == 0 and a[ICMP].id == 11)
    got = raw(ans[ICMP]) if ans is not None else b""
    check(ans is not None and ans[ICMP].type == 0 and got[8:] == payload, "overlapping fragments reassembled",
          repr(ans))

    # A lone first fragment: the box gives up after its ipfrag_time (set
    # to 2 s by the test) and says so.
    lone = IP(dst=BOX, id=0x4343, proto=1, flags=1) / Raw(raw(ICMP(type=8, id=12, seq=1)) + b"z" * 64)
    ans = ask(lone, timeout=12, test=lambda a: ICMP in a and a[ICMP].type == 11, tries=1)
    check(ans is not None and ans[ICMP].code == 1, "reassembly time exceeded", repr(ans))

    # Malformed frames: none may be answered or hurt the box.
    good = IP(dst=BOX, src=HOST) / ICMP(type=8, id=13, seq=1) / Raw(b"m" * 32)
    g = bytearray(raw(good))
    table = []
    for ihl in (0, 1, 4):  # header length below 5 words
        b = bytearray(g)
        b[0] = 0x40 | ihl
        table.append(Raw(bytes(b)))
    b = bytearray(g)
    b[0] = 0x65  # version 6
    table.append(Raw(bytes(b)))
    b = bytearray(g)
    b[10] ^= 0xFF  # header checksum
    table.append(Raw(bytes(b)))
    b = bytearray(g)
    b[2:4] = (len(g) + 100).to_bytes(2, "big")  # total length past the frame
    b[10:12] = b"\0\0"
    t = IP(bytes(b))
    del t.chksum
    table.append(Raw(raw(t)))
    t = IP(raw(good))
    t.len = 12  # total length below the header
    del t.chksum
    table.append(Raw(raw(t)))
    table.append(Raw(bytes(g[:15])))  # shorter than a header
    b = bytearray(g)
    b[0] = 0x4F  # header of 60 bytes in a 60-byte datagram: options run into the payload
    table.append(Raw(bytes(b)))
    echo = raw(ICMP(type=8, id=14, seq=1))
    for n in range(1, 41):  # options of every length: random bytes, and each type with every length byte
        rnd = random.Random(n)
        table.append(Raw(ip_with_options(bytes(rnd.randrange(256) for _ in range(n)), echo)))
        for t in (7, 68, 131, 137, 134, 148, 130):
            table.append(Raw(ip_with_options(bytes([t, n, rnd.randrange(256)]) + bytes(37), echo)))
    t = IP(dst=BOX) / ICMP(type=8, id=15, seq=1, chksum=0x1234) / Raw(b"c" * 8)
    table.append(t)  # ICMP checksum
    table.append(IP(dst=BOX) / ICMP(type=40) / Raw(b"q"))  # unknown ICMP type
    table.append(IP(dst=BOX) / ICMP(type=3, code=3) / Raw(b"\x45"))  # an error quoting 1 byte
    table.append(IP(dst=BOX) / Raw(b"\x0d"))  # ICMP shorter than its header
    table.append(IP(dst=BOX, src="0.0.0.0") / ICMP())  # martian source
    table.append(IP(dst="127.0.0.1") / ICMP())  # loopback destination from outside
    table.append(IP(dst="192.0.2.255") / ICMP())  # broadcast echo: ignored
    # Fragments: past 65535 bytes, empty, overlapping away every byte.
    table.append(IP(dst=BOX, id=0x5000, proto=1, flags=1, frag=0) / Raw(b"a" * 64))
    table.append(IP(dst=BOX, id=0x5000, proto=1, flags=0, frag=8189) / Raw(b"b" * 64))
    table.append(IP(dst=BOX, id=0x5001, proto=1, flags=1, frag=10) / Raw(b""))
    table.append(IP(dst=BOX, id=0x5002, proto=1, flags=1, frag=0) / Raw(b"c" * 64))
    table.append(IP(dst=BOX, id=0x5002, proto=1, flags=1, frag=0) / Raw(b"d" * 64))
    table.append(IP(dst=BOX, id=0x5002, proto=1, flags=0, frag=2) / Raw(b"e" * 13))
    table.append(IP(dst=BOX, id=0x5002, proto=1, flags=0, frag=3) / Raw(b"f" * 13))  # a second, different end
    frames = [Ether(dst=box_mac(), src=host_mac(), type=0x0800) / p for p in table]
    arp_base = Ether(dst="ff:ff:ff:ff:ff:ff", src=host_mac(), type=0x0806)
    for body in (b"\x00\x01\x08\x00\x06\x04\x00\x01",  # header only
                 raw(ARP(op=1, psrc=HOST, pdst=BOX))[:20],  # cut short
                 raw(ARP(op=3, psrc=HOST, pdst=BOX)),  # unknown operation
                 raw(ARP(op=1, hwlen=4, psrc=HOST, pdst=BOX)),  # wrong address length
                 raw(ARP(op=1, psrc=HOST, pdst="224.0.0.1")),  # multicast target
                 raw(ARP(op=1, psrc=HOST, pdst="127.0.0.1"))):  # loopback target
        frames.append(arp_base / Raw(body))
    rng = random.Random(4242)
    for _ in range(300):  # seeded fuzz: random bytes behind a plausible start
        n = rng.randrange(1, 200)
        b = bytearray(rng.randrange(256) for _ in range(n))
        b[0] = 0x40 | (b[0] & 0x0F) if rng.random() < 0.8 else b[0]
        if n >= 20 and rng.random() < 0.7:
            b[16:20] = bytes(map(int, BOX.split(".")))
            b[12:16] = bytes(map(int, HOST.split(".")))
        frames.append(Ether(dst=box_mac(), src=host_mac(), type=0x0800) / Raw(bytes(b)))
    # Paced: a burst of hundreds of frames would overflow the box's receive
    # ring, and the frames lost there would test nothing.
    sendp(frames, iface=TAP, inter=0.003)
    time.sleep(3)  # the table's incomplete datagrams time out (2 s)
    rc, out = ping("-c", "2", "-W", "3")
    check(rc == 0, "box still answers after the malformed table and the fuzz", out)
    rc, out = ping("-c", "1", "-s", "20000", "-W", "5")
    check(rc == 0, "box still reassembles afterwards", out)


# The box's own ping sends three requests; the host's checks wait for the
# third, so that its traffic does not race the box's count of replies.
box_pinged = threading.Event()
box_pings = []


def on_box_ping(_):
    box_pings.append(1)
    if len(box_pings) >= 3:
        box_pinged.set()


# Unfragmented requests only: the box's large echoes come first.
ping_sniffer = AsyncSniffer(iface=TAP, store=False, prn=on_box_ping,
                            filter=f"icmp and src host {BOX} and ip[6:2] & 0x3fff == 0 and icmp[icmptype] == 8")
ping_sniffer.start()
box_frags = []
frag_sniffer = AsyncSniffer(iface=TAP, store=False, prn=box_frags.append,
                            filter=f"ip proto 1 and src host {BOX} and ip[6:2] & 0x3fff != 0")
frag_sniffer.start()
dnsmasq = start_dhcp_server()
try:
    main()
finally:
    dnsmasq.terminate()
    # Done: three timestamp requests, whatever happened.
    try:
        for i in range(3):
            send_frames([IP(dst=BOX) / ICMP(type=13, id=99, seq=i) / Raw(b"\0" * 12)])
    except Exception as e:  # the box may be gone
        print(f"host: cannot signal the box: {e}")
print(f"host: {failed} failed", flush=True)
sys.exit(1 if failed else 0)
