#!/usr/bin/python3
"""The host's side of the SMB client's Kerberos test: the realm of the
RPCSEC_GSS tests (tests/net/gss-peer.py, its KDC on 127.0.0.1) with the
user smbuser and the service cifs/192.0.2.1 in a keytab that Samba
(fs/cifs/tests/smb-peer.sh, started from here) accepts tickets with, and
on TCP 40031 the ticket dealer behind the box's "cifs.spnego" helper
(fs/cifs/tests/smb-krb5-upcall.sh).

The helper sends "MODE DESCRIPTION" (the key's description as the kernel
wrote it); the dealer answers with the key's payload (version 2, flags,
session-key length, blob length, the session key and the SPNEGO token of
an AP-REQ for cifs/HOST, in the box's byte order, little-endian) or with
the line "reject REASON". MODE good: smbuser's ticket; stale: a ticket
for a service Samba has no key for (Samba refuses it); expired: the
user's ticket has run out, so no token can be made.
   smb-krb5-peer.py EXPORT_DIR
"""
import importlib.util
import os
import socket
import struct
import subprocess
import sys
import threading
import time

import gssapi
import gssapi.raw as graw

here = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("gss_peer", f"{here}/../../../tests/net/gss-peer.py")
gss_peer = importlib.util.module_from_spec(spec)
spec.loader.exec_module(gss_peer)

SPNEGO = gssapi.OID.from_int_seq("1.3.6.1.5.5.2")


def log(*a):
    print("smb-krb5-peer:", *a, file=sys.stderr, flush=True)


def add_principals(d):
    def run(*a, stdin=None):
        subprocess.run(a, check=True, input=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    realm = gss_peer.REALM
    run("kadmin.local", "-r", realm, "-q", "addprinc -pw Secret1 smbuser")
    # The KDC would put a PAC in the tickets, which a standalone Samba
    # refuses (it has no domain to check it against).
    for svc in ("cifs/192.0.2.1", "cifs/stale.test"):
        run("kadmin.local", "-r", realm, "-q", f"addprinc -randkey +no_auth_data_required {svc}")
    run("kadmin.local", "-r", realm, "-q", f"ktadd -k {d}/smb.keytab cifs/192.0.2.1")
    run("kinit", "-c", f"FILE:{d}/smbuser", "smbuser", stdin=b"Secret1\n")
    run("kinit", "-l", "1s", "-c", f"FILE:{d}/smbuser-expired", "smbuser", stdin=b"Secret1\n")


def payload(mode, desc, d):
    fields = dict(f.split("=", 1) for f in desc.split(";") if "=" in f)
    host = "stale.test" if mode == "stale" else fields.get("host", "")
    ccache = f"FILE:{d}/smbuser-expired" if mode == "expired" else f"FILE:{d}/smbuser"
    try:
        creds = gssapi.Credentials(usage="initiate", store={"ccache": ccache})
        target = gssapi.Name(f"cifs@{host}", gssapi.NameType.hostbased_service)
        # Without mutual authentication the initiator's subkey is the
        # session key on both sides, and one exchange ends the set-up.
        ctx = gssapi.SecurityContext(name=target, creds=creds, mech=SPNEGO, usage="initiate",
                                     flags=[gssapi.RequirementFlag.integrity])
        token = ctx.step()
        key = graw.inquire_sec_context_by_oid(ctx, gss_peer.SESSION_KEY_OID)[0]
    except gssapi.exceptions.GSSError as e:
        log("no token:", str(e).splitlines()[0] if str(e) else e)
        return b"reject " + (b"expired" if "expired" in str(e).lower() else b"refused") + b"\n"
    log(f"token of {len(token)} bytes for cifs@{host}, session key of {len(key)}")
    return struct.pack("<IIII", 2, 0, len(key), len(token)) + key + token


def serve_dealer(conn, d):
    with conn:
        line = b""
        while not line.endswith(b"\n"):
            chunk = conn.recv(4096)
            if not chunk:
                return
            line += chunk
        mode, _, desc = line.decode().strip().partition(" ")
        log("upcall", mode, desc)
        conn.sendall(payload(mode, desc, d))


def main():
    export_dir = sys.argv[1]
    d = export_dir + ".krb5"
    subprocess.run(["rm", "-rf", d])
    os.makedirs(d)
    kdc = gss_peer.make_realm(d)
    smbd = None
    try:
        add_principals(d)
        env = dict(os.environ, SMB_KRB5_REALM=gss_peer.REALM, SMB_KRB5_KEYTAB=f"{d}/smb.keytab")
        smbd = subprocess.Popen([f"{here}/smb-peer.sh", "--fill", export_dir], env=env)
        gss_peer.listen(40031, lambda c: serve_dealer(c, d))
        log("ready")
        smbd.wait()
    finally:
        if smbd and smbd.poll() is None:
            smbd.terminate()
        kdc.terminate()
        subprocess.run(["rm", "-rf", d])


if __name__ == "__main__":
    main()
