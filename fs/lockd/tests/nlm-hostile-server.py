#!/usr/bin/env python3
"""A hostile NLM server for the box's lock client, written from the
protocol's public definition (XNFS versions 1 and 3, RFC 1813 version 4),
over UDP, registered with the bed's port mapper. Every TEST is refused
with a holder whose range depends on the file (found by the inode number
at the start of the NFS handle the scripted NFS peer hands out): for
"v1-neg" a negative 32-bit start, "v1-wrap" a 32-bit end below its start,
"v4-big" a start of 2^63, "v4-wrap" a 64-bit end that wraps below its
start, "good" bytes 5-14. Everything else is granted.

Requests on the files "flood" and "flood-new" go to a lock-state server of their own
(flood(), below) with a control port on TCP 3054, a line a command:
  report              "owners N locks M reclaimed R graced G dropped D late L
                      asked A unlocks U cancels C" (L: reclaims that came
                      after the grace period; A, U, C: LOCK, UNLOCK and
                      CANCEL calls)
  reboot SECS [drop]  forget every lock, take a new status number, send
                      SM_NOTIFY to the box's status monitor and for SECS
                      seconds grant only reclaims (new locks get
                      DENIED_GRACE_PERIOD); with "drop" the first reclaim
                      (and its every retransmission) is never answered;
                      with "again" the server reboots once more at the
                      tenth reclaim; with "port" its lock manager comes
                      back on another UDP port (the old one closed, the
                      port mapper told); with "refuse" the first reclaim
                      is answered DENIED_NOLOCKS
  block               the next new lock is answered BLOCKED, with no
                      GRANTED callback ever
  deny                the next new lock is answered DENIED
  graceunlock         the next UNLOCK is answered DENIED_GRACE_PERIOD (and
                      nothing released); the ones after are served
  late                the next new lock reboots the server (as "reboot 300
                      drop") and is answered GRANTED 2 s after, once the
                      box's reclaim of its other locks hangs (its
                      retransmissions meanwhile are not answered)
  end                 end the grace period now

  nlm-hostile-server.py EXPORT
"""
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "nfs", "tests"))
from xdrpeer import Unpacker, opaque, u32  # noqa: E402

NLM = 100021
RANGES = {"v1-neg": (0x80000000, 0), "v1-wrap": (100, 0xffffffff), "v4-big": (1 << 63, 0),
          "v4-wrap": (10, (1 << 64) - 5), "good": (5, 10)}


def register(port, proc=1):
    """PMAP_SET (PMAP_UNSET with proc 2) of versions 1, 3 and 4 over UDP;
    the port mapper may still be starting."""
    reg = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    reg.settimeout(1)
    for vers in (1, 3, 4):
        msg = u32(vers) + u32(0) + u32(2) + u32(100000) + u32(2) + u32(proc) + u32(0) * 4
        msg += u32(NLM) + u32(vers) + u32(17) + u32(port)
        for _ in range(60):
            try:
                reg.sendto(msg, ("127.0.0.1", 111))
                reg.recv(100)
                break
            except OSError:
                time.sleep(0.5)


class Flood:
    """Holders and their locks as the server keeps them, keyed by
    (caller, owner handle, svid): a set of (handle, start, length)."""

    def __init__(self, box):
        self.box = box
        self.mu = threading.Lock()
        self.held = {}
        self.state = 1
        self.grace_until = 0.0
        self.drop = self.again = self.refuse = self.block = self.grant_late = False
        self.move = None  # set by main(): the lock manager to another port
        self.reclaimed = self.graced = self.dropped = self.late = 0
        self.deny = False
        self.grace_unlock = False
        self.asked = self.unlocks = self.cancels = 0  # LOCK, UNLOCK and CANCEL calls

    def report(self):
        with self.mu:
            owners = sum(1 for v in self.held.values() if v)
            locks = sum(len(v) for v in self.held.values())
            return (f"owners {owners} locks {locks} reclaimed {self.reclaimed} graced {self.graced} dropped {self.dropped} "
                    f"late {self.late} asked {self.asked} unlocks {self.unlocks} cancels {self.cancels}")

    def reboot(self, secs, drop, again=False, port=False, refuse=False):
        with self.mu:
            self.forget(secs)
            self.drop = drop
            self.again = again
            self.refuse = refuse
            self.reclaimed = self.graced = self.dropped = self.late = 0
            state = self.state
        if port:
            self.move()
        notify(self.box, state)

    def forget(self, secs):
        """A restart: no lock kept, a new status number, a grace period."""
        self.held.clear()
        self.state += 2
        self.grace_until = time.monotonic() + secs

    def call(self, proc, r, vers):
        """The reply body after the cookie, or None to answer nothing."""
        if proc == 1:  # TEST: every range is free here
            return u32(0)
        if proc in (2, 3):
            r.u32(), r.u32()  # block, exclusive
        caller, fh, oh, svid = r.opaque(), r.opaque(), r.opaque(), r.u32()
        start, length = (r.u64(), r.u64()) if vers == 4 else (r.u32(), r.u32())
        key = (caller, oh, svid)
        with self.mu:
            mine = self.held.setdefault(key, set())
            if proc == 3:
                self.cancels += 1
            if proc == 2:
                reclaim = r.u32()
                self.asked += 1
                if self.deny and not reclaim:
                    self.deny = False
                    return u32(1)  # DENIED
                if self.block and not reclaim:
                    self.block = False
                    return u32(3)  # BLOCKED
                if self.grant_late is True and not reclaim:
                    self.grant_late = (key, fh, start)
                    threading.Thread(target=self.reboot, args=(300, True), daemon=True).start()

                    def grant(send):
                        time.sleep(2)
                        with self.mu:
                            self.held.setdefault(key, set()).add((fh, start, length))
                            self.grant_late = False
                        send()
                    return (grant, u32(0))
                if self.grant_late == (key, fh, start) and not reclaim:
                    return None
                if time.monotonic() < self.grace_until:
                    if not reclaim:
                        self.graced += 1
                        return u32(4)  # DENIED_GRACE_PERIOD
                    if self.refuse:
                        self.refuse = False
                        return u32(2)  # DENIED_NOLOCKS
                    if self.drop is True:
                        self.drop = (key, fh, start)
                    if self.drop == (key, fh, start):
                        self.dropped += 1  # and its every retransmission
                        return None
                    self.reclaimed += 1
                    if self.again and self.reclaimed == 10:
                        self.again = False
                        self.forget(self.grace_until - time.monotonic())
                        mine = self.held.setdefault(key, set())
                        threading.Thread(target=notify, args=(self.box, self.state), daemon=True).start()
                elif reclaim:
                    self.late += 1
                mine.add((fh, start, length))
            elif proc == 4:  # UNLOCK: what lies wholly inside the range goes
                self.unlocks += 1
                if self.grace_unlock:
                    self.grace_unlock = False
                    return u32(4)  # DENIED_GRACE_PERIOD
                end = start + length if length else 1 << 64
                for lk in [lk for lk in mine if lk[0] == fh and lk[1] >= start and
                           (lk[1] + lk[2] if lk[2] else 1 << 64) <= end]:
                    mine.discard(lk)
            if not mine:
                del self.held[key]
        return u32(0)

    def control(self, c):
        """One command a connection, answered with a line."""
        with c, c.makefile("rw") as f:
            w = f.readline().split()
            if w[:1] == ["report"]:
                f.write(self.report() + "\n")
            elif w[:1] == ["reboot"] and len(w) > 1:
                self.reboot(float(w[1]), "drop" in w[2:], "again" in w[2:], "port" in w[2:], "refuse" in w[2:])
                f.write("rebooted\n")
            elif w[:1] == ["block"]:
                self.block = True
                f.write("blocking\n")
            elif w[:1] == ["deny"]:
                self.deny = True
                f.write("denying\n")
            elif w[:1] == ["graceunlock"]:
                self.grace_unlock = True
                f.write("refusing the next unlock\n")
            elif w[:1] == ["late"]:
                self.grant_late = True
                f.write("late\n")
            elif w[:1] == ["end"]:
                self.grace_until = 0.0
                f.write("ended\n")


def notify(box, state):
    """SM_NOTIFY (status monitor version 1, procedure 6) to the box's
    status monitor, whose port its port mapper gives."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(2)
    call = u32(7) + u32(0) + u32(2) + u32(100000) + u32(2) + u32(3) + u32(0) * 4
    try:
        s.sendto(call + u32(100024) + u32(1) + u32(17) + u32(0), (box, 111))
        port = struct.unpack_from(">I", s.recv(100), 24)[0]
        msg = u32(8) + u32(0) + u32(2) + u32(100024) + u32(1) + u32(6) + u32(0) * 4
        s.sendto(msg + opaque(b"192.0.2.1") + u32(state), (box, port))
        s.recv(100)
    except (OSError, struct.error) as e:
        print(f"nlm-hostile: SM_NOTIFY to {box} failed: {e}", flush=True)


def serve_control(flood, port):
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("", port))
    ls.listen(4)
    while True:
        c, _ = ls.accept()
        threading.Thread(target=flood.control, args=(c,), daemon=True).start()


def ino_of(fh):
    """The inode number the scripted NFS peer puts at the handle's start."""
    return struct.unpack_from(">Q", fh)[0] if len(fh) >= 8 else 0


def peek_handle(m, pos, proc):
    """The file handle of a TEST, LOCK, CANCEL or UNLOCK whose arguments
    start (after the cookie) at POS."""
    r = Unpacker(m)
    r.pos = pos + {1: 4, 2: 8, 3: 8, 4: 0}[proc]
    r.opaque()  # caller
    return r.opaque()


def main():
    export = os.path.realpath(sys.argv[1])
    by_ino = {os.lstat(os.path.join(export, n)).st_ino: r for n, r in RANGES.items()}
    flood_inos = {os.lstat(os.path.join(export, n)).st_ino for n in ("flood", "flood-new")}
    flood = Flood("192.0.2.2")
    socks = []

    def listen():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("", 0))
        if socks:
            old, gone = socks[-1]
            register(old.getsockname()[1], 2)
            gone.set()  # its thread closes it: the old port answers no more
            while old.fileno() != -1:
                time.sleep(0.05)
        register(s.getsockname()[1])
        socks.append((s, threading.Event()))
        print(f"nlm-hostile: serving on {s.getsockname()[1]}", flush=True)
        threading.Thread(target=serve, args=(*socks[-1], flood, by_ino, flood_inos), daemon=True).start()

    flood.move = listen
    threading.Thread(target=serve_control, args=(flood, 3054), daemon=True).start()
    listen()
    threading.Event().wait()


def serve(s, gone, flood, by_ino, flood_inos):
    """Answers on one socket until GONE is set (a restart elsewhere)."""
    s.settimeout(0.2)
    while True:
        if gone.is_set():
            s.close()
            return
        try:
            m, addr = s.recvfrom(9000)
        except socket.timeout:
            continue
        r = Unpacker(m)
        xid, _, _, prog, vers, proc = (r.u32() for _ in range(6))
        r.u32(), r.opaque(), r.u32(), r.opaque()  # credential, verifier
        reply = u32(xid) + u32(1) + u32(0) + u32(0) + u32(0) + u32(0)
        if proc == 0:
            s.sendto(reply, addr)
            continue
        cookie = r.opaque()
        if proc in (1, 2, 3, 4) and ino_of(peek_handle(m, r.pos, proc)) in flood_inos:
            body = flood.call(proc, r, vers)
            if isinstance(body, tuple):
                out = reply + opaque(cookie) + body[1]
                threading.Thread(target=body[0], args=(lambda: s.sendto(out, addr),), daemon=True).start()
            elif body is not None:
                s.sendto(reply + opaque(cookie) + body, addr)
            continue
        if proc != 1:  # LOCK, CANCEL, UNLOCK: granted
            s.sendto(reply + opaque(cookie) + u32(0), addr)
            continue
        r.u32()  # exclusive
        r.opaque()  # caller
        fh = r.opaque()
        start, length = by_ino.get(ino_of(fh), (0, 0))
        rng = struct.pack(">QQ", start, length) if vers == 4 else u32(start) + u32(length)
        s.sendto(reply + opaque(cookie) + u32(1) + u32(1) + u32(99) + opaque(b"evil") + rng, addr)


if __name__ == "__main__":
    main()
