#!/usr/bin/python3
"""RPCSEC_GSS peer of the box's RPC client, written from RFC 2203 and
RFC 5531 on the host's MIT Kerberos (python3-gssapi).

It makes a Kerberos realm of its own in a temporary directory (KDC on
127.0.0.1, a user "tester" and the service rpctest/box.test in a keytab)
and serves two things on the test bed:

- TCP 40020: ONC RPC program 0x20000778 version 1 (0 NULL, 1 ECHO of an
  opaque, 2 HOSTILE: the reply to this call is damaged in the way the
  argument names), accepting RPCSEC_GSS (and AUTH_UNIX, unchecked, for
  the figures' baseline): every call's header MIC,
  sequence number, integrity checksum or privacy token is checked by MIT's
  acceptor, every reply protected by it.
- TCP 40021: the context dealer behind the box's context helper. The helper
  sends the kernel's upcall line and the box's clock; the dealer gets a
  ticket for the user, establishes the context with the server above (the
  RPCSEC_GSS_INIT exchange, in process) and answers with the downcall
  record the kernel reads: handle, window, lifetime and the exported
  context (session key, enctype, direction, end time). The mode the box
  set (the helper's first word) may give a wrong key or the answer of an
  expired ticket, or a record cut short or of 1025 bytes. The line
  "destroyed" asks how many contexts the box's
  kernel has told the server to drop.
- TCP 40022: the host as the client of the box's RPC service (program
  0x20000123 version 2 on 192.0.2.2:7777) with RPCSEC_GSS: "context
  BOXTIME" gives the line the box's daemon writes into its
  auth.rpcsec.context channel (the session key of a context the host
  initiated), "go" runs the calls (every service, replays, the window,
  bad checksums, cut and oversized tokens, destruction, then a new context
  through RPCSEC_GSS_INIT) and answers "N failed"; "accept BOXTIME
  HANDLE TOKEN" (the box's init-cache request) accepts the token with
  MIT's acceptor and gives the box's context and init-cache answers;
  "go-init BOXTIME" only establishes a context and calls with it (the box
  then uses gss-proxy).
- TCP 40024: a gss-proxy service (ACCEPT_SEC_CONTEXT through MIT's
  acceptor, answering with the kernel's exported context and credential
  formats), reached from the box's /var/run/gssproxy.sock through socat.
"""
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

REALM = "ULVEK.TEST"
KDC_PORT = 8888
PROGRAM, VERSION = 0x20000778, 1
SESSION_KEY_OID = gssapi.OID.from_int_seq("1.2.840.113554.1.2.2.5.5")
EKEYEXPIRED = 162
WINDOW = 128

contexts = {}  # handle -> acceptor context
destroyed = [0]  # contexts the client told us to drop
seen = {}  # handle -> set of sequence numbers
lock = threading.Lock()


def log(*a):
    print("gss-peer:", *a, file=sys.stderr, flush=True)


def make_realm(d):
    open(f"{d}/krb5.conf", "w").write(f"""[libdefaults]
 default_realm = {REALM}
 dns_lookup_kdc = false
 dns_lookup_realm = false
 rdns = false
 dns_canonicalize_hostname = false
 permitted_enctypes = aes256-cts-hmac-sha1-96 aes128-cts-hmac-sha1-96
[realms]
 {REALM} = {{
  kdc = 127.0.0.1:{KDC_PORT}
 }}
""")
    open(f"{d}/kdc.conf", "w").write(f"""[kdcdefaults]
 kdc_ports = {KDC_PORT}
 kdc_tcp_ports = {KDC_PORT}
[realms]
 {REALM} = {{
  database_name = {d}/principal
  key_stash_file = {d}/stash
  acl_file = {d}/kadm5.acl
  supported_enctypes = aes256-cts-hmac-sha1-96:normal aes128-cts-hmac-sha1-96:normal
 }}
""")
    open(f"{d}/kadm5.acl", "w").write("")
    os.environ.update(KRB5_CONFIG=f"{d}/krb5.conf", KRB5_KDC_PROFILE=f"{d}/kdc.conf",
                      KRB5CCNAME=f"FILE:{d}/ccache", KRB5_KTNAME=f"FILE:{d}/keytab")

    def run(*a, stdin=None):
        subprocess.run(a, check=True, input=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("kdb5_util", "-r", REALM, "create", "-s", "-P", "masterpw")
    run("kadmin.local", "-r", REALM, "-q", "addprinc -pw userpw tester")
    run("kadmin.local", "-r", REALM, "-q", "addprinc -randkey rpctest/box.test")
    run("kadmin.local", "-r", REALM, "-q", f"ktadd -k {d}/keytab rpctest/box.test")
    kdc = subprocess.Popen(["krb5kdc", "-n", "-r", REALM], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            run("kinit", "tester", stdin=b"userpw\n")
            break
        except subprocess.CalledProcessError:
            time.sleep(0.1)
    # A ticket that will have expired when the box asks with it.
    run("kinit", "-l", "1s", "-c", f"FILE:{d}/expired", "tester", stdin=b"userpw\n")
    return kdc


# ---- XDR and record marking ----

def opaque(b):
    return struct.pack(">I", len(b)) + b + b"\0" * (-len(b) % 4)


def get_opaque(buf, off):
    (n,) = struct.unpack_from(">I", buf, off)
    off += 4
    if off + n > len(buf):
        raise ValueError("opaque past the end")
    return buf[off:off + n], off + ((n + 3) & ~3)


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def recv_record(s):
    rec = b""
    while True:
        (mark,) = struct.unpack(">I", recv_exact(s, 4))
        rec += recv_exact(s, mark & 0x7fffffff)
        if mark & 0x80000000:
            return rec


def send_record(s, data):
    s.sendall(struct.pack(">I", 0x80000000 | len(data)) + data)


# ---- the RPC service ----

def denied(xid, stat):
    return struct.pack(">IIIII", xid, 1, 1, 1, stat)  # MSG_DENIED AUTH_ERROR


def accepted(xid, verf, stat, body=b""):
    return struct.pack(">III", xid, 1, 0) + verf + struct.pack(">I", stat) + body


def gss_verf(ctx, seq, damage=False):
    mic = bytearray(ctx.get_signature(struct.pack(">I", seq)))
    if damage:
        mic[-1] ^= 1
    return struct.pack(">I", 6) + opaque(bytes(mic))


def procedure(proc, args):
    """Result bytes and the damage to do, or None for garbage."""
    if proc == 0:
        return b"", 0
    if proc == 1:
        data, _ = get_opaque(args, 0)
        return opaque(data), 0
    if proc == 2:
        (kind,) = struct.unpack_from(">I", args, 0)
        return struct.pack(">I", kind), kind
    return None, 0


def handle_call(rec):
    xid, mtype, rpcvers, prog, vers, proc = struct.unpack_from(">IIIIII", rec, 0)
    flavor, = struct.unpack_from(">I", rec, 24)
    cred, off = get_opaque(rec, 28)
    cred_end = off
    vflavor, = struct.unpack_from(">I", rec, off)
    verf, off = get_opaque(rec, off + 4)
    if prog != PROGRAM or vers != VERSION or flavor not in (1, 6):
        return denied(xid, 1)
    if flavor == 1:  # AUTH_UNIX, for the figures' baseline
        res, _ = procedure(proc, rec[off:])
        return accepted(xid, struct.pack(">II", 0, 0), 0 if res is not None else 4, res or b"")
    gvers, gproc, seq, service = struct.unpack_from(">IIII", cred, 0)
    handle, _ = get_opaque(cred, 16)
    with lock:
        ctx = contexts.get(handle)
    if gvers != 1 or ctx is None or vflavor != 6:
        log("unknown context or bad credential")
        return denied(xid, 13)  # RPCSEC_GSS_CREDPROBLEM
    try:
        ctx.verify_signature(rec[:cred_end], verf)
    except gssapi.exceptions.GSSError:
        log("header MIC refused, seq", seq)
        return denied(xid, 13)
    with lock:
        s = seen.setdefault(handle, set())
        if seq in s:
            log("replayed seq", seq, "dropped")
            return None
        s.add(seq)
    if gproc == 3:  # DESTROY
        with lock:
            contexts.pop(handle, None)
            destroyed[0] += 1
        log("destroyed context, seq", seq)
        return accepted(xid, gss_verf(ctx, seq), 0)
    if gproc != 0:
        return denied(xid, 2)
    body = rec[off:]
    try:
        if service == 2:
            data, o = get_opaque(body, 0)
            mic, _ = get_opaque(body, o)
            ctx.verify_signature(data, mic)
            args = data
        elif service == 3:
            token, _ = get_opaque(body, 0)
            args = ctx.unwrap(token).message
        else:
            args = b"\0\0\0\0" + body
        if service in (2, 3) and struct.unpack_from(">I", args, 0)[0] != seq:
            raise ValueError("sequence number inside the body differs")
    except (gssapi.exceptions.GSSError, ValueError, struct.error) as e:
        log("arguments refused:", e)
        return accepted(xid, gss_verf(ctx, seq), 4)  # GARBAGE_ARGS
    res, damage = procedure(proc, args[4:])
    if res is None:
        return accepted(xid, gss_verf(ctx, seq), 4)
    verf_out = gss_verf(ctx, seq, damage == 1)
    plain = struct.pack(">I", seq) + res
    if service == 2:
        mic = bytearray(ctx.get_signature(plain))
        if damage == 2:
            mic[5] ^= 0x40
        out = opaque(plain) + opaque(bytes(mic))
        if damage == 4:
            out = struct.pack(">I", 0x7ffffff0) + out[4:]
        if damage == 6:
            out = struct.pack(">I", len(plain) + 2) + out[4:]
    elif service == 3:
        token = bytearray(ctx.wrap(plain, True).message)
        if damage == 5:
            token[30] ^= 0x10
        out = opaque(bytes(token))
        if damage == 3:
            out = out[:len(out) // 2]
        if damage == 4:
            out = struct.pack(">I", 0x7ffffff0) + out[4:]
    else:
        out = res
    return accepted(xid, verf_out, 0, out)


def serve_rpc(conn):
    try:
        while True:
            rec = recv_record(conn)
            reply = handle_call(rec)
            if reply is not None:
                send_record(conn, reply)
    except (EOFError, ConnectionError, struct.error, ValueError):
        pass
    finally:
        conn.close()


# ---- the context dealer ----

def downcall(uid, lifetime, window, rest=b""):
    return struct.pack("<III", uid, lifetime, window) + rest


def deal(line, d):
    """The downcall for one upcall line "MODE BOXTIME mech=... uid=N ..."."""
    words = line.split()
    if words[0] == "destroyed":
        return b"%d\n" % destroyed[0]
    mode, boxnow = words[0], int(words[1])
    fields = dict(w.split("=", 1) for w in words[2:] if "=" in w)
    uid = int(fields["uid"])
    target = gssapi.Name("rpctest@box.test", gssapi.NameType.hostbased_service)
    store = {"ccache": f"FILE:{d}/expired"} if mode == "expired" else None
    flags = gssapi.RequirementFlag.integrity | gssapi.RequirementFlag.confidentiality
    try:
        creds = gssapi.Credentials(usage="initiate", store=store) if store else None
        ictx = gssapi.SecurityContext(name=target, usage="initiate", creds=creds, flags=flags)
        token = ictx.step()
    except gssapi.exceptions.GSSError as e:
        log("initiator failed:", e)
        # As a context daemon does: an expired ticket is the user's key
        # having expired, anything else a refusal.
        expired = "expired" in str(e).lower()
        return downcall(uid, 0, 0, struct.pack("<i", -EKEYEXPIRED if expired else -13))
    # The RPCSEC_GSS_INIT exchange with the server: its acceptor takes the
    # token and gives a handle.
    actx = gssapi.SecurityContext(usage="accept", creds=gssapi.Credentials(usage="accept"))
    actx.step(token)
    handle = os.urandom(8)
    with lock:
        contexts[handle] = actx
    key, enctype_oid = graw.inquire_sec_context_by_oid(ictx, SESSION_KEY_OID)
    enctype = enctype_oid[-1]
    if mode == "wrongkey":
        key = bytes([key[0] ^ 0x80]) + key[1:]
    lifetime = 600
    exported = struct.pack("<IIIQIII", 1, 1, boxnow + lifetime, 0, enctype, 0, len(key)) + key
    acceptor = b"rpctest@box.test"
    log("dealt context for uid", uid, "enctype", enctype, "mode", mode)
    record = downcall(uid, lifetime, WINDOW, struct.pack("<I", len(handle)) + handle +
                    struct.pack("<I", len(exported)) + exported + struct.pack("<I", len(acceptor)) + acceptor)
    if mode == "truncated":  # the context's length claims more than follows
        return record[:40]
    if mode == "oversized":
        return record + b"\0" * (1025 - len(record))
    return record


def serve_dealer(conn, d):
    try:
        line = b""
        while not line.endswith(b"\n"):
            chunk = conn.recv(256)
            if not chunk:
                break
            line += chunk
        conn.sendall(deal(line.decode(), d))
    except Exception as e:  # a bad request ends only this connection
        log("dealer:", e)
    finally:
        conn.close()


# ---- the box's server, called by the host ----

BOX_PROGRAM, BOX_VERSION = 0x20000123, 2
box = {}  # the context the host holds with the box's server


def box_context(boxnow):
    """The context line the box writes into its auth.rpcsec.context channel."""
    target = gssapi.Name("rpctest@box.test", gssapi.NameType.hostbased_service)
    flags = gssapi.RequirementFlag.integrity | gssapi.RequirementFlag.confidentiality
    ictx = gssapi.SecurityContext(name=target, usage="initiate", flags=flags)
    ictx.step()
    key, enctype_oid = graw.inquire_sec_context_by_oid(ictx, SESSION_KEY_OID)
    handle = os.urandom(8)
    box.update(ctx=ictx, handle=handle, seq=0)
    exported = struct.pack("<IIIQIII", 1, 0, boxnow + 600, 0, enctype_oid[-1], 0, len(key)) + key
    return f"\\x{handle.hex()} {boxnow + 600} 1000 100 2 100 200 krb5 \\x{exported.hex()} tester@{REALM}\n"


def box_accept(boxnow, in_handle, in_token):
    """The box's daemon asks to accept an initiator token: the context line
    and the init answer it writes into its two channels."""
    actx = gssapi.SecurityContext(usage="accept", creds=gssapi.Credentials(usage="accept"))
    out = actx.step(in_token) or b""
    key, enctype_oid = graw.inquire_sec_context_by_oid(actx, SESSION_KEY_OID)
    handle = os.urandom(8)
    exported = struct.pack("<IIIQIII", 1, 0, boxnow + 600, 0, enctype_oid[-1], 0, len(key)) + key
    rsc = f"\\x{handle.hex()} {boxnow + 600} 1000 100 0 krb5 \\x{exported.hex()}\n"
    rsi = f"\\x{in_handle.hex()} \\x{in_token.hex()} {boxnow + 600} 0 0 \\x{handle.hex()} \\x{out.hex()}\n"
    return rsc + rsi


def hexword(w):
    return bytes.fromhex(w[2:]) if w.startswith("\\x") else b""


def box_init(s):
    """RPCSEC_GSS_INIT with the box's service: a fresh context of the host's
    initiator, established through the box's init cache and daemon."""
    target = gssapi.Name("rpctest@box.test", gssapi.NameType.hostbased_service)
    flags = gssapi.RequirementFlag.integrity | gssapi.RequirementFlag.confidentiality
    ictx = gssapi.SecurityContext(name=target, usage="initiate", flags=flags)
    token = ictx.step()
    xid = struct.unpack(">I", os.urandom(4))[0]
    cred = struct.pack(">IIII", 1, 1, 0, 1) + opaque(b"")
    call = struct.pack(">IIIIII", xid, 0, 2, BOX_PROGRAM, BOX_VERSION, 0) + struct.pack(">I", 6) + opaque(cred)
    send_record(s, call + struct.pack(">II", 0, 0) + opaque(token))
    s.settimeout(20)
    rec = recv_record(s)
    _, _, stat, vfl = struct.unpack_from(">IIII", rec, 0)
    if stat != 0 or vfl != 6:
        return ("refused", stat, vfl)
    verf, off = get_opaque(rec, 16)
    ictx.verify_signature(struct.pack(">I", 128), verf)
    accept, = struct.unpack_from(">I", rec, off)
    handle, off = get_opaque(rec, off + 4)
    major, minor, window = struct.unpack_from(">III", rec, off)
    box.update(ctx=ictx, handle=handle, seq=0)
    return (accept, major, window)


def box_call(s, proc, args=b"", service=2, seq=None, gproc=0, damage=None, expect_reply=True):
    """One call to the box's service; returns (reply status, results) or None
    when no reply came."""
    ctx = box["ctx"]
    if seq is None:
        box["seq"] += 1
        seq = box["seq"]
    xid = struct.unpack(">I", os.urandom(4))[0]
    cred = struct.pack(">IIII", 1, gproc, seq, service) + opaque(box["handle"])
    hdr = struct.pack(">IIIIII", xid, 0, 2, BOX_PROGRAM, BOX_VERSION, proc) + struct.pack(">I", 6) + opaque(cred)
    mic = bytearray(ctx.get_signature(hdr))
    if damage == "header":
        mic[-1] ^= 1
    body = struct.pack(">I", seq) + args
    if gproc != 0 or service == 1:
        wrapped = args
    elif service == 2:
        m = bytearray(ctx.get_signature(body))
        if damage == "checksum":
            m[-2] ^= 4
        wrapped = opaque(body) + opaque(bytes(m))
        if damage == "length":
            wrapped = struct.pack(">I", 0x7ffffffc) + wrapped[4:]
    else:
        tok = ctx.wrap(body, True).message
        wrapped = opaque(tok)
        if damage == "cut":
            wrapped = struct.pack(">I", len(tok)) + tok[:20]
        if damage == "length":
            wrapped = struct.pack(">I", 0x7ffffff0) + tok
    send_record(s, hdr + struct.pack(">I", 6) + opaque(bytes(mic)) + wrapped)
    s.settimeout(3)
    try:
        rec = recv_record(s)
    except socket.timeout:
        return None
    rxid, _, stat = struct.unpack_from(">III", rec, 0)
    if stat != 0:  # denied: ("denied", auth status)
        return ("denied", struct.unpack_from(">I", rec, 16)[0])
    vfl, = struct.unpack_from(">I", rec, 12)
    verf, off = get_opaque(rec, 16)
    if vfl != 6:
        return ("bad verifier flavour", vfl)
    ctx.verify_signature(struct.pack(">I", seq), verf)
    accept, = struct.unpack_from(">I", rec, off)
    res = rec[off + 4:]
    if accept != 0 or gproc != 0:
        return (accept, res)
    if service == 2:
        data, o = get_opaque(res, 0)
        m, _ = get_opaque(res, o)
        ctx.verify_signature(data, m)
        res = data
    elif service == 3:
        tok, _ = get_opaque(res, 0)
        res = ctx.unwrap(tok).message
    else:
        res = struct.pack(">I", seq) + res
    if struct.unpack_from(">I", res, 0)[0] != seq:
        return ("sequence number differs", res)
    return (0, res[4:])


def run_box_checks():
    """The host as the client of the box's service: returns the failures."""
    fails = []

    def check(what, got, want):
        ok = got == want
        log("box check", "ok" if ok else "FAILED", what, got)
        if not ok:
            fails.append(what)
    s = socket.create_connection(("192.0.2.2", 7777))
    msg = b"the box answers through MIT's checks " * 3
    for svc in (1, 2, 3):
        check(f"null, service {svc}", box_call(s, 0, service=svc), (0, b""))
        r = box_call(s, 1, opaque(msg), service=svc)
        check(f"echo, service {svc}", r and r[0] == 0 and get_opaque(r[1], 0)[0], msg)
    # A reply whose data lies in a page, padded in the tail (as a file
    # server's READ reply): checksummed and wrapped across all three parts.
    paged = struct.pack(">I", 3001) + bytes((i * 7) & 0xFF for i in range(3001)) + b"\0" * 3
    for svc in (1, 2, 3):
        r = box_call(s, 7, struct.pack(">I", 3001), service=svc)
        got = "ok" if r == (0, paged) else (r if not r or r[0] else "data differs")
        check(f"page reply, service {svc}", got, "ok")
    # who-am-i: the context's credential.
    r = box_call(s, 2, service=3)
    check("who-am-i is the context's user", r and r[0] == 0 and struct.unpack_from(">II", r[1], 0), (1000, 100))
    # Replays and the window: no reply at all.
    box["seq"] += 1
    seq = box["seq"]
    check("first of two with one number", box_call(s, 0, seq=seq), (0, b""))
    check("replay dropped", box_call(s, 0, seq=seq), None)
    box["seq"] += 300
    check("jump ahead", box_call(s, 0), (0, b""))
    check("out of the window dropped", box_call(s, 0, seq=box["seq"] - 200), None)
    check("late inside the window", box_call(s, 0, seq=box["seq"] - 100), (0, b""))
    check("number above 2^31 refused", box_call(s, 0, seq=0x80000001), ("denied", 14))
    check("bad header checksum refused", box_call(s, 0, damage="header"), ("denied", 13))
    check("bad argument checksum", box_call(s, 1, opaque(msg), service=2, damage="checksum"), (4, b""))
    check("absurd integrity length", box_call(s, 1, opaque(msg), service=2, damage="length"), (4, b""))
    check("privacy token cut short", box_call(s, 1, opaque(msg), service=3, damage="cut"), (4, b""))
    check("absurd privacy length", box_call(s, 1, opaque(msg), service=3, damage="length"), (4, b""))
    check("still answering", box_call(s, 0), (0, b""))
    check("destroy", box_call(s, 0, gproc=3), (0, b""))
    check("destroyed context refused", box_call(s, 0), ("denied", 13))
    # A context established by RPCSEC_GSS_INIT through the box's daemon.
    check("init through the daemon", box_init(s), (0, 0, 128))
    r = box_call(s, 1, opaque(msg), service=3)
    check("echo on the new context", r and r[0] == 0 and get_opaque(r[1], 0)[0], msg)
    s.close()
    return fails


def serve_box(conn):
    try:
        data = b""
        while not data.endswith(b"\n"):
            chunk = conn.recv(4096)
            if not chunk:
                break
            data += chunk
        line = data.decode().split()
        if line[0] == "context":
            conn.sendall(box_context(int(line[1])).encode())
        elif line[0] == "accept":
            conn.sendall(box_accept(int(line[1]), hexword(line[2]), hexword(line[3])).encode())
        elif line[0] == "go-init":
            box["now"] = int(line[1])
            msg = b"through the proxy"
            fails = []
            # A token the acceptor refuses: the proxy fails the call, the
            # server closes the connection and lives on.
            s = socket.create_connection(("192.0.2.2", 7777))
            xid = 77
            cred = struct.pack(">IIII", 1, 1, 0, 1) + opaque(b"")
            send_record(s, struct.pack(">IIIIII", xid, 0, 2, BOX_PROGRAM, BOX_VERSION, 0) + struct.pack(">I", 6) +
                        opaque(cred) + struct.pack(">II", 0, 0) + opaque(b"\x60\x05\x06\x03junk"))
            s.settimeout(20)
            try:
                closed = s.recv(4) == b""
            except (socket.timeout, ConnectionError):
                closed = False
            if not closed:
                fails.append("bad token did not close")
            s.close()
            # A token longer than the rest of the call's first page (a
            # ticket with a large authorisation part) reaches the proxy
            # whole; the acceptor refuses this one, so the server closes.
            big = b"\x60\x82\x17\x6c" + bytes((k * 7) & 0xFF for k in range(5996))
            box.pop("proxy_token", None)
            s = socket.create_connection(("192.0.2.2", 7777))
            send_record(s, struct.pack(">IIIIII", xid + 1, 0, 2, BOX_PROGRAM, BOX_VERSION, 0) + struct.pack(">I", 6) +
                        opaque(cred) + struct.pack(">II", 0, 0) + opaque(big))
            s.settimeout(20)
            try:
                closed = s.recv(4) == b""
            except (socket.timeout, ConnectionError):
                closed = False
            if not closed or box.get("proxy_token") != big:
                fails.append("big token %s, proxy saw %s bytes" % (
                    "closed" if closed else "answered", len(box.get("proxy_token") or b"")))
            s.close()
            s = socket.create_connection(("192.0.2.2", 7777))
            r = box_init(s)
            if r != (0, 0, 128):
                fails.append("init %r" % (r,))
            r = box_call(s, 1, opaque(msg), service=3)
            if not (r and r[0] == 0 and get_opaque(r[1], 0)[0] == msg):
                fails.append("echo %r" % (r,))
            r = box_call(s, 2, service=2)
            # uid, gid, the group count and the first 64 groups.
            who = r and r[0] == 0 and struct.unpack_from(">%dI" % (3 + 64), r[1], 0)
            if who != (1000, 100, len(PROXY_GROUPS)) + tuple(PROXY_GROUPS[:64]):
                fails.append("who-am-i %r" % (who,))
            s.close()
            log("proxy checks:", fails or "ok")
            conn.sendall(("%d failed %s\n" % (len(fails), ",".join(fails))).encode())
        elif line[0] == "go":
            fails = run_box_checks()
            conn.sendall(("%d failed %s\n" % (len(fails), ",".join(fails))).encode())
    except Exception as e:
        log("box peer:", repr(e))
        conn.sendall(b"1 failed exception\n")
    finally:
        conn.close()


# ---- a gss-proxy service for the box's kernel (behind a socat relay) ----

KRB5_OID = bytes.fromhex("2a864886f712010202")


def gssx_status(major, text=b""):
    return (struct.pack(">Q", major) + opaque(KRB5_OID) + struct.pack(">Q", 0) + opaque(text) + opaque(b"") +
            opaque(b"") + struct.pack(">I", 0))


def straddling_status():
    """A status whose major-status text is just long enough that the
    exported context token behind it starts 16 bytes before the end of the
    kernel's 2048 inline reply bytes and runs on into its first page."""
    reply_header = 24  # xid, reply, accepted, null verifier, success
    fixed = len(gssx_status(0)) + 4 + 4  # the context-handle bool, the token's length
    return gssx_status(0, b"s" * (2048 - 16 - reply_header - fixed))


PROXY_GROUPS = [100, 200] + list(range(5000, 8000))


def send_record_in_pieces(conn, data):
    """The reply as two record fragments, each written in small pieces
    with pauses, so that the box's relay hands the kernel's local socket
    a marker, a part of a fragment or a fragment's end at a time."""
    half = len(data) // 2
    wire = (struct.pack(">I", half) + data[:half] + struct.pack(">I", 0x80000000 | (len(data) - half)) + data[half:])
    cuts = [0, 3, 4, 9, 1500, half + 2, half + 6, len(wire) - 5]
    cuts += list(range(cuts[-2] + 3000, cuts[-1], 3000))
    cuts = sorted(set(c for c in cuts if c < len(wire))) + [len(wire)]
    for a, b in zip(cuts, cuts[1:]):
        conn.sendall(wire[a:b])
        time.sleep(0.05)


def gssx_name(display):
    return opaque(display) + opaque(b"") * 3 + struct.pack(">II", 0, 0)


def gssp_accept(args, boxnow):
    """ACCEPT_SEC_CONTEXT: the arguments as the kernel encodes them, the
    result of MIT's acceptor in the kernel's exported formats."""
    off = 0
    _, off = get_opaque(args, off)  # locale
    _, off = get_opaque(args, off)  # server context
    (nopts,) = struct.unpack_from(">I", args, off)
    off += 4
    opts = {}
    for _ in range(nopts):
        name, off = get_opaque(args, off)
        value, off = get_opaque(args, off)
        opts[name] = value
    if opts.get(b"exported_context_type\0") != b"ulvek_lucid_v1\0":
        raise ValueError("unexpected options %r" % opts)
    (has_ctx,) = struct.unpack_from(">I", args, off)
    if has_ctx:
        raise ValueError("continuation not expected")
    off += 4 + 4  # context handle (false), credential handle (false)
    token, off = get_opaque(args, off)
    box["proxy_token"] = token
    actx = gssapi.SecurityContext(usage="accept", creds=gssapi.Credentials(usage="accept"))
    out = actx.step(token) or b""
    key, enctype_oid = graw.inquire_sec_context_by_oid(actx, SESSION_KEY_OID)
    exported = struct.pack("<IIIQIII", 1, 0, boxnow + 600, 0, enctype_oid[-1], 0, len(key)) + key
    ctx = (opaque(exported) + opaque(b"") + struct.pack(">I", 0) + opaque(KRB5_OID) +
           gssx_name(str(actx.initiator_name).encode()) + gssx_name(b"") + struct.pack(">QQII", 600, 0, 0, 1) +
           struct.pack(">I", 0))
    # A user in many groups: the credential runs far past the first 2048
    # bytes of the reply, over several of the kernel's receive pages.
    creds = struct.pack("<III", 1000, 100, len(PROXY_GROUPS)) + struct.pack("<%dI" % len(PROXY_GROUPS), *PROXY_GROUPS)
    log("gss-proxy accepted", actx.initiator_name)
    return (straddling_status() + struct.pack(">I", 1) + ctx + struct.pack(">I", 1) + opaque(out) +
            struct.pack(">I", 0) + struct.pack(">I", 1) + opaque(b"ulvek_creds_v1\0") +
            struct.pack(">I", len(creds)) + creds)


def serve_gssproxy(conn):
    try:
        boxnow = int(time.time())
        while True:
            rec = recv_record(conn)
            xid, _, _, prog, vers, proc = struct.unpack_from(">IIIIII", rec, 0)
            _, off = get_opaque(rec, 28)  # credential
            _, off = get_opaque(rec, off + 4)  # verifier
            if prog != 400112 or vers != 1 or proc != 9:
                send_record(conn, struct.pack(">IIIIII", xid, 1, 0, 0, 0, 1))  # PROG_UNAVAIL
                continue
            body = gssp_accept(rec[off:], box.get("now", boxnow))
            send_record_in_pieces(conn, struct.pack(">IIIIII", xid, 1, 0, 0, 0, 0) + body)
    except (EOFError, ConnectionError):
        pass
    except Exception as e:
        log("gss-proxy:", repr(e))
    finally:
        conn.close()


def listen(port, handler):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port))
    s.listen(8)

    def loop():
        while True:
            conn, _ = s.accept()
            threading.Thread(target=handler, args=(conn,), daemon=True).start()
    threading.Thread(target=loop, daemon=True).start()


def serve(d, kdc, services):
    """Serves each (port, handler) until killed; then the KDC stops and
    the realm in D goes."""
    try:
        for port, handler in services:
            listen(port, handler)
        log("ready")
        while True:
            time.sleep(3600)
    finally:
        kdc.terminate()
        subprocess.run(["rm", "-rf", d])


def main():
    d = tempfile.mkdtemp(prefix="gss-peer-")
    kdc = make_realm(d)
    serve(d, kdc, [(40021, lambda c: serve_dealer(c, d)), (40020, serve_rpc), (40022, serve_box),
                   (40024, serve_gssproxy)])


if __name__ == "__main__":
    main()
