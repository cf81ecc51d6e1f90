#!/usr/bin/env python3
"""An NFS version 4.0 and 4.1 server taking RPCSEC_GSS for the box's
client, written from the protocol standards (RFC 2203, RFC 5661, RFC 7530)
on the host's MIT Kerberos (python3-gssapi).

The realm is tests/net/gss-peer.py's (its KDC, the user "tester"), with
the box's machine principal host/box.test, the server's nfs/server.test,
the box's callback service nfs/box.test and a stranger nfs/other.test.
It serves:

- TCP 2049: NFS on 192.0.2.1 ("granting") and 192.0.2.4 ("refusing").
  Every RPCSEC_GSS call's header MIC, sequence number and integrity
  checksum or privacy token is checked by MIT's acceptor, and each
  operation is noted with the principal its call came under: "machine"
  (host/box.test) or "user" (tester). An EXCHANGE_ID asking for
  machine-credential state protection is granted at 192.0.2.1 with all
  that the client allowed; at 192.0.2.4 it is answered with an enforce
  list holding SECINFO, which the client must refuse (and then ask for
  none). The first DESTROY_CLIENTID at each address is answered
  NFS4ERR_CLIENTID_BUSY; the report says how each was answered. The
  lease is 20 seconds, so that a 4.0 client renews within a test. The tree: "data" (read and written), "tested" (its first READ
  is refused as a bad stateid; TEST_STATEID then says the open's stateid
  expired), and "strict", which answers NFS4ERR_WRONGSEC to anything but
  krb5p (its SECINFO and SECINFO_NO_NAME say so).
- TCP 40021: the context dealer behind the box's context helper (an
  upcall line in, the downcall out): machine credentials (the upcall has
  "service=") get host/box.test's ticket, users tester's; the acceptor is
  nfs@server.test. A context lasts 600 s, or 60 s when the helper's first
  word is "short".
- TCP 40022: "accept BOXTIME HANDLE TOKEN", the box's init-cache request
  for its callback service: MIT's acceptor takes the token (as
  nfs/box.test) and the answer is the context line, with the initiator's
  principal, and the init answer.
- TCP 7003: "report" says, per address, the state protection each
  EXCHANGE_ID asked for and under which principals each operation came;
  "callbacks" calls the box's 4.0 callback service under RPCSEC_GSS as
  nfs/server.test and as nfs/other.test and says what came back,
  "callbacks41" down the newest 4.1 session's back channel as
  nfs/server.test;
  "refuse-machine" has the dealer refuse machine credentials from then
  on; "exchange-flags HEX" has 192.0.2.1 answer EXCHANGE_ID with those
  flags from then on (0x10000, not a pNFS server, is the sound answer);
  "busy-destroy N" has 192.0.2.1 answer the next N DESTROY_CLIENTIDs
  NFS4ERR_CLIENTID_BUSY; "write-only" has 192.0.2.1 allow WRITE alone under the machine
  credential from then on (and forgets what it noted there); "pnfs" says
  where the data of "pnfs/striped" went and under which flavour.
- TCP 2050: the data server of "pnfs" (krb5p alone, like "strict"), whose
  file "striped" the file layout puts whole on this port of 192.0.2.4.

    nfs4-gss-peer.py
"""
import importlib.util
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import gssapi
import gssapi.raw as graw

from xdrpeer import Unpacker, opaque, serve_records, u32, u64

HERE = os.path.dirname(os.path.abspath(__file__))
_found = importlib.util.spec_from_file_location("gss_peer", os.path.join(HERE, "../../../tests/net/gss-peer.py"))
gp = importlib.util.module_from_spec(_found)
_found.loader.exec_module(gp)

GRANTING, REFUSING = "192.0.2.1", "192.0.2.4"
DS = REFUSING + ":2050"  # the data server, as calls to it are noted
CB_PROG = 0x40000000
KRB5P = 390005
GSS_SERVICES = {1: 390003, 2: 390004, 3: KRB5P}
lock = threading.Lock()
conn = threading.local()
contexts = {}  # handle -> (acceptor context, who)
seen_seq = {}
ops_by = {}  # (address, operation name) -> set of principals
asked = {GRANTING: [], REFUSING: [], DS: []}  # state protection and flags of each EXCHANGE_ID
cb = {}  # the 4.0 client's callback address and ident
refuse_machine = []  # set: the machine gets no context any more
write_only = []  # set: the granting server allows WRITE alone under the machine credential
unstable = {}  # address -> WRITEs that came unstable
back_channels = {}  # address -> (connection, session id) of the newest session with a back channel
bc_replies = {}  # xid -> reply record that came back on a back channel
bc_cond = threading.Condition(lock)
exchange_flags = [0x10000]  # what the granting server's EXCHANGE_ID answers say
destroyed = {}  # address -> how each DESTROY_CLIENTID was answered
busy_left = {GRANTING: 1, REFUSING: 1, DS: 0}  # DESTROY_CLIENTIDs still to be answered busy
CLIENT_IDS = {GRANTING: 0x5000, REFUSING: 0x5001, DS: 0x5002}
LEASE = 20
d = tempfile.mkdtemp(prefix="nfs4-gss-peer-")


def log(*a):
    print("nfs4-gss-peer:", *a, file=sys.stderr, flush=True)


def who_of(name):
    n = str(name)
    return "machine" if n.startswith("host/box.test@") else "user" if n.startswith("tester@") else n


def principal_text(name):
    """A service principal as a context daemon hands it to the kernel:
    service@host."""
    n = str(name).split("@")[0]
    return n.replace("/", "@", 1) if "/" in n else str(name)


def ccache(name):
    return {"ccache": f"FILE:{d}/{name}"}


def realm():
    kdc = gp.make_realm(d)
    kt = os.environ["KRB5_KTNAME"][5:]
    for p in ("host/box.test", "nfs/server.test", "nfs/box.test", "nfs/other.test"):
        subprocess.run(["kadmin.local", "-r", gp.REALM, "-q", f"addprinc -randkey {p}"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["kadmin.local", "-r", gp.REALM, "-q", f"ktadd -k {kt} {p}"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for cc, p in (("machine", "host/box.test"), ("cb-good", "nfs/server.test"), ("cb-wrong", "nfs/other.test")):
        subprocess.run(["kinit", "-k", "-t", kt, "-c", f"FILE:{d}/{cc}", p], check=True)
    return kdc


# ---- the tree ----

NOW = int(time.time())
objs = {}


def add(name, ftype, data=b"", fileid=0):
    fh = b"G4" + struct.pack(">I", fileid)
    objs[fh] = {"name": name, "type": ftype, "data": data, "fileid": fileid}
    return fh


ROOT = add("", 2, fileid=1)
DATA = add("data", 1, b"", fileid=2)
TESTED = add("tested", 1, b"read after the test\n", fileid=3)
STRICT = add("strict", 2, fileid=4)
INSIDE = add("inside", 1, b"under privacy\n", fileid=5)
PNFS = add("pnfs", 2, fileid=6)
STRIPED = add("striped", 1, b"striped under privacy\n", fileid=7)
DIRS = {ROOT: {"data": DATA, "tested": TESTED, "strict": STRICT, "pnfs": PNFS}, STRICT: {"inside": INSIDE},
        PNFS: {"striped": STRIPED}}
SECURED = {STRICT, INSIDE, PNFS, STRIPED}
PNFS_TREE = {PNFS, STRIPED}  # the file system of the file layout (type 1)
FLAVOUR_NAMES = {1: "sys", 390003: "krb5", 390004: "krb5i", KRB5P: "krb5p"}
data_by = {}  # (where, READ or WRITE) -> flavour/principal of the calls on "striped"
layout_seq = [0]  # of the layout stateid, one more at each LAYOUTGET
STRICT_FLAVOURS = u32(1) + u32(6) + opaque(gp.KRB5_OID) + u32(0) + u32(3)  # krb5p only
PLAIN_FLAVOURS = u32(2) + u32(6) + opaque(gp.KRB5_OID) + u32(0) + u32(2) + u32(1)  # krb5i, AUTH_UNIX
refused_read = set()  # addresses where the first READ of "tested" was refused
expired = set()  # stateids TEST_STATEID calls expired
stateids = [0]

SUPPORTED = [0, 1, 2, 3, 4, 5, 6, 8, 10, 19, 20, 27, 29, 30, 31, 33, 35, 36, 37, 45, 47, 52, 53, 55]


def bitmap(bits):
    words = [0, 0, 0]
    for b in bits:
        words[b // 32] |= 1 << (b % 32)
    while words and not words[-1]:
        words.pop()
    return u32(len(words)) + b"".join(u32(w) for w in words)


def attr_value(bit, o, fh):
    t = u64(NOW) + u32(0)
    size = len(o["data"]) if o["type"] == 1 else 4096
    return {
        0: lambda: bitmap(SUPPORTED + ([62] if fh in PNFS_TREE else [])), 1: lambda: u32(o["type"]), 2: lambda: u32(0),
        3: lambda: u64(NOW + o.get("change", 0)), 4: lambda: u64(size), 5: lambda: u32(1), 6: lambda: u32(1),
        8: lambda: u64(7) + u64(7), 10: lambda: u32(LEASE), 19: lambda: opaque(fh), 20: lambda: u64(o["fileid"]),
        27: lambda: u64(1 << 40), 29: lambda: u32(255), 30: lambda: u64(65536), 31: lambda: u64(65536),
        33: lambda: u32(0o777 if o["type"] == 2 else 0o666), 35: lambda: u32(1), 36: lambda: opaque(b"0"),
        37: lambda: opaque(b"0"), 45: lambda: u64(size), 47: lambda: t, 52: lambda: t, 53: lambda: t,
        55: lambda: u64(o["fileid"]), 62: lambda: u32(1) + u32(1),
    }[bit]()


def fattr(words, fh):
    bits = [w * 32 + b for w, word in enumerate(words[:3]) for b in range(32) if word >> b & 1 and
            ((w * 32 + b) in SUPPORTED or (w * 32 + b == 62 and fh in PNFS_TREE))]
    return bitmap(bits) + opaque(b"".join(attr_value(b, objs[fh], fh) for b in bits))


def new_stateid(kind, fh):
    with lock:
        stateids[0] += 1
        return u32(1) + kind + struct.pack(">I", stateids[0]) + fh


def skip_fattr(a):
    a.bitmap()
    return a.opaque()


# ---- COMPOUND ----

OP_NAMES = {3: "ACCESS", 4: "CLOSE", 5: "COMMIT", 9: "GETATTR", 10: "GETFH", 12: "LOCK", 13: "LOCKT",
            14: "LOCKU", 15: "LOOKUP", 18: "OPEN", 22: "PUTFH", 24: "PUTROOTFH", 25: "READ", 30: "RENEW",
            31: "RESTOREFH", 32: "SAVEFH", 33: "SECINFO", 34: "SETATTR", 35: "SETCLIENTID",
            36: "SETCLIENTID_CONFIRM", 38: "WRITE", 39: "RELEASE_LOCKOWNER", 42: "EXCHANGE_ID",
            43: "CREATE_SESSION", 44: "DESTROY_SESSION", 45: "FREE_STATEID", 47: "GETDEVICEINFO",
            49: "LAYOUTCOMMIT", 50: "LAYOUTGET", 51: "LAYOUTRETURN", 52: "SECINFO_NO_NAME",
            53: "SEQUENCE", 55: "TEST_STATEID", 57: "DESTROY_CLIENTID", 58: "RECLAIM_COMPLETE"}


def op_map(a):
    return [a.u32() for _ in range(a.u32())]


def exchange_id(a, here):
    a.fixed(8), a.opaque()
    flags, how = a.u32(), a.u32()
    enforce = allow = []
    if how == 1:
        enforce, allow = op_map(a), op_map(a)
    for _ in range(a.u32()):
        a.opaque(), a.opaque(), a.u64(), a.u32()
    with lock:
        asked[here].append("%d/%#x" % (how, flags))
    prot = u32(0)
    if how == 1 and here == GRANTING:
        if write_only:  # WRITE (operation 38) without COMMIT (5)
            allow = [0, 1 << 6]
        prot = u32(1) + u32(len(enforce)) + b"".join(u32(w) for w in enforce) + u32(len(allow)) + \
            b"".join(u32(w) for w in allow)
    elif how == 1:
        # Enforcing SECINFO (operation 33), which the client did not offer.
        bad = list(enforce) + [0] * (2 - len(enforce))
        bad[1] |= 1 << 1
        prot = u32(1) + u32(len(bad)) + b"".join(u32(w) for w in bad) + u32(len(allow)) + \
            b"".join(u32(w) for w in allow)
    flags = exchange_flags[0] if here == GRANTING else 0x10000
    return u64(CLIENT_IDS[here]) + u32(1) + u32(flags) + prot + u64(1) + opaque(here.encode()) + \
        opaque(b"gss-peer") + u32(0)


def destroy_clientid(clientid, here):
    with lock:
        seen = destroyed.setdefault(here, [])
        st = 10022 if clientid != CLIENT_IDS[here] else 10074 if busy_left[here] else 0
        busy_left[here] -= st == 10074
        seen.append({0: "ok", 10022: "stale", 10074: "busy"}[st])
    return st


def compound(a, flavour, who):
    a.opaque()
    a.u32()
    n = a.u32()
    cur = saved = None
    results = []
    status = 0
    here, port = conn.c.getsockname()[:2]
    if port != 2049:
        here = "%s:%d" % (here, port)
    for _ in range(n):
        op = a.u32()
        name = OP_NAMES.get(op, "op%d" % op)
        if op != 53:
            with lock:
                ops_by.setdefault((here, name), set()).add(who)
        if op in (25, 38) and cur == STRIPED:
            with lock:
                data_by.setdefault((here, name), set()).add("%s/%s" % (FLAVOUR_NAMES.get(flavour, flavour), who))
        res = b""
        st = 0
        if cur in SECURED and flavour != KRB5P and op not in (22, 24, 31, 32, 33, 52):
            results.append(u32(op) + u32(10016))
            status = 10016
            break
        if op == 22:
            fh = a.opaque()
            cur = fh if fh in objs else None
            st = 0 if cur else 10001
        elif op == 24:
            cur = ROOT
        elif op == 32:
            saved = cur
        elif op == 31:
            cur = saved
        elif op == 15:
            nm = a.opaque().decode("latin-1")
            if nm in DIRS.get(cur, {}):
                cur = DIRS[cur][nm]
            else:
                st = 2
        elif op == 10:
            res = opaque(cur)
        elif op == 9:
            res = fattr(a.bitmap(), cur)
        elif op == 3:
            want = a.u32()
            res = u32(want) + u32(want)
        elif op == 33:
            nm = a.opaque().decode("latin-1")
            res = STRICT_FLAVOURS if DIRS.get(cur, {}).get(nm) in SECURED else PLAIN_FLAVOURS
            cur = None
        elif op == 52:
            a.u32()
            res = STRICT_FLAVOURS if cur in SECURED else PLAIN_FLAVOURS
            cur = None
        elif op == 35:
            a.fixed(8), a.opaque(), a.u32(), a.opaque()
            raddr = a.opaque().decode("latin-1").split(".")
            ident = a.u32()
            with lock:
                cb.update(addr=(".".join(raddr[:4]), int(raddr[4]) * 256 + int(raddr[5])), ident=ident)
            res = u64(0x4000) + (b"CONFIRM4" if here == REFUSING else b"CONFIRM!")
        elif op == 36:  # the two addresses are two servers: each confirms only its own
            a.u64()
            if a.fixed(8) != (b"CONFIRM4" if here == REFUSING else b"CONFIRM!"):
                st = 10022
        elif op == 30:
            a.u64()
        elif op == 57:
            st = destroy_clientid(a.u64(), here)
        elif op == 39:
            a.u64(), a.opaque()
        elif op == 42:
            res = exchange_id(a, here)
        elif op == 43:
            a.u64()
            seq, flags = a.u32(), a.u32()
            chans = [[a.u32() for _ in range(6)] + [op_map(a)] for _ in range(2)]
            a.u32()
            for _ in range(a.u32()):
                kind = a.u32()
                if kind == 1:
                    a.u32(), a.opaque(), a.u32(), a.u32(), op_map(a)
                elif kind == 6:
                    a.u32(), a.opaque(), a.opaque()
            res = b"GSS-SESSION-" + here.encode()[-4:] + u32(seq) + u32(flags & 2)
            if flags & 2:
                with lock:
                    back_channels[here] = (conn.c, res[:16])
            for ch in chans:
                res += b"".join(u32(v) for v in ch[:5]) + u32(1) + u32(0)
        elif op == 53:
            sid, sq, slot = a.fixed(16), a.u32(), a.u32()
            a.u32(), a.u32()
            res = sid + u32(sq) + u32(slot) + u32(0) + u32(0) + u32(0)
        elif op == 58:
            a.u32()
        elif op == 44:
            a.fixed(16)
        elif op == 18:  # OPEN
            a.u32(), a.u32(), a.u32(), a.u64(), a.opaque()
            if a.u32():
                mode = a.u32()
                if mode in (0, 1):
                    skip_fattr(a)
                elif mode == 2:
                    a.fixed(8)
                else:
                    a.fixed(8), skip_fattr(a)
            claim = a.u32()
            if claim in (2, 5):
                a.fixed(16)
            elif claim == 1:
                a.u32()
            nm = a.opaque().decode("latin-1") if claim in (0, 2, 3) else ""
            target = cur if claim in (4, 5, 6) else DIRS.get(cur, {}).get(nm)
            if target in objs and objs[target]["type"] == 1:
                cur = target
                res = new_stateid(b"OP", cur) + u32(1) + u64(0) + u64(0) + u32(0x4) + bitmap([]) + u32(0)
            else:
                st = 2
        elif op == 34:  # SETATTR: sizes of writable files; the rest as if set
            a.fixed(16)
            words = a.bitmap()
            value = a.opaque()
            if words and words[0] & 1 << 4 and cur == DATA:
                size = struct.unpack(">Q", value[:8])[0]
                with lock:
                    objs[cur]["data"] = objs[cur]["data"][:size].ljust(size, b"\0")
                    objs[cur]["change"] = objs[cur].get("change", 0) + 1
            res = u32(len(words)) + b"".join(u32(w) for w in words)
        elif op == 4:
            a.u32()
            res = u32(2) + a.fixed(16)[4:]
        elif op == 12:
            a.u32(), a.u32(), a.u64(), a.u64()
            if a.u32():
                a.u32(), a.fixed(16), a.u32(), a.u64(), a.opaque()
            else:
                a.fixed(16), a.u32()
            res = new_stateid(b"LK", cur)
        elif op == 13:
            a.u32(), a.u64(), a.u64(), a.u64(), a.opaque()
        elif op == 14:
            a.u32(), a.u32()
            sid = a.fixed(16)
            a.u64(), a.u64()
            res = u32(struct.unpack(">I", sid[:4])[0] + 1) + sid[4:]
        elif op == 38:  # WRITE, left unstable: the client must COMMIT
            a.fixed(16)
            off, stable, data = a.u64(), a.u32(), a.opaque()
            with lock:
                unstable[here] = unstable.get(here, 0) + (stable == 0)
                o = objs[cur]
                o["data"] = o["data"][:off].ljust(off, b"\0") + data + o["data"][off + len(data):]
                o["change"] = o.get("change", 0) + 1
            res = u32(len(data)) + u32(stable and 2) + b"GSSVERF!"
        elif op == 5:
            a.u64(), a.u32()
            res = b"GSSVERF!"
        elif op == 25:  # READ: the first of "tested" is refused
            sid = a.fixed(16)
            off, count = a.u64(), a.u32()
            if cur == TESTED and here not in refused_read:
                with lock:
                    refused_read.add(here)
                    expired.add(sid[4:])
                st = 10025
            else:
                data = objs[cur]["data"][off:off + count]
                res = u32(1 if off + len(data) >= len(objs[cur]["data"]) else 0) + opaque(data)
        elif op == 50:  # LAYOUTGET: the whole file on one data server
            a.u32(), a.u32()
            iomode = a.u32()
            a.u64(), a.u64(), a.u64(), a.fixed(16), a.u32()
            if cur != STRIPED:
                st = 10059  # layout unavailable
            else:
                with lock:
                    layout_seq[0] += 1
                    seq = layout_seq[0]
                body = b"GSS-DEVICE-0001!" + u32(65536) + u32(0) + u64(0) + u32(1) + opaque(cur)
                res = u32(0) + u32(seq) + b"LAYOUT" + cur + u32(1) + u64(0) + u64((1 << 64) - 1) + u32(iomode) + \
                    u32(1) + opaque(body)
        elif op == 47:  # GETDEVICEINFO: one stripe, one data server
            a.fixed(16), a.u32(), a.u32(), a.bitmap()
            body = u32(1) + u32(0) + u32(1) + u32(1) + opaque(b"tcp") + opaque(REFUSING.encode() + b".8.2")
            res = u32(1) + opaque(body) + u32(0)
        elif op == 49:  # LAYOUTCOMMIT
            a.u64(), a.u64(), a.u32(), a.fixed(16)
            if a.u32():
                a.u64()
            if a.u32():
                a.u64(), a.u32()
            a.u32(), a.opaque()
            res = u32(1) + u64(len(objs[cur]["data"]))
        elif op == 51:  # LAYOUTRETURN
            a.u32(), a.u32(), a.u32()
            if a.u32() == 1:
                a.u64(), a.u64(), a.fixed(16), a.opaque()
            res = u32(0)
        elif op == 55:
            sids = [a.fixed(16) for _ in range(a.u32())]
            res = u32(len(sids)) + b"".join(u32(10011 if s[4:] in expired else 0) for s in sids)
        elif op == 45:
            a.fixed(16)
        else:
            log("operation", op, "not served")
            results.append(u32(op) + u32(10004))
            status = 10004
            break
        results.append(u32(op) + u32(st) + (res if st == 0 else b""))
        if st:
            status = st
            break
    return u32(status) + opaque(b"") + u32(len(results)) + b"".join(results)


# ---- RPC with RPCSEC_GSS ----

def accepted(xid, verf, body=b"", stat=0):
    return u32(xid) + u32(1) + u32(0) + verf + u32(stat) + body


def denied(xid, why):
    return u32(xid) + u32(1) + u32(1) + u32(1) + u32(why)


def mic_verf(ctx, seq):
    return u32(6) + opaque(ctx.get_signature(struct.pack(">I", seq)))


def dispatch(rec):
    a = Unpacker(rec)
    xid, mtype = a.u32(), a.u32()
    if mtype != 0:  # the box's answer to a call down the back channel
        with lock:
            bc_replies[xid] = rec
            bc_cond.notify_all()
        return None
    a.u32()
    prog, vers, proc = a.u32(), a.u32(), a.u32()
    flavour, cred = a.u32(), a.opaque()
    cred_end = a.pos
    vflavour, verf = a.u32(), a.opaque()
    if prog != 100003 or vers != 4:
        return accepted(xid, u32(0) + u32(0), stat=1)
    if flavour != 6:
        body = rec[a.pos:]
        if flavour == 0 and proc == 0:
            return accepted(xid, u32(0) + u32(0))  # the client's ping
        if flavour != 1:
            return denied(xid, 5)  # AUTH_TOOWEAK
        res = compound(Unpacker(body), 1, "sys") if proc == 1 else b""
        return accepted(xid, u32(0) + u32(0), res)
    c = Unpacker(cred)
    gvers, gproc, seq, service, handle = c.u32(), c.u32(), c.u32(), c.u32(), c.opaque()
    with lock:
        ctx, who = contexts.get(handle, (None, None))
    if gvers != 1 or ctx is None or vflavour != 6:
        return denied(xid, 13)
    try:
        ctx.verify_signature(rec[:cred_end], verf)
    except gssapi.exceptions.GSSError:
        log("header MIC refused")
        return denied(xid, 13)
    with lock:
        if seq in seen_seq.setdefault(handle, set()):
            return None
        seen_seq[handle].add(seq)
    if gproc == 3:
        with lock:
            contexts.pop(handle, None)
        return accepted(xid, mic_verf(ctx, seq))
    body = rec[a.pos:]
    try:
        if service == 2:
            b = Unpacker(body)
            data, mic = b.opaque(), b.opaque()
            ctx.verify_signature(data, mic)
        elif service == 3:
            data = ctx.unwrap(Unpacker(body).opaque()).message
        else:
            data = u32(seq) + body
        if struct.unpack_from(">I", data, 0)[0] != seq:
            raise ValueError("sequence number inside the body differs")
    except (gssapi.exceptions.GSSError, ValueError, struct.error) as e:
        log("arguments refused:", e)
        return accepted(xid, mic_verf(ctx, seq), stat=4)
    res = compound(Unpacker(data[4:]), GSS_SERVICES[service], who) if proc == 1 else b""
    plain = u32(seq) + res
    if service == 2:
        out = opaque(plain) + opaque(ctx.get_signature(plain))
    elif service == 3:
        out = opaque(ctx.wrap(plain, True).message)
    else:
        out = res
    return accepted(xid, mic_verf(ctx, seq), out)


# ---- the context dealer and the box's acceptor ----

def deal(line):
    words = line.split()
    boxnow = int(words[1])
    fields = dict(w.split("=", 1) for w in words[2:] if "=" in w)
    uid = int(fields["uid"])
    machine = "service" in fields
    if machine and refuse_machine:
        log("no context for the machine")
        return gp.downcall(uid, 0, 0, struct.pack("<i", -13))
    target = gssapi.Name("nfs@server.test", gssapi.NameType.hostbased_service)
    flags = gssapi.RequirementFlag.integrity | gssapi.RequirementFlag.confidentiality
    creds = gssapi.Credentials(usage="initiate", store=ccache("machine")) if machine else None
    ictx = gssapi.SecurityContext(name=target, usage="initiate", creds=creds, flags=flags)
    actx = gssapi.SecurityContext(usage="accept", creds=gssapi.Credentials(usage="accept"))
    actx.step(ictx.step())
    handle = os.urandom(8)
    with lock:
        contexts[handle] = (actx, who_of(actx.initiator_name))
    key, enctype_oid = graw.inquire_sec_context_by_oid(ictx, gp.SESSION_KEY_OID)
    lifetime = 60 if words[0] == "short" else 600
    exported = struct.pack("<IIIQIII", 1, 1, boxnow + lifetime, 0, enctype_oid[-1], 0, len(key)) + key
    acceptor = b"nfs@server.test"
    log("dealt a context for uid", uid, "as", who_of(actx.initiator_name), "for", lifetime, "s")
    return gp.downcall(uid, lifetime, gp.WINDOW, struct.pack("<I", len(handle)) + handle + struct.pack("<I", len(exported)) +
                       exported + struct.pack("<I", len(acceptor)) + acceptor)


def box_accept(boxnow, in_handle, token):
    actx = gssapi.SecurityContext(usage="accept", creds=gssapi.Credentials(usage="accept"))
    out = actx.step(token) or b""
    key, enctype_oid = graw.inquire_sec_context_by_oid(actx, gp.SESSION_KEY_OID)
    handle = os.urandom(8)
    exported = struct.pack("<IIIQIII", 1, 0, boxnow + 600, 0, enctype_oid[-1], 0, len(key)) + key
    principal = principal_text(actx.initiator_name)
    log("box's callback service accepts", actx.initiator_name, "as", principal)
    rsc = f"\\x{handle.hex()} {boxnow + 600} 0 0 0 krb5 \\x{exported.hex()} {principal}\n"
    rsi = f"\\x{in_handle.hex()} \\x{token.hex()} {boxnow + 600} 0 0 \\x{handle.hex()} \\x{out.hex()}\n"
    return rsc + rsi


def line_service(handler):
    """A service of one request line and its answer per connection."""
    def serve(c):
        try:
            c.sendall(handler(c.makefile("rb").readline().decode()))
        except Exception as e:
            log("service:", repr(e))
        finally:
            c.close()
    return serve


def accept_line(line):
    w = line.split()
    return box_accept(int(w[1]), gp.hexword(w[2]), gp.hexword(w[3])).encode()


# ---- calling the box back under RPCSEC_GSS ----

def own_connection(addr):
    """Calls to the box's callback listener on a connection of their own:
    each record sent and its reply (None when none came in time)."""
    s = socket.create_connection(addr, timeout=5)

    def exchange(rec):
        gp.send_record(s, rec)
        try:
            return gp.recv_record(s)
        except (socket.timeout, EOFError, ConnectionError):
            return None
    return exchange, s.close


def back_channel(c):
    """Calls down a session's back channel: the replies come back among
    the fore channel's calls."""
    def exchange(rec):
        xid = struct.unpack_from(">I", rec, 0)[0]
        c.sendall(u32(0x80000000 | len(rec)) + rec)
        deadline = time.time() + 5
        with lock:
            while xid not in bc_replies and time.time() < deadline:
                bc_cond.wait(0.2)
            return bc_replies.pop(xid, None)
    return exchange, lambda: None


def rpc_result(rec, what, check_verf=None):
    """The accepted results of reply REC (its verifier checked by
    CHECK_VERF), or why there are none."""
    if rec is None:
        return None, "no " + what
    r = Unpacker(rec)
    r.u32(), r.u32()
    if r.u32() != 0:
        rejected = r.u32()
        return None, "%s denied %d/%d" % (what, rejected, r.u32())  # AUTH_ERROR (1): the auth_stat
    r.u32()
    verf = r.opaque()
    if check_verf:
        check_verf(verf)
    if r.u32() != 0:
        return None, what + " not accepted"
    return r, None


def gss_callback(store, link, minor=0, ops=None):
    """CB_COMPOUND with a CB_GETATTR of a handle never delegated (after
    OPS), on a context of STORE's principal made over LINK (see
    own_connection): the box's answer, or why none came."""
    target = gssapi.Name("nfs@box.test", gssapi.NameType.hostbased_service)
    flags = gssapi.RequirementFlag.integrity | gssapi.RequirementFlag.confidentiality
    ictx = gssapi.SecurityContext(name=target, usage="initiate", flags=flags,
                                  creds=gssapi.Credentials(usage="initiate", store=ccache(store)))
    token = ictx.step()
    exchange, close = link
    try:
        xid = struct.unpack(">I", os.urandom(4))[0] & 0x3FFFFFFF
        init = u32(0) + u32(2) + u32(CB_PROG) + u32(1) + u32(0) + u32(6) + \
            opaque(u32(1) + u32(1) + u32(0) + u32(1) + opaque(b"")) + u32(0) + u32(0) + opaque(token)
        # A service that waited on its daemon may have dropped the first:
        # sent again as a client would after its time-out.
        reply = exchange(u32(xid) + init) or exchange(u32(xid + 2) + init)
        r, why = rpc_result(reply, "init reply")
        if r is None:
            return why
        handle, major = r.opaque(), r.u32()
        if major != 0:
            return "init major %d" % major
        seq = 1
        cred = u32(1) + u32(0) + u32(seq) + u32(2) + opaque(handle)
        hdr = u32(xid + 1) + u32(0) + u32(2) + u32(CB_PROG) + u32(1) + u32(1) + u32(6) + opaque(cred)
        getattr_op = u32(3) + opaque(b"nosuch") + u32(1) + u32(0x18)
        args = opaque(b"") + u32(minor) + u32(cb.get("ident", 0)) + u32(len(ops or []) + 1) + b"".join(ops or []) + \
            getattr_op
        body = u32(seq) + args
        r, why = rpc_result(exchange(hdr + u32(6) + opaque(ictx.get_signature(hdr)) + opaque(body) +
                                     opaque(ictx.get_signature(body))),
                            "reply", lambda verf: ictx.verify_signature(u32(seq), verf))
        if r is None:
            return why
        data = r.opaque()
        ictx.verify_signature(data, r.opaque())
        return "answered %d" % Unpacker(data[4:]).u32()
    finally:
        close()


def report():
    out = []
    with lock:
        for here in (GRANTING, REFUSING):
            out.append("%s: exchange_id asked %s" % (here, " ".join(str(h) for h in asked[here]) or "nothing"))
            out.append("%s: unstable writes %d" % (here, unstable.get(here, 0)))
            out.append("%s: destroy_clientid %s" % (here, " ".join(destroyed.get(here, [])) or "never"))
            for name in ("EXCHANGE_ID", "CREATE_SESSION", "SECINFO_NO_NAME", "SECINFO", "OPEN", "LOCK", "WRITE",
                         "COMMIT", "LOCKU", "CLOSE", "TEST_STATEID", "FREE_STATEID", "DESTROY_SESSION",
                         "DESTROY_CLIENTID", "SETCLIENTID", "SETCLIENTID_CONFIRM", "RENEW"):
                by = ops_by.get((here, name))
                if by:
                    out.append("%s: %s under %s" % (here, name, "+".join(sorted(by))))
    return out


def control(line):
    what = line.strip()
    if what == "write-only":
        with lock:
            write_only.append(True)
            for key in [k for k in ops_by if k[0] == GRANTING]:
                del ops_by[key]
            unstable[GRANTING] = 0
        out = ["write only"]
    elif what.startswith("exchange-flags "):
        exchange_flags[0] = int(what.split()[1], 16)
        out = ["exchange flags %#x" % exchange_flags[0]]
    elif what.startswith("busy-destroy "):
        with lock:
            busy_left[GRANTING] = int(what.split()[1])
        out = ["busy %d" % busy_left[GRANTING]]
    elif what == "pnfs":
        with lock:
            out = ["pnfs %s: %s under %s" % (label, name, "+".join(sorted(data_by.get((where, name), ()))) or "nothing")
                   for where, label in ((DS, "data server"), (REFUSING, "metadata server")) for name in ("READ", "WRITE")]
    elif what == "refuse-machine":
        refuse_machine.append(True)
        out = ["machine refused"]
    elif what == "callbacks":
        out = ["callback as %s: %s" % (p, gss_callback(cc, own_connection(cb["addr"]))) for p, cc in
               (("nfs/other.test", "cb-wrong"), ("nfs/server.test", "cb-good"))]
    elif what == "callbacks41":
        c, sid = back_channels[GRANTING]
        cb_sequence = u32(11) + sid + u32(1) + u32(0) + u32(0) + u32(0) + u32(0)
        out = ["back channel callback as nfs/server.test: %s" %
               gss_callback("cb-good", back_channel(c), minor=1, ops=[cb_sequence])]
    else:
        out = report()
    return ("\n".join(out) + "\n").encode()


def serve_nfs(c):
    conn.c = c
    serve_records(c, dispatch)


def main():
    kdc = realm()
    for _ in range(300):
        if subprocess.run(["ip", "addr", "add", REFUSING + "/24", "dev", os.environ.get("NETBED_TAP", "tap0")],
                          stderr=subprocess.DEVNULL).returncode == 0:
            break
        time.sleep(0.1)
    gp.serve(d, kdc, [(40021, line_service(deal)), (40022, line_service(accept_line)), (7003, line_service(control)),
                      (2049, serve_nfs), (2050, serve_nfs)])


if __name__ == "__main__":
    main()
