#!/usr/bin/python3
"""The host's side of the box's tcpdump test. The box connects to TCP port
7100 once per request:
  "burst\\n"              the host sends the box a burst of IPv4 frames from
                          its own address: four UDP datagrams to port 9 with
                          other UDP and TCP frames between them, then
                          answers "sent";
  "check KIND SIZE\\n" + SIZE bytes of a capture file the box's tcpdump
                          wrote of that burst with 'udp port 9': KIND
                          "ether" (an Ethernet capture) or "any" (the cooked
                          capture of -i any). The host reads the file and
                          answers "pcap KIND: ok N frames" when it holds
                          exactly the four UDP frames, byte for byte, else
                          "pcap KIND: FAILED ..." with the first difference;
  "other\n"              three frames of type 0x88B7 to a station that is
                          not the box (only a promiscuous box sees them),
                          then "sent".
Runs for as long as the test runs (at most three minutes)."""
import os
import socket
import struct
import time

from scapy.all import IP, TCP, UDP, Ether, Raw, conf

tap = os.environ.get("NETBED_TAP", "tap0")
host = os.environ.get("NETBED_HOST", "192.0.2.1")
box = os.environ.get("NETBED_BOX", "192.0.2.2")
host_mac = "02:00:00:00:00:01"
other_mac = "02:00:00:00:00:98"
MATCHING = 4


def box_mac():
    """The box's address as the host's neighbour table learnt it from the
    connection the box just made."""
    with open("/proc/net/arp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[0] == box:
                return fields[3]
    return None


def burst(dst_mac):
    """The frames sent and the ones 'udp port 9' must keep (of the same
    length as their payloads differ, so that a mixed-up order shows)."""
    frames, kept = [], []
    for i in range(MATCHING):
        base = Ether(dst=dst_mac, src=host_mac) / IP(src=host, dst=box, id=100 + i)
        # Another UDP port and TCP's port 9 go before each kept frame.
        frames.append(base / UDP(sport=40000 + i, dport=10) / Raw(b"other-%02d" % i + b"o" * 56))
        frames.append(base / TCP(sport=40000 + i, dport=9, flags="S", seq=i))
        keep = base / UDP(sport=40000 + i, dport=9) / Raw(b"kept-%02d-" % i + bytes(range(i, i + 56)))
        frames.append(keep)
        kept.append(bytes(keep))
    return frames, kept


def read_pcap(data):
    """The link type and the records (length on the wire, bytes) of a
    capture file in the classic format, either byte order and either time
    stamp unit."""
    if len(data) < 24:
        raise ValueError("file shorter than its header (%d bytes)" % len(data))
    magic = data[:4]
    orders = {b"\xd4\xc3\xb2\xa1": "<", b"\x4d\x3c\xb2\xa1": "<", b"\xa1\xb2\xc3\xd4": ">", b"\xa1\xb2\x3c\x4d": ">"}
    if magic not in orders:
        raise ValueError("bad magic %s" % magic.hex())
    o = orders[magic]
    major, minor, _, _, snaplen, linktype = struct.unpack(o + "HHiIII", data[4:24])
    if (major, minor) != (2, 4):
        raise ValueError("version %d.%d" % (major, minor))
    records, at = [], 24
    while at < len(data):
        if at + 16 > len(data):
            raise ValueError("record header cut at %d" % at)
        _, _, caplen, wirelen = struct.unpack(o + "IIII", data[at:at + 16])
        at += 16
        if caplen > snaplen or at + caplen > len(data):
            raise ValueError("record of %d bytes past the file's end" % caplen)
        records.append((wirelen, data[at:at + caplen]))
        at += caplen
    return linktype, records


def cooked(frame):
    """What tcpdump's cooked capture of -i any (version 2) holds of a frame
    received on the box's eth0 (index 2): protocol, a reserved word, the
    interface index, hardware type, packet type (to this host), address
    length, the source address padded to 8 bytes, then the frame after its
    link header."""
    return struct.pack(">HHIHBB", 0x0800, 0, 2, 1, 0, 6) + frame[6:12] + b"\0\0" + frame[14:]


def check(kind, data, kept):
    try:
        linktype, records = read_pcap(data)
    except ValueError as e:
        return "FAILED unreadable: %s" % e
    want_type, want = {"ether": (1, kept), "any": (276, [cooked(f) for f in kept])}[kind]
    if linktype != want_type:
        return "FAILED link type %d, want %d" % (linktype, want_type)
    if len(records) != len(want):
        return "FAILED %d frames, want %d" % (len(records), len(want))
    for i, ((wirelen, got), exp) in enumerate(zip(records, want)):
        if wirelen != len(exp) or got != exp:
            return "FAILED frame %d: %d/%d bytes %s, want %d %s" % (i, len(got), wirelen, got.hex(), len(exp),
                                                                  exp.hex())
    return "ok %d frames" % len(records)


def read_line(conn):
    line = b""
    while not line.endswith(b"\n") and len(line) < 100:
        c = conn.recv(1)
        if not c:
            break
        line += c
    return line.decode(errors="replace").split()


def serve():
    out = conf.L2socket(iface=tap)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, 7100))
    listener.listen(4)
    listener.settimeout(5)
    kept = None
    end = time.monotonic() + 180
    while time.monotonic() < end:
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        conn.settimeout(20)
        with conn:
            words = read_line(conn)
            if words == ["burst"]:
                frames, kept = burst(box_mac() or "ff:ff:ff:ff:ff:ff")
                for f in frames:
                    out.send(f)
                    time.sleep(0.01)
                conn.sendall(b"sent\n")
            elif words == ["other"]:
                for i in range(3):
                    out.send(Ether(dst=other_mac, src=host_mac, type=0x88B7) / Raw(b"for another station %d" % i +
                                                                                  b"." * 30))
                    time.sleep(0.01)
                conn.sendall(b"sent\n")
            elif len(words) == 3 and words[0] == "check" and words[1] in ("ether", "any"):
                size, data = int(words[2]), b""
                while len(data) < size:
                    chunk = conn.recv(size - len(data))
                    if not chunk:
                        break
                    data += chunk
                verdict = check(words[1], data, kept) if kept else "FAILED no burst sent"
                conn.sendall(("pcap %s: %s\n" % (words[1], verdict)).encode())


serve()
