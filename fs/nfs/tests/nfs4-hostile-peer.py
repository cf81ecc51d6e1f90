#!/usr/bin/env python3
"""A scripted NFS version 4.0 server for the box's client, written from the
protocol standard (ONC RPC over TCP, NFSv4.0 COMPOUND), on the test bed.

It serves a small made-up tree on port 2049: a root directory holding
"good" (a regular file of six bytes, served correctly) and names whose
LOOKUP, READ or READDIR is answered malformed on purpose, one fault each:
    bad-count    more results than operations sent
    bad-op       a result for another operation than the one sent
    bad-bitmap   an attribute bitmap of 1000 words
    bad-attrlen  an attribute list longer than the reply
    bad-fh       a file handle of 200 bytes
    bad-owner    an owner string of 4096 bytes
    bad-status   a failing COMPOUND status over results that all passed
    bad-cut      a reply cut in the middle of the attributes
    bad-read     READ data longer than asked for
    bad-dir      READDIR entries: a good one, then one whose name runs past
                 the reply
    bad-loop     READDIR: the same entry and cookie for every cookie asked
    bad-type     a file type of 12 (the protocol has 1 to 9)
    bad-alias    a directory whose "bad-self" is itself (in LOOKUP and in
                 READDIR) and whose "bad-up" is the root
The box's checks (fs/nfs/tests/nfs4-hostile-box.sh) expect each to fail
its operation and the client to go on working. "named" and "stranger"
have owners given as names, one the box's ID mapping knows, one not.

Delegations: an OPEN of "deleg-r" hands out a read delegation, an OPEN
of "deleg-w" for writing a write delegation (the file takes WRITE).
When the box asks on port 7003, the server calls the box's callback
service back at the address SETCLIENTID gave and reports each answer:
calls it must refuse (no AUTH_SYS, a wrong callback ident, another source
address, an overlong tag, minor version 3, an unknown operation, a cut
argument, a handle over 128 bytes, a stateid or handle we never gave, an
attribute query on a read delegation), then CB_GETATTR of the write
delegation and a real CB_RECALL, after which it waits for the box's
DELEGRETURN and reports what it holds of the file by then.

Minor version 1 is served too (a session of one slot, its SEQUENCE
checked loosely), so that a 4.1 client's back channel can be called: on
"callbacks41" the server sends CB_COMPOUNDs down the session's own
connection, with a wrong session id, without CB_SEQUENCE first, for
another slot, as a replay, out of order, with an unknown operation and a
second CB_SEQUENCE, then a real CB_RECALL of the read delegation.
On "cbcross" the second address's session calls with the first's id.

Session recovery (fs/nfs/tests/nfs4-session-box.sh), on port 7003:
"cable" ends the session's back-channel connection a second later,
"pathdown" forgets the back channel and says so in SEQUENCE (0x200);
BIND_CONN_TO_SESSION binds it again, and "recall41 WHAT" recalls the read
delegation down it. "revokedeleg" has SEQUENCE say a recallable state
was revoked (TEST_STATEID answers the read delegation revoked until it
is freed, and the first FREE_STATEID is answered NFS4ERR_DELAY),
"restartreclaim" that the server restarted and wants its state
reclaimed; "revokedlog"/"restartlog" tell what the box did, "freelog"
the TEST_STATEIDs and FREE_STATEIDs since.
"grant N" has sessions made later (the data servers' too) granted N
slots, all of them wanted, with no plan held;
"slots GRANT HIGHEST TARGET" sets the slots CREATE_SESSION grants and
the highest and target slot ids SEQUENCE answers, "slotfill" holds
SEQUENCE answers until the box has every slot the plan allows busy,
"slotlog" tells the slots used since; "slotfill N" holds them until N
calls wait, and "slotpeak" tells the most calls in flight at once then,
whether they were on distinct slots, and the highest slot used.
"seqfault STATUS N" has the next N SEQUENCEs of calls naming "seqfault"
refused with STATUS, "seqlog" tells how the box sent them again. ALLOCATE is not had, DEALLOCATE and SEEK answered NFS4ERR_DELAY once
("ranges"). "excl*" names in the root may be made by exclusive OPENs;
the first reply for "excl-lost" is lost with its connection ("excl").

Open and lock states over 4.1: OPEN and LOCK hand out stateids of their
own per file. When a READ under the revoked delegation of "revoked" is
refused, the server forgets the lock stateid of "lockgone" and the open
stateid of "opengone" (TEST_STATEID: expired) and keeps the rest; on
"revoked" (port 7003) it reports, for those and "locked", what the box
tested, freed, opened and locked after that, and how the file starts.

pNFS: the file system hands out file layouts, and two data servers
listen on ports 2050 and 2051 (data server 0 and 1; for "ldelay" alone
also on 2057 and 2058). "striped" (256 KiB, its LAYOUTGET answered with the layout twice),
"out" and "out2" are striped over both in units of 16 KiB (sparse: each
data server's copy keeps the file's offsets); data server 1 stops
answering during the writes of "out2". Unstable writes wait on their data
server until its COMMIT; data server 0 restarts at the first COMMIT of
"out3" (its unstable writes of it lost, a new verifier), and data server
1 dies at the first WRITE of "out4", until "revive" (port 7003). "bad-layout" comes with a stripe
unit of 0, "bad-dev" with a device whose address is no address; every
other file has no layout. On "pnfs NAME" (port 7003) the server reports
the file's md5, which stripes each data server saw, the metadata server's
READ and WRITE calls for it, and its LAYOUTCOMMIT and LAYOUTRETURN;
"pnfs-io NAME" the most calls each data server had at once (for "out",
waiting up to 0.3 s for a second) and the largest WRITE the metadata
server took,
then starts those afresh; "pnfs-calls NAME" the writes each server saw, the data servers' COMMITs
and the GETDEVICEINFO calls; "notify-asked" the notifications the last
GETDEVICEINFO asked for; "notifydev" tells the box (CB_NOTIFY_DEVICEID)
that the device of the striped files was deleted; "client" the client
owner, fore-channel slots and implementation id of the last 4.1 mount;
"cbaddr" the callback address and owner of the last SETCLIENTID.

    nfs4-hostile-peer.py
"""
import hashlib
import os
import socket
import struct
import subprocess
import threading
import time

from xdrpeer import Unpacker, opaque, records_waiting, serve_records, u32, u64, waiting_records

NFS_PROG = 100003


def bitmap(bits):
    words = [0] * 3
    for b in bits:
        words[b // 32] |= 1 << (b % 32)
    while words and not words[-1]:
        words.pop()
    return u32(len(words)) + b"".join(u32(w) for w in words)


# ---- the tree: handle -> object ----

NOW = int(time.time())
BAD = ["bad-count", "bad-op", "bad-bitmap", "bad-attrlen", "bad-fh", "bad-owner", "bad-status", "bad-cut",
       "bad-read", "bad-dir", "bad-loop", "bad-type"]
objs = {}


def add(name, ftype, data=b"", fileid=0, owner=b"0", group=b"0"):
    fh = b"H4" + struct.pack(">I", fileid)
    objs[fh] = {"name": name, "type": ftype, "data": data, "fileid": fileid, "owner": owner, "group": group}
    return fh


ROOT = add("", 2, fileid=1)
GOOD = add("good", 1, b"hello\n", fileid=2)
BADS = {name: add(name, 2 if name in ("bad-dir", "bad-loop") else 1, b"x" * 100, fileid=10 + i) for i, name in enumerate(BAD)}
# Owners as names, for the box's ID mapping.
NAMED = add("named", 1, b"named\n", fileid=3, owner=b"alice@example.test", group=b"staff@example.test")
STRANGER = add("stranger", 1, b"?\n", fileid=4, owner=b"mallory@example.test", group=b"nogroup@example.test")
# Owners only the legacy mapping daemon knows, and two it answers wrongly.
LEGACY = add("legacy", 1, b"legacy\n", fileid=54, owner=b"leg@example.test", group=b"lgroup@example.test")
WRONGED = add("wronged", 1, b"wronged\n", fileid=55, owner=b"wrong@example.test", group=b"short@example.test")
DELEG_R = add("deleg-r", 1, b"read under a delegation\n", fileid=5)
DELEG_W = add("deleg-w", 1, b"start\n", fileid=6)
# Its read delegation is revoked: READ under it fails, TEST_STATEID says so.
REVOKED = add("revoked", 1, b"read after the revocation\n", fileid=11)
STRIPE_UNIT = 16384
STRIPED = add("striped", 1, bytes(os.urandom(256 * 1024)), fileid=7)
PNFS_OUT = add("out", 1, b"", fileid=8)
PNFS_OUT2 = add("out2", 1, b"", fileid=9)
PNFS_OUT3 = add("out3", 1, b"", fileid=92)
PNFS_OUT4 = add("out4", 1, b"", fileid=93)
RECALLED = add("recalled", 1, bytes(os.urandom(256 * 1024)), fileid=10)
BAD_LAYOUT = add("bad-layout", 1, bytes(os.urandom(256 * 1024)), fileid=30)
BAD_DEV = add("bad-dev", 1, bytes(os.urandom(40000)), fileid=31)
# Layout rules (pnfs-layouts on port 7003 reports each one's LAYOUTGETs
# and LAYOUTRETURNs): "lroc" is granted with return-on-close; "lpartial"
# only for its first 64 KiB; a READ on a data server of "lbusy" fires the
# recall armed for it ("arm KIND lbusy") while the read is held; after
# "layoutrecall-rw lstale" the next LAYOUTGET of "lstale" is answered with
# the sequence id of that recall, as a reply sent before it would be; the
# first LAYOUTGET of "ltry" is told to try later.
LROC = add("lroc", 1, bytes(os.urandom(128 * 1024)), fileid=94)
LPARTIAL = add("lpartial", 1, bytes(os.urandom(128 * 1024)), fileid=95)
LBUSY = add("lbusy", 1, bytes(os.urandom(128 * 1024)), fileid=96)
LSTALE = add("lstale", 1, bytes(os.urandom(128 * 1024)), fileid=97)
LTRY = add("ltry", 1, bytes(os.urandom(128 * 1024)), fileid=98)
# The server is busy at the first LAYOUTGET of "lgdelay" (NFS4ERR_DELAY):
# the box asks again after a pause.
LGDELAY = add("lgdelay", 1, bytes(os.urandom(128 * 1024)), fileid=190)
# "lsparse3" is sparse over a device of three stripes on two data servers
# (stripe indices 0, 1, 0) with one handle per data server: each stripe
# must reach its data server under that server's handle.
LSPARSE3 = add("lsparse3", 1, bytes(os.urandom(128 * 1024)), fileid=191)
STRIPE_MAP = {LSPARSE3: (0, 1, 0)}
# "lcmds" is written through the data servers with a layout that has
# this server commit it (NFL4_UFLG_COMMIT_THRU_MDS): the data servers
# answer its writes with this server's verifier.
LCMDS = add("lcmds", 1, b"", fileid=192)
# The data servers answer the unstable writes of "ldsync" DATA_SYNC: its
# data is stable where it lies, and only the size is for LAYOUTCOMMIT.
LDSYNC = add("ldsync", 1, b"", fileid=193)
# I/O threshold hints (the mdsthreshold attribute of OPEN): reads of files
# under 64 KiB had better go to this server; "lsmall" (32 KiB) is under
# it, "lbig" (128 KiB) over. "lcommit" is written through the data
# servers and recalled ("layoutrecall-commit lcommit"); "llease" is read
# before and after the server forgets the client ("lease-lost": the next
# SEQUENCE answers BADSESSION, the next CREATE_SESSION STALE_CLIENTID,
# and EXCHANGE_ID then gives a new client id). "ldirect" is read direct.
LSMALL = add("lsmall", 1, bytes(os.urandom(32 * 1024)), fileid=120)
LBIG = add("lbig", 1, bytes(os.urandom(128 * 1024)), fileid=121)
LCOMMIT = add("lcommit", 1, b"", fileid=122)
LLEASE = add("llease", 1, bytes(os.urandom(128 * 1024)), fileid=123)
LDIRECT = add("ldirect", 1, bytes(os.urandom(128 * 1024)), fileid=124)
# "lsync" is written through the data servers and held open: only
# write-back of the inode (sync) can tell this server its size.
LSYNC = add("lsync", 1, b"", fileid=125)
# "lrace" is written by two writers racing sync: each of its LAYOUTCOMMITs
# is held a moment, and one the box sends meanwhile counts as an overlap.
LRACE = add("lrace", 1, b"", fileid=126)
# Data servers that cannot be had: the device of "lrefused" (read) and of
# "lrefusedw" (written) names ports nothing listens on (2054, 2055); that of
# "lsilent" a server on 2056 that answers the NULL ping and nothing more
# ("pnfs-mds NAME" reports the metadata server's READs and WRITEs of the
# file with the largest of each, and the connections 2056 took).
LREFUSED = add("lrefused", 1, bytes(os.urandom(128 * 1024)), fileid=142)
LREFUSEDW = add("lrefusedw", 1, b"", fileid=143)
LSILENT = add("lsilent", 1, bytes(os.urandom(128 * 1024)), fileid=144)
silent_connects = [0]
# "lcfail" has a device of its own on the same two data servers; data
# server 1 refuses its first COMMIT of it (NFS4ERR_IO).
LCFAIL = add("lcfail", 1, b"", fileid=145)
# "lmix" has a layout for its first 64 KiB only (later LAYOUTGETs are
# answered that none is to be had): the rest is written through this
# server, unstably.
LMIX = add("lmix", 1, b"", fileid=146)
# "lnewdev" names a device never seen before in each of its layouts (all
# of them the good device's data servers), returned on close: the box's
# device cache must not keep them all.
LNEWDEV = add("lnewdev", 1, bytes(os.urandom(8192)), fileid=151)
newdev_count = [0]
# "lnewds" does so too, each device naming data servers never seen before
# (the good ones' addresses, then a port of its own that is never tried):
# those the box keeps, and its connections to them, must go with the
# devices ("ds-conns" on port 7003 tells the data servers' connections
# open).
LNEWDS = add("lnewds", 1, bytes(os.urandom(8192)), fileid=152)
ds_conns = [0]
# A data server's errors (devices of their own on the two data servers,
# as the good one is left alone by then; those of "ldelay" listen on
# ports of their own, 2057 and 2058, which data server 1's death at
# "out4" leaves alone: its read goes on 15 s later, and connects to data
# server 1 then, wherever the checks beside it have got to):
# data server 0 answers the first READ of "ldelay" NFS4ERR_DELAY (the box
# waits and asks it again), of "lsession"
# NFS4ERR_BADSESSION (the box reads through this server and connects to
# the data server afresh next time) and of "lnolayout"
# NFS4ERR_PNFS_NO_LAYOUT (the box drops the layout, reads through this
# server and asks for a layout again next time).
LDELAY = add("ldelay", 1, bytes(os.urandom(128 * 1024)), fileid=147)
LSESSION = add("lsession", 1, bytes(os.urandom(128 * 1024)), fileid=148)
LNOLAYOUT = add("lnolayout", 1, bytes(os.urandom(128 * 1024)), fileid=149)
DS_READ_ERRORS = {LDELAY: 10008, LSESSION: 10052, LNOLAYOUT: 10080}
ds_read_refused = set()
THRESHOLD = {LSMALL: (1, 64 * 1024), LBIG: (1, 64 * 1024)}  # hint bits, read size
# "lpartial" is granted in two segments, the first ending mid-stripe.
LPARTIAL_END = 40960
LAYOUT_FILES = {"lroc": LROC, "lpartial": LPARTIAL, "lbusy": LBUSY, "lstale": LSTALE, "ltry": LTRY, "lgdelay": LGDELAY, "lsparse3": LSPARSE3, "lcmds": LCMDS, "ldsync": LDSYNC,
                "lsmall": LSMALL, "lbig": LBIG, "lcommit": LCOMMIT, "llease": LLEASE, "lsync": LSYNC, "lrace": LRACE,
                "ldirect": LDIRECT, "lrefused": LREFUSED, "lrefusedw": LREFUSEDW, "lsilent": LSILENT, "lcfail": LCFAIL,
                "lmix": LMIX, "ldelay": LDELAY, "lsession": LSESSION, "lnolayout": LNOLAYOUT, "lnewdev": LNEWDEV,
                "lnewds": LNEWDS}
# Held open and locked over 4.1 when a delegation is found revoked: the
# server then forgets the lock stateid of "lockgone" and the open stateid
# of "opengone" (TEST_STATEID says expired) and keeps those of "locked".
LOCKED = add("locked", 1, b"l" * 4096, fileid=32)
LOCKGONE = add("lockgone", 1, b"k" * 4096, fileid=33)
OPENGONE = add("opengone", 1, b"open and forgotten\n", fileid=34)
# Over 4.0 the server forgets the open of "forget40" at its first READ;
# "keep40" is opened and locked beside it.
KEEP40 = add("keep40", 1, b"4" * 4096, fileid=52)
FORGET40 = add("forget40", 1, b"opened again\n", fileid=53)
# Every SETATTR of "openmode" is refused as not allowed by the open
# (NFS4ERR_OPENMODE), and counted.
OPENMODE = add("openmode", 1, b"keep these bytes\n", fileid=57)
WRITABLE = {DELEG_W, PNFS_OUT, PNFS_OUT2, PNFS_OUT3, PNFS_OUT4, LOCKED, LOCKGONE, KEEP40, LSTALE, LPARTIAL, LSMALL,
            LCOMMIT, LSYNC, LRACE, LREFUSEDW, LCFAIL, LMIX, LCMDS, LDSYNC}
# Bulk transfers: "bulk" (1 MiB) is read and copied to "bulk-out"; each
# notes the most calls that were on the connection at once while one of
# its READs or WRITEs was answered (until a second is seen, each answer
# waits up to 0.3 s for the next call to arrive whole: a large WRITE is
# not all there at once), and the first WRITE of "bulk-out" at 256 KiB
# is put off once (NFS4ERR_DELAY). "bulk NAME" (port 7003) reports and
# starts afresh.
BULK = add("bulk", 1, bytes(os.urandom(1 << 20)), fileid=130)
BULK_OUT = add("bulk-out", 1, b"", fileid=131)
WRITABLE.add(BULK_OUT)
bulk_log = {BULK: {"most": 0, "delayed": 0}, BULK_OUT: {"most": 0, "delayed": 0}}
bulk_delayed = [0]
# "cslot" takes its WRITEs unstably; its first COMMIT is answered as a
# retry the server kept no reply for (NFS4ERR_RETRY_UNCACHED_REP), its
# second finds the session gone (NFS4ERR_BADSESSION);
# "cslot" (port 7003) reports each COMMIT's status, whether the last came
# on a session other than the refused one's, and the file's md5.
CSLOT = add("cslot", 1, b"", fileid=132)
WRITABLE.add(CSLOT)
cslot_log = {"commits": [], "sessions": []}
# "seqfault STATUS N" answers the next N SEQUENCEs of COMPOUNDs naming
# "seqfault" (by name or handle) with STATUS, noting those and the next
# one that passes; "seqlog" tells how many were refused, the sequence id
# the call came again with (n: the refused one's), on how many slots,
# and stops.
SEQFAULT = add("seqfault", 1, b"sequenced\n", fileid=133)
seq_fault = {"status": 0, "left": 0, "seen": []}


def seq_fault_hit(a, slot, sq):
    """Whether this SEQUENCE heads a call naming "seqfault", and the
    status to answer it with (0: serve it)."""
    if opaque(b"seqfault") not in a.data and opaque(SEQFAULT) not in a.data:
        return False, 0
    with lock:
        f = seq_fault
        if not f["status"] or (f["seen"] and not f["seen"][-1][2]):
            return True, 0
        st = f["status"] if f["left"] else 0
        f["left"] -= 1 if st else 0
        f["seen"].append((slot, sq, st))
        return True, st


def seq_fault_log():
    with lock:
        seen, f = seq_fault["seen"], seq_fault
        status = f["status"]
        f["status"], f["left"], f["seen"] = 0, 0, []
    refused = [x for x in seen if x[2]]
    if not refused:
        return "seqlog: nothing refused"
    n = refused[0][1]
    rel = lambda q: "n" if q == n else "n+1" if q == n + 1 else str(q)
    passed = [x for x in seen if not x[2]]
    return "seqlog: %d refused %d, then %s, slots used %d, n above 1 %s" % (
        status, len(refused), "answered at " + rel(passed[0][1]) if passed else "not answered",
        len({x[0] for x in seen}), n > 1)


def calls_at_once(seen):
    """The calls on the connection while this one is answered. Until SEEN
    (the most so far) is 2, waits up to 0.3 s for the next to arrive."""
    until = time.time() + 0.3
    while True:
        n = 1 + records_waiting(conn.c)
        if n >= 2 or seen >= 2 or time.time() > until:
            return n
        time.sleep(0.01)


def chan_refused(kind, length, overhead):
    """Notes a READ or WRITE of LENGTH bytes; whether the session's sizes refuse it."""
    with lock:
        chan_log[kind] = max(chan_log[kind], length)
        refused = bool(chan_size[0]) and length + overhead > chan_size[0]
        chan_log["refused"] += refused
    return refused


def bulk_call(cur, off):
    """Notes a READ or WRITE of a bulk file; its status (0: serve it)."""
    if cur not in bulk_log:
        return 0
    log = bulk_log[cur]
    n = calls_at_once(log["most"])
    with lock:
        log["most"] = max(log["most"], n)
        if cur == BULK_OUT and off == 256 * 1024 and not bulk_delayed[0]:
            bulk_delayed[0] = log["delayed"] = 1
            return 10008
    return 0
# The client's error handling ("exceptions" on port 7003 reports what the
# box sent): REMOVE of "busy" is refused as open elsewhere
# (NFS4ERR_FILE_OPEN) three times, of "stuck" every time; "owned" refuses
# an owner given as a number (NFS4ERR_BADOWNER) and takes a name; the
# first two READs of "oldsid" get NFS4ERR_OLD_STATEID; the first WRITE of
# "wmode" is refused as not allowed by its open (NFS4ERR_OPENMODE), as is
# every later one under that stateid; "truncme" notes the attributes each
# SETATTR changes; "odeleg" comes with a read delegation and refuses
# SETATTR as not allowed by the open (NFS4ERR_OPENMODE) while it is held.
BUSY = add("busy", 1, b"busy\n", fileid=60)
STUCK = add("stuck", 1, b"stuck\n", fileid=61)
OWNED = add("owned", 1, b"owned\n", fileid=62)
OLDSID = add("oldsid", 1, b"read after two old stateids\n", fileid=63)
WMODE = add("wmode", 1, b"", fileid=64)
TRUNCME = add("truncme", 1, b"to be cut\n", fileid=65)
ODELEG = add("odeleg", 1, b"under a read delegation\n", fileid=66)
# The first LOCKT of "lockgrace" finds the server in its grace period.
LOCKGRACE = add("lockgrace", 1, b"", fileid=67)
# The lock types of its LOCKs ("lockw" on port 7003 tells them).
LOCKW = add("lockw", 1, b"", fileid=87)
lockw_types = []
# The sequence ids of the stateids its READs come with ("seqread" on
# port 7003 tells them).
SEQREAD = add("seqread", 1, b"read under the current state\n", fileid=89)
seqread_ids = []
# Written to, its GETATTR after each WRITE refused (NFS4ERR_SERVERFAULT):
# the write stands ("wgafail" on port 7003 tells what the file holds).
WGAFAIL = add("wgafail", 1, b"", fileid=91)
wgafail_refused = [0]
# An OPEN of "opendir" (a name no LOOKUP finds) is answered as done, on a
# directory: the box must give that open back ("opendir" on port 7003
# tells the OPENs and CLOSEs it had).
OPENDIR = add("opendir-target", 2, fileid=195)
opendir_log = []
# Its OPENs are answered without the POSIX lock type: no byte-range lock
# may be asked for under them ("nolocktype" on port 7003 counts LOCKs).
NOLOCKTYPE = add("nolocktype", 1, b"", fileid=196)
nolocktype_locks = [0]
# The first OPEN of "badseqid" is refused as out of sequence
# (NFS4ERR_BAD_SEQID); the box opens it again under a new owner.
BADSEQID = add("badseqid", 1, b"opened again\n", fileid=197)
badseqid_refused = [False]
EXCEPTION_FILES = {"busy": BUSY, "stuck": STUCK, "owned": OWNED, "oldsid": OLDSID, "wmode": WMODE,
                   "truncme": TRUNCME, "odeleg": ODELEG, "lockgrace": LOCKGRACE,
                   "lockw": LOCKW, "seqread": SEQREAD, "wgafail": WGAFAIL}
exc = {"removes": {"busy": 0, "stuck": 0}, "owners": [], "reads": 0, "refused": None, "written": [],
       "trunc": [], "odeleg": [], "lockt": 0}
# Delegations given back to a server that refuses some of it ("recall
# NAME" on port 7003 recalls one and reports what the box sent for it,
# "recalllog NAME" reports that alone): the
# claim of the open of "rdelay" (a write delegation) and its DELEGRETURN
# are each answered NFS4ERR_DELAY once; the DELEGRETURN of "rexpired"
# NFS4ERR_EXPIRED; the first claim of "rbad" and its DELEGRETURN
# NFS4ERR_BAD_STATEID; the claim of "rlease" NFS4ERR_EXPIRED (the lease);
# "rheld" (a read delegation) takes what it is sent. The DELEGRETURNs of
# "rstuck" (recalled) and "rkept" (held to the unmount), both read
# delegations, and every CLOSE of "cstuck" are answered NFS4ERR_DELAY
# for ever.
RDELAY = add("rdelay", 1, b"", fileid=70)
RBAD = add("rbad", 1, b"read after a refused claim\n", fileid=71)
REXPIRED = add("rexpired", 1, b"read after an expired return\n", fileid=72)
RLEASE = add("rlease", 1, b"read after a lost lease\n", fileid=73)
RHELD = add("rheld", 1, b"read after the others' recovery\n", fileid=74)
RSTUCK = add("rstuck", 1, b"never given back\n", fileid=75)
RKEPT = add("rkept", 1, b"kept to the unmount\n", fileid=76)
# Read under a read delegation, then opened for writing: the box gives
# the delegation back before it asks for the wider open.
RUP = add("rup", 1, b"", fileid=80)
CSTUCK = add("cstuck", 1, b"never closed\n", fileid=77)
# Its first CLOSE is answered NFS4ERR_EXPIRED ("cexp" on port 7003
# reports the CLOSEs and OPENs it had).
CEXP = add("cexp", 1, b"", fileid=85)
cexp_log = []
# After a restart its open is refused as a reclaim (NFS4ERR_RECLAIM_BAD),
# and the old stateid is one the server no longer knows.
RCLBAD = add("rclbad", 1, b"read after a refused reclaim\n", fileid=78)
# Its reclaim is refused as a stateid of an earlier instance (NFS4ERR_STALE_STATEID).
RCLSTALE = add("rclstale", 1, b"read after a stale reclaim\n", fileid=150)
reclaim_refused = set()
# The first reclaim of a lock on "lkstale" finds the 4.0 client id
# forgotten again (NFS4ERR_STALE_CLIENTID, and so until SETCLIENTID).
LKSTALE = add("lkstale", 1, b"locked across two restarts\n", fileid=79)
lkstale_refused = [False]
RECALL_FILES = {"rdelay": RDELAY, "rexpired": REXPIRED, "rbad": RBAD, "rlease": RLEASE, "rheld": RHELD,
                "rstuck": RSTUCK, "rkept": RKEPT, "rup": RUP}
WRITABLE.add(RDELAY)
WRITABLE.add(WGAFAIL)
RECALL_OTHER = {RDELAY: b"RECALL-DELAY", RBAD: b"RECALL-BAD!!", REXPIRED: b"RECALL-EXPD!", RLEASE: b"RECALL-LEASE",
                RHELD: b"RECALL-HELD!", RSTUCK: b"RECALL-STUCK", RKEPT: b"RECALL-KEPT!",
                RUP: b"RECALL-UPGR!"}
recall_refusals = {RDELAY: {"claim": [10008], "return": [10008]}, REXPIRED: {"claim": [], "return": [10011]},
                   RBAD: {"claim": [10025], "return": [10025]}, RLEASE: {"claim": [10011], "return": []},
                   RHELD: {"claim": [], "return": []}, RSTUCK: {"claim": [], "return": []},
                   RKEPT: {"claim": [], "return": []}, RUP: {"claim": [], "return": []}}
REFUSED_FOR_EVER = {RSTUCK: 10008, RKEPT: 10008}
# What ends each file's recall at the server: then the rest comes within
# a second or two.
RECALL_END = {RDELAY: "return OK", REXPIRED: "return EXPIRED", RBAD: "return BAD_STATEID", RLEASE: "SETCLIENTID",
              RSTUCK: "return DELAY"}
recall_log = {fh: [] for fh in list(RECALL_OTHER) + [CSTUCK]}
recall_given, recall_at_return, recalling = set(), {}, [None]
STATUS_NAMES = {0: "OK", 10008: "DELAY", 10011: "EXPIRED", 10025: "BAD_STATEID"}


def peek_name(a):
    n = struct.unpack(">I", a.data[a.pos:a.pos + 4])[0]
    return a.data[a.pos + 4:a.pos + 4 + n].decode("latin-1")


def sattr_owner(words, value):
    """The owner string of a fattr4 value (size and mode may come first)."""
    words = words + [0, 0]
    pos = (8 if words[0] & 1 << 4 else 0) + (4 if words[1] & 1 << 1 else 0)
    if not words[1] & 1 << 4:
        return None
    n = struct.unpack(">I", value[pos:pos + 4])[0]
    return value[pos + 4:pos + 4 + n].decode("latin-1")


def exceptions_op(op, cur, a):
    """The operations of the error-handling files: None when not one of
    theirs (nothing read), else (status, result)."""
    if op == 28 and cur == ROOT and peek_name(a) in exc["removes"]:  # REMOVE
        name = a.opaque().decode("latin-1")
        with lock:
            exc["removes"][name] += 1
            if name == "stuck" or exc["removes"][name] <= 3:
                return 10046, b""
            DIRS[ROOT].pop(name, None)
        return 0, u32(1) + u64(NOW) + u64(NOW + 1)
    if op == 34 and cur in (OWNED, TRUNCME):  # SETATTR
        a.fixed(16)
        words = a.bitmap()
        value = a.opaque()
        bits = [w * 32 + b for w, word in enumerate(words) for b in range(32) if word >> b & 1]
        with lock:
            if cur == TRUNCME:
                exc["trunc"].append(" ".join(str(b) for b in bits))
                if 4 in bits:
                    size = struct.unpack(">Q", value[:8])[0]
                    objs[cur]["data"] = objs[cur]["data"][:size].ljust(size, b"\0")
                return 0, bitmap(bits)
            owner = sattr_owner(words, value)
            if owner is not None:
                exc["owners"].append(owner)
                if owner.isdigit():
                    return 10039, bitmap([])
                objs[cur]["owner"] = owner.encode()
        return 0, bitmap(bits)
    if op == 34 and cur == ODELEG:  # SETATTR
        a.fixed(16)
        words = a.bitmap()
        a.opaque()
        with lock:
            held = DELEG_OTHER[ODELEG] not in events["returned"]
            exc["odeleg"].append("refused" if held else "set")
        return (10038, bitmap([])) if held else (0, bitmap([w * 32 + b for w, word in enumerate(words)
                                                            for b in range(32) if word >> b & 1]))
    if op == 25 and cur == OLDSID:  # READ
        a.fixed(16)
        off, count = a.u64(), a.u32()
        with lock:
            exc["reads"] += off == 0
            if exc["reads"] <= 2:
                return 10024, b""
        data = objs[cur]["data"][off:off + count]
        return 0, u32(1 if off + len(data) >= len(objs[cur]["data"]) else 0) + opaque(data)
    if op == 38 and cur == WMODE:  # WRITE
        sid = a.fixed(16)[4:]
        off, _stable, data = a.u64(), a.u32(), a.opaque()
        with lock:
            if exc["refused"] in (None, sid):
                exc["refused"] = sid
                return 10038, b""
            exc["written"].append(sid)
            d = objs[cur]["data"]
            objs[cur]["data"] = d[:off] + b"\0" * max(0, off - len(d)) + data + d[off + len(data):]
            objs[cur]["change"] = objs[cur].get("change", 0) + 1
        return 0, u32(len(data)) + u32(2) + b"WRITEVER"
    return None


def open_args(a, cur):
    """OPEN's arguments: (share access, creating, claim, delegation
    stateid, the file it opens)."""
    a.u32()
    access = a.u32()
    a.u32(), a.u64(), a.opaque()
    create = a.u32()
    conn.create = None
    if create:
        how = a.u32()
        verf = a.fixed(8) if how in (2, 3) else None
        if how != 2:
            a.bitmap(), a.opaque()
        conn.create = (how, verf)
    claim = a.u32()
    conn.prev_deleg = a.u32() if claim == 1 else 0  # CLAIM_PREVIOUS: the delegation type held before
    deleg_sid = a.fixed(16) if claim in (2, 5) else b""
    name = a.opaque().decode("latin-1") if claim in (0, 2) else ""
    conn.create_name = name
    return access, create, claim, deleg_sid, cur if claim in (1, 4, 5, 6) else DIRS.get(cur, {}).get(name)


def peek_open_name(a):
    """The name an OPEN by name asks for, leaving the arguments unread."""
    start = a.pos
    _access, _create, claim, _sid, _target = open_args(a, ROOT)
    a.pos = start
    return conn.create_name if claim in (0, 2) else None


def recall_op(op, cur, a):
    """The operations of the recalled files: None when not one of theirs
    (nothing read), else (status, result, the current handle after it)."""
    if op == 35:  # SETCLIENTID: noted in the recall under way, answered as usual
        with lock:
            if recalling[0]:
                recall_log[recalling[0]].append("SETCLIENTID")
        return None
    if op == 4 and cur == CSTUCK:  # CLOSE
        a.u32(), a.fixed(16)
        with lock:
            recall_log[CSTUCK].append("CLOSE DELAY")
        return 10008, b"", cur
    if op == 8 and cur in RECALL_OTHER:  # DELEGRETURN
        a.fixed(16)
        with lock:
            todo = recall_refusals[cur]["return"]
            st = REFUSED_FOR_EVER.get(cur) or (todo.pop(0) if todo else 0)
            recall_log[cur].append("return " + STATUS_NAMES[st])
            recall_at_return.setdefault(cur, objs[cur]["data"])
        return st, b"", cur
    if op == 4 and cur == CEXP:  # CLOSE
        a.u32(), a.fixed(16)
        with lock:
            cexp_log.append("CLOSE")
        return (10011 if cexp_log.count("CLOSE") == 1 else 0), u32(2) + b"CEXP-CLOSED!", cur
    if op == 18 and cur == ROOT:
        with lock:
            if DIRS.get(ROOT, {}).get(peek_open_name(a)) == CEXP:
                cexp_log.append("OPEN")
    if op != 18:
        return None
    start = a.pos
    access, create, claim, _sid, target = open_args(a, cur)
    # An unchecked create of the file (an O_CREAT open) opens it as any open.
    if target not in RECALL_OTHER or (create and conn.create[0] != 0):
        a.pos = start
        return None
    deleg = u32(0)
    with lock:
        if claim in (2, 5):
            todo = recall_refusals[target]["claim"]
            st = todo.pop(0) if todo else 0
            recall_log[target].append("claim " + STATUS_NAMES[st])
            if st == 10011:
                lease_lost[0] = True
            if st:
                return st, b"", cur
        else:
            recall_log[target].append("open")
            if target not in recall_given and (access & 2 if target == RDELAY else access == 1):
                recall_given.add(target)
                deleg = u32(2 if target == RDELAY else 1) + u32(1) + RECALL_OTHER[target] + u32(0)
                deleg += (u32(1) + u64(1 << 20) if target == RDELAY else b"") + u32(0) * 3 + opaque(b"EVERYONE@")
        other = new_stateid(b"OP", target)
    return 0, u32(1) + other + u32(1) + u64(0) + u64(0) + u32(0x4) + bitmap([]) + deleg, target


def run_recall(name, out):
    fh = RECALL_FILES[name]
    with lock:
        recalling[0] = fh
    out.append("recall %s: answered %s" % (name, cb_results(cb_compound([cb_recall(RECALL_OTHER[fh], fh)]))))
    deadline = time.time() + 30
    while time.time() < deadline:
        with lock:
            if RECALL_END[fh] in recall_log[fh]:
                break
        time.sleep(0.1)
    time.sleep(2)  # anything sent again comes within this
    with lock:
        recalling[0] = None
    recall_report(name, out)
    if fh == RDELAY:
        out.append("recall %s: data at the server when given back %s" % (
            name, recall_at_return.get(fh, b"(not returned)").decode("latin-1").replace("\n", "|")))


def recall_report(name, out):
    with lock:
        out.append("recall %s: %s" % (name, ", ".join(recall_log[RECALL_FILES[name]])))


def exceptions_report():
    with lock:
        opens = events["opens"].count(WMODE)
        return ["exceptions: removes busy %d stuck %d" % (exc["removes"]["busy"], exc["removes"]["stuck"]),
                "exceptions: owners sent %s" % " ".join(exc["owners"]),
                "exceptions: oldsid reads of its start %d" % exc["reads"],
                "exceptions: wmode opened %d, written under %s, data %s" % (
                    opens, "another stateid" if exc["written"] and exc["refused"] not in exc["written"] else
                    "the refused stateid" if exc["written"] else "nothing",
                    objs[WMODE]["data"].decode("latin-1").strip()),
                "exceptions: truncme attributes set: %s" % (", ".join(exc["trunc"]) or "none"),
                "exceptions: odeleg setattr %s" % (" ".join(exc["odeleg"]) or "none")]


def pathname(comps):
    return u32(len(comps)) + b"".join(opaque(c) for c in comps)


def fs_locations(root, locs):
    return pathname(root) + u32(len(locs)) + b"".join(
        u32(len(servers)) + b"".join(opaque(n) for n in servers) + pathname(rp) for servers, rp in locs)


# Referrals: "elsewhere" lives on the second server (this one, answering
# on SECOND) as /export2; its first names are skipped (a scope id) or
# unknown to the box's resolver, the last resolves to SECOND.
# "misplaced" says its file system is rooted at /export, which it is not
# under; "bad-referral" lists 5000 servers.
SECOND = "192.0.2.4"
REFERRAL = add("elsewhere", 2, fileid=40)
objs[REFERRAL].update(fsid=8, referral=fs_locations(
    [b"elsewhere"], [([b"fe80::1%eth0", b"nosuch.example.test", b"far.example.test"], [b"export2"])]))
MISPLACED = add("misplaced", 2, fileid=42)
objs[MISPLACED].update(fsid=8, referral=fs_locations([b"export"], [([SECOND.encode()], [b"export2"])]))
BAD_REFERRAL = add("bad-referral", 2, fileid=43)
objs[BAD_REFERRAL].update(fsid=8, referral=pathname([b"bad-referral"]) + u32(1) + u32(5000) + opaque(b"x"))
# "bigreferral" says the same as "elsewhere" in some 3.4 KB, after nine
# long scope-id names; "rootreferral" gives its file system's root as
# "/" (no components); "bad-longreferral" takes 6 KB, past a page.
LONG_NAMES = [b"fe80::%d%%eth" % k + b"0" * 360 for k in range(9)]
BIG_REFERRAL = add("bigreferral", 2, fileid=35)
objs[BIG_REFERRAL].update(fsid=8, referral=fs_locations([b"bigreferral"], [(LONG_NAMES + [SECOND.encode()], [b"export2"])]))
ROOT_REFERRAL = add("rootreferral", 2, fileid=36)
objs[ROOT_REFERRAL].update(fsid=8, referral=fs_locations([], [([SECOND.encode()], [b"export2"])]))
LONG_REFERRAL = add("bad-longreferral", 2, fileid=37)
objs[LONG_REFERRAL].update(fsid=8, referral=fs_locations([b"bad-longreferral"], [(LONG_NAMES * 2, [b"export2"])]))
# "bad-noreferral" is a referral that lists no location at all.
NO_REFERRAL = add("bad-noreferral", 2, fileid=38)
objs[NO_REFERRAL].update(fsid=8, referral=fs_locations([b"bad-noreferral"], []))
ROOT2 = add("export2", 2, fileid=41)
objs[ROOT2]["fsid"] = 9
FAR = add("far", 1, b"served by the second server\n", fileid=44)
objs[FAR]["fsid"] = 9
REFERRAL_ATTRS = {8, 11, 24, 55}
# "nomountedon 1" (port 7003): the server says it has no mounted-on file
# ids (and gives none); a referral is then numbered by its file id.
no_mounted_on = [False]
# Migration: "moving" (fsid 12, over 4.0) and "moving41" (fsid 14, over
# 4.1) move to the second address on "migrate NAME" (port 7003): from
# then on the first address answers NFS4ERR_MOVED for anything but their
# fsid and fs_locations, which name a scope-id address and then SECOND;
# over 4.1 its SEQUENCE replies say the lease moved until the box asks.
# "moving-bad" (fsid 13) lists 5000 servers in a reply that holds one.
def migrating(name, fsid, files, locations):
    root = add(name, 2, fileid=60 + fsid * 2)
    objs[root].update(fsid=fsid, locations=locations)
    kids = {}
    for k, (fname, data) in enumerate(files):
        kids[fname] = add(fname, 1, data, fileid=80 + fsid * 4 + k)
        objs[kids[fname]].update(fsid=fsid, locations=locations)
    return root, kids


def moved_to(name):
    return fs_locations([name.encode()], [([b"fe80::1%eth0", SECOND.encode()], [name.encode()])])


MOVING, MOVING_KIDS = migrating("moving", 12, [("mdata", b"m" * 3000 + b"moved on\n"), ("mout", b"")],
                                moved_to("moving"))
MOVING41, MOVING41_KIDS = migrating("moving41", 14, [("data41", b"4" * 3000 + b"moved on\n")], moved_to("moving41"))
# "renewing" (fsid 15, over 4.0) gives its client a lease of 2 s, so that
# the client renews soon when idle: once it has moved, RENEW at the
# first address says the lease moved.
RENEWING, RENEWING_KIDS = migrating("renewing", 15, [("rdata", b"renewed elsewhere\n"), ("rlater", b"read where it went\n")], moved_to("renewing"))
for fh in [RENEWING, *RENEWING_KIDS.values()]:
    objs[fh]["lease"] = 2
MOVING_BAD, MOVING_BAD_KIDS = migrating("moving-bad", 13, [("bdata", b"bad\n")],
                                        pathname([b"moving-bad"]) + u32(1) + u32(5000) + opaque(b"x"))
WRITABLE.add(MOVING_KIDS["mout"])
MIGRATING = {"moving": (MOVING, 12), "moving41": (MOVING41, 14), "moving-bad": (MOVING_BAD, 13),
             "renewing": (RENEWING, 15)}
moved = set()  # fsids no longer at the first address
lease_moved = [False]
# A claim refused as expired says the lease went: RENEW says so too
# until a new client id is confirmed.
lease_lost = [False]
migration = {"locations": {}, "served": {}}


def moved_here(fh):
    return fh in objs and objs[fh].get("fsid") in moved and conn.c.getsockname()[0] != SECOND


# "inner" is another file system of this server (fsid 10).
INNER = add("inner", 2, fileid=48)
objs[INNER]["fsid"] = 10
DEEP = add("deep", 1, b"on the inner file system\n", fileid=49)
objs[DEEP]["fsid"] = 10
# "secure" and what is under it answer NFS4ERR_WRONGSEC to anything but
# AUTH_NULL; SECINFO lists nine entries of a kind the box cannot use,
# then AUTH_NULL.
SECURE = add("secure", 2, fileid=50)
INSIDE = add("inside", 1, b"under another flavour\n", fileid=51)
# "bad-sec" answers NFS4ERR_WRONGSEC the same way, but its SECINFO names a
# GSS mechanism of 40 bytes (no mechanism identifier is longer than 32).
BAD_SEC = add("bad-sec", 2, fileid=58)
SECURED = {SECURE, INSIDE, BAD_SEC}
SECURE_FLAVOURS = u32(10) + u32(2) * 9 + u32(0)
BAD_SEC_FLAVOURS = u32(1) + u32(6) + opaque(b"\x2a" * 40) + u32(0) + u32(1)


def ace(kind, flags, mask, who):
    return u32(kind) + u32(flags) + u32(mask) + opaque(who)


def acl_valid(b):
    """Whether B is a whole ACL as the protocol encodes it."""
    try:
        a = Unpacker(b)
        for _ in range(a.u32()):
            a.u32(), a.u32(), a.u32(), a.opaque()
        return a.pos == len(b)
    except struct.error:
        return False


# ACLs: "acl" has three entries (80 bytes), "bigacl" 125 (5004 bytes, more
# than a page); "hugeacl" claims an ACL of 2 GiB. Only uid 0 may set one.
ACL_FILE = add("acl", 1, b"acl\n", fileid=45)
objs[ACL_FILE]["acl"] = u32(3) + ace(0, 0, 0x16019f, b"OWNER@") + ace(0, 0, 0x120081, b"GROUP@") + \
    ace(0, 0, 0x120081, b"EVERYONE@")
BIG_ACL = add("bigacl", 1, b"big\n", fileid=46)
objs[BIG_ACL]["acl"] = u32(125) + b"".join(ace(0, 0, 0x120081, b"user%04d@example.test" % k) for k in range(125))
HUGE_ACL = add("hugeacl", 1, b"huge\n", fileid=47)
acl_calls = {}
PNFS_FILES = {STRIPED: b"DEV-GOOD", PNFS_OUT: b"DEV-GOOD", PNFS_OUT2: b"DEV-GOOD", RECALLED: b"DEV-GOOD",
              PNFS_OUT3: b"DEV-GOOD", PNFS_OUT4: b"DEV-GOOD",
              BAD_LAYOUT: b"DEV-GOOD", LROC: b"DEV-GOOD", LPARTIAL: b"DEV-GOOD", LBUSY: b"DEV-GOOD",
              LSTALE: b"DEV-GOOD", LTRY: b"DEV-GOOD", LGDELAY: b"DEV-GOOD", LSPARSE3: b"DEV-3STR", LCMDS: b"DEV-GOOD", LDSYNC: b"DEV-GOOD", LSMALL: b"DEV-GOOD", LBIG: b"DEV-GOOD", LCOMMIT: b"DEV-GOOD",
              LLEASE: b"DEV-GOOD", LDIRECT: b"DEV-GOOD", LSYNC: b"DEV-GOOD", LRACE: b"DEV-GOOD",
              BAD_DEV: b"DEV-BAD!", LREFUSED: b"DEV-REFR", LREFUSEDW: b"DEV-REFW", LSILENT: b"DEV-SILE",
              LCFAIL: b"DEV-CFAI", LMIX: b"DEV-GOOD", LDELAY: b"DEV-DLAY", LSESSION: b"DEV-DERR",
              LNOLAYOUT: b"DEV-DERR", LNEWDEV: b"DEV-GOOD", LNEWDS: b"DEV-NEWS"}
# The data servers' handles of each striped file: reads and writes on them
# land in the file's own data, noted per data server.
for fh in PNFS_FILES:
    for k in (0, 1):
        objs[b"DS%d" % k + fh] = {"name": "ds", "type": 1, "data": b"", "fileid": 0, "owner": b"0", "group": b"0",
                                  "ds": k, "file": fh}
pnfs_log = {fh: {"ds": [set(), set()], "mds_read": 0, "mds_write": 0, "commit": None, "commits": 0, "told": 0, "overlaps": 0, "commit_attrs": 0, "returned": False,
                 "writes": [0, 0], "unstable": 0, "ds_commits": [0, 0], "across": 0,
                 "written": [set(), set()], "rewrites": [0, 0], "commits_at_once": 0,
                 "most": [0, 0], "mds_largest": 0,
                 "mds_reads": [], "mds_writes": []} for fh in PNFS_FILES}
lease = {"lost": 0, "epoch": 0}  # SEQUENCE and CREATE_SESSION refusals to come; client id generation
ds_dead = [False, False]
ds_verf = [b"DSVERF00", b"DSVERF01"]
ds_pending = [[], []]  # (file, offset, length) written unstably, not yet committed
# The COMMITs of "out" (to both data servers) and of "lmix" (to them and
# to this server): each is held until all of the file's are in (1 s at
# most), so that COMMITs sent together are seen together.
COMMITS_TOGETHER = {PNFS_OUT: 2, LMIX: 3}
commit_cond = threading.Condition()
commits_now = {f: set() for f in COMMITS_TOGETHER}


def commit_together(f, who):
    """Holds WHO's COMMIT of F until all of F's have come (or 1 s)."""
    with commit_cond:
        now = commits_now[f]
        now.add(who)
        lg = pnfs_log[f]
        lg["commits_at_once"] = max(lg["commits_at_once"], len(now))
        commit_cond.notify_all()
        commit_cond.wait_for(lambda: lg["commits_at_once"] >= COMMITS_TOGETHER[f], timeout=1.0)
        now.discard(who)
pnfs_events = {"getdeviceinfo": 0, "out4_dropped": False, "out3_restarted": False, "lcfail_refused": False}
# Per file: the layout stateid's sequence id last handed out, each
# LAYOUTGET as (stateid kind, I/O mode, offset, length, minimum length),
# each LAYOUTRETURN's I/O mode, sequence id and whether it was the current one, the
# recalls fired from a data-server READ and their answers.
layout_seq = {fh: 0 for fh in PNFS_FILES}
layout_gets = {fh: [] for fh in PNFS_FILES}
layout_returns = {fh: [] for fh in PNFS_FILES}
layout_armed, layout_stale, layout_fired = {}, {}, []
CHILDREN = {"good": GOOD, "named": NAMED, "stranger": STRANGER, "deleg-r": DELEG_R, "deleg-w": DELEG_W,
            "revoked": REVOKED, "striped": STRIPED, "recalled": RECALLED, "out": PNFS_OUT, "out2": PNFS_OUT2, "out3": PNFS_OUT3, "out4": PNFS_OUT4, "bad-layout": BAD_LAYOUT, "bad-dev": BAD_DEV,
            "locked": LOCKED, "lockgone": LOCKGONE, "opengone": OPENGONE, **BADS}
BAD_ALIAS = add("bad-alias", 2, fileid=81)
# Symbolic links: one to "good", and one whose text is empty (no path).
LINK = add("link", 5, b"good", fileid=82)
EMPTY_LINK = add("emptylink", 5, b"", fileid=83)
# The referrals are found by name only: no listing crosses them.
DIRS = {ROOT: {**CHILDREN, "bad-alias": BAD_ALIAS, "elsewhere": REFERRAL, "misplaced": MISPLACED, "bad-referral": BAD_REFERRAL,
              "bigreferral": BIG_REFERRAL, "rootreferral": ROOT_REFERRAL, "bad-longreferral": LONG_REFERRAL, "bad-noreferral": NO_REFERRAL,
              "acl": ACL_FILE, "bigacl": BIG_ACL, "hugeacl": HUGE_ACL, "inner": INNER, "secure": SECURE, "bad-sec": BAD_SEC, "link": LINK, "emptylink": EMPTY_LINK,
              "keep40": KEEP40, "forget40": FORGET40, "legacy": LEGACY, "wronged": WRONGED, "moving": MOVING, "moving41": MOVING41,
              "moving-bad": MOVING_BAD, "renewing": RENEWING, "openmode": OPENMODE, **EXCEPTION_FILES,
              **RECALL_FILES, "cstuck": CSTUCK, "cexp": CEXP, **LAYOUT_FILES, "bulk": BULK, "bulk-out": BULK_OUT, "cslot": CSLOT,
              "seqfault": SEQFAULT, "rclbad": RCLBAD, "rclstale": RCLSTALE, "lkstale": LKSTALE, "nolocktype": NOLOCKTYPE,
              "badseqid": BADSEQID},
        ROOT2: {"far": FAR}, INNER: {"deep": DEEP}, SECURE: {"inside": INSIDE},
        MOVING: MOVING_KIDS, MOVING41: MOVING41_KIDS, RENEWING: RENEWING_KIDS, MOVING_BAD: MOVING_BAD_KIDS,
        BAD_ALIAS: {"bad-self": BAD_ALIAS, "bad-up": ROOT, "good": GOOD}}
LISTED = {ROOT: CHILDREN, ROOT2: DIRS[ROOT2], INNER: DIRS[INNER], SECURE: DIRS[SECURE],
          BAD_ALIAS: {"bad-self": BAD_ALIAS, "good": GOOD}}
# Delegation stateids ("other" parts) by file, and what the box did with them.
DELEG_OTHER = {DELEG_R: b"DELEG-READ!!", DELEG_W: b"DELEG-WRITE!", REVOKED: b"DELEG-REVOK!", ODELEG: b"DELEG-OMODE!"}
events = {"returned": [], "claimed": [], "order": [], "at_return": {}, "tested": [], "freed": [], "opens": [],
          "locks": [], "revoked_at": None, "far_by": set(), "secinfo": [], "secure_by": set(),
          "refused40_at": None, "sized": [], "openmode": [], "free_calls": 0,
          "deleg_writes": []}  # deleg-w's WRITEs: [under the delegation's stateid, a GETATTR after it]
free_delay = [0]  # FREE_STATEIDs still to answer NFS4ERR_DELAY
# Stateids handed out: open stateids ("OP", a count, the handle), lock
# stateids ("LK", a count, the handle); the newest per file, and those
# the server has forgotten.
state_count = [0]
current_open, current_lock, forgotten = {}, {}, set()


def new_stateid(kind, fh):
    state_count[0] += 1
    return kind + struct.pack(">I", state_count[0]) + fh
cb = {"addr": None, "ident": None}
lock = threading.Lock()
conn = threading.local()  # the connection a request came on
# 4.1: the sessions made, with the connection their back channel uses.
sessions = {}
mds_sessions = []  # those of the metadata server's clients, newest last
session_addr = {}  # the address each session was made on
client_ids = []  # the metadata server's EXCHANGE_IDs: (client owner, implementation ids)
slots_asked = []  # the fore-channel slots each CREATE_SESSION asked for
bc_replies = {}
# The sessions whose back channel was lost and is shown in SEQUENCE,
# the BIND_CONN_TO_SESSION calls each had, and flags SEQUENCE carries.
path_down, binds, seq_flags = set(), {}, {}
revoked_deleg = set()  # the "other" fields of delegations revoked on command
flag_at = [0]  # the OPENs seen when a state flag was raised
bc_seqs = {}  # the last back-channel sequence id of each session the recalls went to
ranges = {59: 0, 62: 0, 69: 0}  # ALLOCATE, DEALLOCATE and SEEK calls
lease_asked = [0]  # GETATTRs of the root asking for the lease time alone
# Slots: (granted, highest, target highest slot id) once set; the
# highest slot used since, and the first sequence id seen on each.
slot_plan = []
# "grant N": without a plan, sessions made from now on have N slots, all
# of them wanted (SEQUENCE holds nothing).
slot_grant = [1]
# "chansize N": sessions made later on the metadata server are granted
# requests and replies of at most N bytes, and a READ or WRITE whose data
# and COMPOUND (904 and 1044 bytes at most) would not fit is refused
# (NFS4ERR_REP_TOO_BIG, NFS4ERR_REQ_TOO_BIG); "chanlog" tells the largest
# READ and WRITE asked for and the refusals since.
chan_size = [0]
# "longids 1": EXCHANGE_ID answers with a server owner, scope and
# implementation domain and name of 1024 bytes each, the most allowed.
long_ids = [False]
# "dsonly 1": EXCHANGE_ID says the server is a pNFS data server only.
ds_only = [False]
chan_log = {"read": 0, "write": 0, "refused": 0}
slot_log = {"top": -1, "first": {}}
# "slotfill": SEQUENCEs are held until as many calls wait as the plan
# has slots (or 10 s pass), so that every slot is busy at once however
# slowly the box runs; then each is answered after 30 ms.
slot_fill = {"want": 0, "until": 0.0}
# "slotfill N" holds them until N calls wait; the most calls seen in
# flight during a fill, and whether their slot ids were all different.
slot_peak = {"calls": 0, "distinct": False}
bc_cond = threading.Condition(lock)

SUPPORTED = [0, 1, 2, 3, 4, 5, 6, 8, 10, 11, 12, 13, 19, 24, 20, 21, 22, 23, 27, 28, 29, 30, 31, 33, 35, 36, 37, 41, 42, 43,
             44, 45, 47, 51, 52, 53, 55, 62, 68]


def mdsthreshold(fh):
    """threshold_item4 list: the file layout's hints, or none."""
    if fh not in THRESHOLD:
        return u32(0)
    bits, rd = THRESHOLD[fh]
    return u32(1) + u32(1) + u32(1) + u32(bits) + u32(8) + u64(rd)


# The inner file system and the referral's take shorter names.
NAME_MAX = {10: 100, 9: 120}


def attr_value(bit, o, fh):
    t = lambda s: u64(s) + u32(0)
    size = len(o["data"]) if o["type"] == 1 else 4096
    return {
        0: lambda: bitmap([b for b in SUPPORTED if b != 55 or not no_mounted_on[0]]), 1: lambda: u32(o["type"]), 2: lambda: u32(0), 3: lambda: u64(NOW + o.get("change", 0)),
        4: lambda: u64(size), 5: lambda: u32(1), 6: lambda: u32(1),
        8: lambda: u64(o.get("fsid", 7)) + u64(o.get("fsid", 7)),
        12: lambda: o.get("acl", u32(1) + ace(0, 0, 0x120081, b"EVERYONE@")), 13: lambda: u32(0xf),
        10: lambda: u32(o.get("lease", 60)), 11: lambda: u32(10019 if "referral" in o else 0), 24: lambda: o.get("referral", o.get("locations", u32(0) + u32(0))), 19: lambda: opaque(fh), 20: lambda: u64(o["fileid"]),
        21: lambda: u64(1000), 22: lambda: u64(1000), 23: lambda: u64(2000), 27: lambda: u64(1 << 40),
        28: lambda: u32(32000), 29: lambda: u32(NAME_MAX.get(o.get("fsid", 7), 255)), 30: lambda: u64(65536), 31: lambda: u64(65536),
        33: lambda: u32(0o755 if o["type"] == 2 else 0o644), 35: lambda: u32(1), 36: lambda: opaque(o["owner"]),
        37: lambda: opaque(o["group"]), 41: lambda: u32(0) + u32(0), 42: lambda: u64(1 << 30), 43: lambda: u64(1 << 30),
        44: lambda: u64(1 << 31), 45: lambda: u64(size), 47: lambda: t(NOW), 51: lambda: u64(0) + u32(1),
        52: lambda: t(NOW), 53: lambda: t(NOW), 55: lambda: u64(o["fileid"]), 62: lambda: u32(1) + u32(1), 68: lambda: mdsthreshold(fh),
    }[bit]()


def referral_attrs():
    return REFERRAL_ATTRS | {20} if no_mounted_on[0] else REFERRAL_ATTRS


def fattr(words, fh, hostile=False):
    o = objs[fh]
    bits = [w * 32 + b for w, word in enumerate(words[:3]) for b in range(32) if word >> b & 1 and
            (w * 32 + b) in SUPPORTED and not (w * 32 + b == 55 and no_mounted_on[0]) and
            ("referral" not in o or w * 32 + b in referral_attrs())]
    vals = b"".join(attr_value(b, o, fh) for b in bits)
    if not hostile:
        return bitmap(bits) + opaque(vals)
    if o["name"] == "bad-bitmap":
        return u32(1000) + u32(0xFFFFFFFF) * 3 + opaque(vals)
    if o["name"] == "bad-attrlen":
        return bitmap(bits) + u32(len(vals) + 4000) + vals
    if o["name"] == "bad-type" and 1 in bits:
        vals = b"".join(u32(12) if b == 1 else attr_value(b, o, fh) for b in bits)
    if o["name"] == "bad-owner" and 36 in bits:
        vals = b"".join(opaque(b"7" * 4096) if b == 36 else attr_value(b, o, fh) for b in bits)
    return bitmap(bits) + opaque(vals)


# ---- COMPOUND ----

clientid = 0x1234

# The second address is another server ("different": its own confirm
# verifier and server owner, though the same client id) or this one reached again ("same"); "delay"
# and "inuse" (the same server) make its next SETCLIENTID answer DELAY or
# CLID_INUSE once; "hold" (the same server) holds the first address's
# answer to the next SETCLIENTID_CONFIRM 3 s.
trunk = {"mode": "different", "delay": 0, "inuse": 0, "hold": 0}
setclientid_at = {}  # SETCLIENTIDs by address, since "setclientids" last asked


def other_server():
    """0 for this server, 1 for the second address as another, 2 and 3
    for the data servers (servers of their own)."""
    addr, port = conn.c.getsockname()[:2]
    if port != 2049:
        return 2 + port - 2050
    return int(addr == SECOND and trunk["mode"] != "same")


# The state manager's checks (port 7003): "forget40 HOLD" has the server
# forget the 4.0 client id (OPEN and RENEW answered NFS4ERR_STALE_CLIENTID
# until SETCLIENTID) and hold its first SETCLIENTID answer HOLD seconds;
# "losesession N" forgets the newest 4.1 session (its SEQUENCEs answered
# NFS4ERR_BADSESSION) and answers the next N CREATE_SESSIONs
# NFS4ERR_SEQ_MISORDERED ("misorder N" only the latter, for a new
# client); "cbdown40" has the next RENEW say the server cannot call us
# back (NFS4ERR_CB_PATH_DOWN); "bcfault" has SEQUENCE say the back channel
# failed and cannot be reached (0x401) until a new session is made;
# "managerlog" tells what the box asked for since (and how many
# EXCHANGE_IDs came with the verifier of a purge).
MGR_COUNTED = {35: "SETCLIENTID", 30: "RENEW", 42: "EXCHANGE_ID", 43: "CREATE_SESSION", 41: "BIND_CONN_TO_SESSION"}
mgr = {"forgotten": False, "hold": 0.0, "dead": None, "misorder": 0, "cbdown": 0, "asked": {}}


def manager_op(op, a):
    """None, or (status, result) for the calls the state manager's
    checks refuse."""
    if conn.c.getsockname()[1] != 2049:
        return None
    hold = 0.0
    with lock:
        if op in MGR_COUNTED:
            name = MGR_COUNTED[op]
            mgr["asked"][name] = mgr["asked"].get(name, 0) + 1
        if op == 35:
            mgr["forgotten"] = False
            hold, mgr["hold"] = mgr["hold"], 0.0
        elif op in (18, 30) and mgr["forgotten"]:
            return 10022, b""
        elif op == 30 and mgr["cbdown"]:
            mgr["cbdown"] -= 1
            return 10048, b""
        elif op == 43 and mgr["misorder"]:
            mgr["misorder"] -= 1
            return 10063, b""
        elif op == 53 and mgr["dead"]:
            start = a.pos
            if a.fixed(16) == mgr["dead"]:
                return 10052, b""
            a.pos = start
    if hold:
        time.sleep(hold)
    return None


def compound(a):
    a.opaque()  # tag
    minor = a.u32()
    n = a.u32()
    cur = None
    saved = None
    results = []
    status = 0
    fault = None
    op = None
    for _ in range(n):
        prev_op, op = op, a.u32()
        res = b""
        st = 0
        if cur in SECURED and op not in (22, 24, 31, 32, 33, 52):
            if conn.flavour != 0:
                results.append(u32(op) + u32(10016))
                status = 10016
                break
            with lock:
                events["secure_by"].add(conn.flavour)
        if moved_here(cur) and op not in (22, 24, 31, 32, 9, 30):
            results.append(u32(op) + u32(10019))  # moved: asked where it went
            status = 10019
            if op == 10:
                with lock:
                    lease_moved[0] = False
            break
        hit = manager_op(op, a)
        if hit is None:
            hit = exceptions_op(op, cur, a)
        if hit is None:
            hit = recall_op(op, cur, a)
        if hit is not None:
            st, res = hit[:2]
            cur = hit[2] if len(hit) > 2 else cur
        elif op == 22:  # PUTFH
            fh = a.opaque()
            if fh in objs:
                cur = fh
            else:
                st = 10001
        elif op == 24:  # PUTROOTFH
            cur = ROOT
        elif op == 32:
            saved = cur
        elif op == 31:
            cur = saved
        elif op == 15:  # LOOKUP
            name = a.opaque().decode("latin-1")
            if cur == ROOT and name == "export2" and conn.c.getsockname()[0] == SECOND:
                cur = ROOT2
            elif cur in DIRS and name in DIRS[cur]:
                cur = DIRS[cur][name]
                if name in BAD and name not in ("bad-read", "bad-dir", "bad-loop"):
                    fault = name
            elif name.startswith("badname"):
                st = 10041  # a name the server cannot hold
            else:
                st = 2
        elif op == 10 and "referral" in objs[cur]:
            st = 10019  # moved: its file system is elsewhere
        elif op == 10:  # GETFH
            res = opaque(b"F" * 200) if objs[cur]["name"] == "bad-fh" and fault else opaque(cur)
        elif op == 69:  # SEEK (busy once): data right where it is asked for
            a.fixed(16)
            off, _ = a.u64(), a.u32()
            with lock:
                ranges[69] += 1
                if ranges[69] == 1:
                    st = 10008
            res = u32(0) + u64(off)
        elif op in (59, 62):  # ALLOCATE (not had), DEALLOCATE (busy once)
            a.fixed(16), a.u64(), a.u64()
            with lock:
                ranges[op] += 1
                if op == 59:
                    st = 10004
                elif ranges[op] == 1:
                    st = 10008
        elif op == 9 and prev_op == 38 and cur == WGAFAIL:  # GETATTR after a WRITE
            a.bitmap()
            with lock:
                wgafail_refused[0] += 1
            st = 10006
        elif op == 9:  # GETATTR
            want = a.bitmap()
            if prev_op == 38 and cur == DELEG_W and events["deleg_writes"]:
                with lock:
                    events["deleg_writes"][-1][1] = True
            if prev_op == 49 and cur in pnfs_log:
                # The attributes a LAYOUTCOMMIT changed, asked in its own COMPOUND.
                with lock:
                    pnfs_log[cur]["commit_attrs"] += 1
            if cur == ROOT and want == [1 << 10]:
                with lock:
                    lease_asked[0] += 1
            if want and want[0] & 1 << 12:
                with lock:
                    acl_calls.setdefault(cur, [0, 0])[0] += 1
            if cur in objs and objs[cur].get("fsid") in moved and want and want[0] & 1 << 24:
                with lock:
                    f = objs[cur]["fsid"]
                    migration["locations"][f] = migration["locations"].get(f, 0) + 1
            if ("referral" in objs[cur] or moved_here(cur)) and any(w * 32 + b not in referral_attrs() for w, word in enumerate(want)
                                               for b in range(32) if word >> b & 1):
                st = 10019
            elif cur == HUGE_ACL and want and want[0] & 1 << 12:
                res = bitmap([12]) + u32(0x7FFFFFFF) + u32(1) + ace(0, 0, 0, b"EVERYONE@")
            else:
                res = fattr(want, cur, fault == objs[cur]["name"])
        elif op == 33:  # SECINFO: the flavours of a name
            name = a.opaque().decode("latin-1")
            with lock:
                events["secinfo"].append("SECINFO " + name)
            target = DIRS.get(cur, {}).get(name)
            res = (BAD_SEC_FLAVOURS if target == BAD_SEC else SECURE_FLAVOURS) if target in SECURED else u32(1) + u32(1)
            cur = None
        elif op == 52:  # SECINFO_NO_NAME: those of the current handle
            a.u32()
            with lock:
                events["secinfo"].append("SECINFO_NO_NAME " + objs[cur]["name"])
            res = (BAD_SEC_FLAVOURS if cur == BAD_SEC else SECURE_FLAVOURS) if cur in SECURED else u32(1) + u32(1)
            cur = None
        elif op == 27 and objs[cur]["type"] == 5:  # READLINK: the link's text
            res = opaque(objs[cur]["data"])
        elif op == 3:  # ACCESS
            want = a.u32()
            res = u32(want) + u32(want)
        elif op == 35:  # SETCLIENTID
            a.fixed(8)
            owner = a.opaque()
            a.u32()
            netid = a.opaque()
            raddr = a.opaque().decode("latin-1").split(".")
            ident = a.u32()
            with lock:
                cb["addr"] = (".".join(raddr[:4]), int(raddr[4]) * 256 + int(raddr[5]))
                cb["ident"] = ident
                cb["said"] = "%s %s, owner %s" % (netid.decode("latin-1"), cb["addr"][0], owner.decode("latin-1"))
                here = conn.c.getsockname()[0]
                setclientid_at[here] = setclientid_at.get(here, 0) + 1
            second = conn.c.getsockname()[0] == SECOND
            with lock:
                for k, refusal in (("inuse", 10017), ("delay", 10008)):
                    if second and trunk[k]:
                        trunk[k] -= 1
                        st = refusal
                        break
            res = u64(clientid) + (b"CONFIRM2" if other_server() else b"CONFIRM!")
            if st == 10017:  # the client already holding the name
                res = opaque(b"tcp") + opaque(b"192.0.2.9.4.1")
        elif op == 36:  # SETCLIENTID_CONFIRM: only what this server's SETCLIENTID gave
            a.u64()
            with lock:
                hold = trunk["hold"] and conn.c.getsockname()[0] != SECOND
                if hold:
                    trunk["hold"] = 0
            if hold:
                time.sleep(3)
            if a.fixed(8) != (b"CONFIRM2" if other_server() else b"CONFIRM!"):
                st = 10022
            else:
                lease_lost[0] = False
        elif op == 30:  # RENEW
            a.u64()
            if lease_lost[0]:
                st = 10011
            elif lease_moved[0] and conn.c.getsockname()[0] != SECOND:
                st = 10031
                with lock:
                    lease_moved[0] = False  # said once
        elif op == 42:  # EXCHANGE_ID
            # A verifier no boot has (0 s, 1000000001 ns): the manager purging our state.
            if a.fixed(8) == u32(0) + u32(1000000001) and conn.c.getsockname()[1] == 2049:
                with lock:
                    mgr["asked"]["purge verifier"] = mgr["asked"].get("purge verifier", 0) + 1
            owner = a.opaque()
            a.u32(), a.u32()
            impl = [(a.opaque(), a.opaque(), a.u64(), a.u32()) for _ in range(a.u32())]
            if conn.c.getsockname()[1] == 2049:
                with lock:
                    client_ids.append((owner, impl))
            other = other_server()
            ids = [b"peer%d" % other if other else b"peer", b"peer", b"peer.test", b"scripted peer"]
            if long_ids[0]:
                ids = [x.ljust(1024, b"-") for x in ids]
            res = (u64(clientid + 1 + (lease["epoch"] << 8)) + u32(1) + u32(0x40000 if ds_only[0] else 0x10000) +
                   u32(0) + u64(1 + other) +
                   opaque(ids[0]) + opaque(ids[1]) + u32(1) + opaque(ids[2]) + opaque(ids[3]) + u64(1700000000) + u32(5))
        elif op == 43 and lease["lost"] == 1 and conn.c.getsockname()[1] == 2049:  # of a forgotten client
            with lock:
                lease["lost"] = 0
                lease["epoch"] += 1
            st = 10022
        elif op == 43:  # CREATE_SESSION
            a.u64()
            seq = a.u32()
            flags = a.u32()
            chans = [[a.u32() for _ in range(6)] + [a.bitmap()] for _ in range(2)]
            if conn.c.getsockname()[1] == 2049:
                with lock:
                    slots_asked.append(chans[0][5])
            a.u32()
            for _ in range(a.u32()):
                if a.u32() == 1:
                    a.u32(), a.opaque(), a.u32(), a.u32(), a.bitmap()
            sid = b"SESSION" + struct.pack(">I", len(sessions) + 1) + b"\0" * 5
            with lock:
                sessions[sid] = conn.c if flags & 2 else None
                session_addr[sid] = conn.c.getsockname()[0]
                if flags & 2 and conn.c.getsockname()[1] == 2049:
                    mds_sessions.append(sid)
            res = sid + u32(seq) + u32(flags & 2)
            with lock:
                grant = slot_plan[0] if slot_plan else slot_grant[0]
            if chan_size[0] and conn.c.getsockname()[1] == 2049:
                chans[0][1] = min(chans[0][1], chan_size[0])
                chans[0][2] = min(chans[0][2], chan_size[0])
            for k, ch in enumerate(chans):
                res += b"".join(u32(v) for v in ch[:5]) + u32(grant if k == 0 else 1) + u32(0)
        elif op == 53 and lease["lost"] == 2 and conn.c.getsockname()[1] == 2049:  # SEQUENCE of a forgotten client
            a.fixed(16), a.u32(), a.u32(), a.u32(), a.u32()
            with lock:
                lease["lost"] = 1
            st = 10052
        elif op == 53:  # SEQUENCE
            sid, sq, slot = a.fixed(16), a.u32(), a.u32()
            a.u32(), a.u32()
            flags = 0x80 if lease_moved[0] else 0
            with lock:
                # A session that asked for a back channel we cannot reach.
                if sid in path_down and sessions.get(sid) is None:
                    flags |= 0x200
                flags |= seq_flags.get(sid, 0)
            faulted, st = seq_fault_hit(a, slot, sq)
            highest = target = 0
            with lock:
                if slot_plan:
                    _, highest, target = slot_plan
                    slot_log["top"] = max(slot_log["top"], slot)
                    slot_log["first"].setdefault(slot, sq)
            if slot_plan and not faulted:  # the fill counts other calls
                hold_for_slots(slot)
            else:
                highest = target = slot_grant[0] - 1
            conn.seq_sid = sid
            res = sid + u32(sq) + u32(slot) + u32(highest) + u32(target) + u32(flags)
        elif op == 41:  # BIND_CONN_TO_SESSION
            sid, want = a.fixed(16), a.u32()
            a.u32()
            with lock:
                if sid not in sessions:
                    st = 10052
                else:
                    binds[sid] = binds.get(sid, 0) + 1
                    if want & 2:
                        sessions[sid] = conn.c
                    res = sid + u32(3 if want & 2 else 1) + u32(0)
        elif op == 58:  # RECLAIM_COMPLETE
            a.u32()
            with lock:
                events["order"].append("RECLAIM_COMPLETE")
                for k in seq_flags:
                    seq_flags[k] &= ~0x100
        elif op == 44:  # DESTROY_SESSION
            a.fixed(16)
        elif op == 18:  # OPEN
            access, create, claim, deleg_sid, target = open_args(a, cur)
            # The directory as it stands: an OPEN changes no name in it.
            dir_change = u64(NOW + objs[cur].get("change", 0)) if cur in objs else u64(0)
            if create and cur == ROOT and conn.create_name.startswith("excl"):
                st, target = exclusive_create(conn.create_name, *conn.create)
            elif create and not (target in objs and conn.create[0] == 0):
                # No new names in the tree; an unchecked create of a name
                # that is there opens it, as a server must.
                st = 30  # read-only tree
            if not st and target is None and conn.create_name.startswith("badname"):
                st = 10041  # a name the server cannot hold
            if not st and claim == 1 and target in (RCLBAD, RCLSTALE):
                with lock:
                    if target in current_open:
                        reclaim_refused.add(current_open[target])
                st = 10034 if target == RCLBAD else 10023  # NFS4ERR_RECLAIM_BAD, NFS4ERR_STALE_STATEID
            if not st and target is None and cur == ROOT and conn.create_name == "opendir":
                target = OPENDIR
                with lock:
                    opendir_log.append("OPEN")
            if not st and target == BADSEQID and not badseqid_refused[0]:
                with lock:
                    badseqid_refused[0] = True
                st = 10026  # out of sequence
            if not st:
                if target in objs and (objs[target]["type"] == 1 or target == OPENDIR):
                    cur = target
                    deleg = u32(0)
                    if claim in (2, 5):
                        with lock:
                            events["claimed"].append(deleg_sid[4:])
                            events["order"].append("OPEN-claim")
                    elif claim == 1:
                        # A read delegation claimed back is given back.
                        with lock:
                            events["order"].append("OPEN-previous" + ("-read" if conn.prev_deleg == 1 else ""))
                        if conn.prev_deleg == 1 and cur == DELEG_R:
                            deleg = u32(1) + u32(1) + DELEG_OTHER[cur] + u32(0) + u32(0) * 3 + opaque(b"EVERYONE@")
                    elif cur in (DELEG_R, REVOKED, ODELEG) and access == 1:
                        deleg = u32(1) + u32(1) + DELEG_OTHER[cur] + u32(0) + u32(0) * 3 + opaque(b"EVERYONE@")
                    elif cur == DELEG_W and access & 2:
                        deleg = (u32(2) + u32(1) + DELEG_OTHER[cur] + u32(0) + u32(1) + u64(1 << 20) +
                                 u32(0) * 3 + opaque(b"EVERYONE@"))
                    with lock:
                        other = current_open[cur] = new_stateid(b"OP", cur)
                        events["opens"].append(cur)
                    rflags = 0 if cur == NOLOCKTYPE else 0x4
                    res = u32(1) + other + u32(1) + dir_change + dir_change + u32(rflags) + bitmap([]) + deleg
                else:
                    st = 2
        elif op == 34:  # SETATTR: the ACL, or the size of a writable file
            sid = a.fixed(16)
            words = a.bitmap()
            value = a.opaque()
            if cur in excl_files:
                # The attributes of an exclusive create, taken as sent.
                bits = [w * 32 + b for w, word in enumerate(words) for b in range(32) if word >> b & 1]
                with lock:
                    excl_log.append("SETATTR " + ",".join(str(b) for b in bits))
                res = bitmap(bits)
            elif cur == OPENMODE:
                with lock:
                    events["openmode"].append("size" if words and words[0] & 1 << 4 else "other")
                st = 10038
            elif words and words[0] == 1 << 4 and cur in WRITABLE and len(value) >= 8:  # times may follow
                with lock:
                    events["sized"].append((cur, sid[4:6]))
                    size = struct.unpack(">Q", value[:8])[0]
                    objs[cur]["data"] = objs[cur]["data"][:size].ljust(size, b"\0")
                    objs[cur]["change"] = objs[cur].get("change", 0) + 1
                res = bitmap([4])
            elif words != [1 << 12]:
                st = 10004  # not supported here
            elif getattr(conn, "uid", 0) != 0:
                st = 1  # only the owner's superuser
            elif not acl_valid(value):
                st = 22
            else:
                with lock:
                    objs[cur]["acl"] = value
                    objs[cur]["change"] = objs[cur].get("change", 0) + 1
                    acl_calls.setdefault(cur, [0, 0])[1] += 1
            res = bitmap([12] if st == 0 else [])
        elif op == 4:  # CLOSE
            a.u32()
            if cur == OPENDIR:
                with lock:
                    opendir_log.append("CLOSE")
            res = u32(2) + a.fixed(16)[4:]
        elif op == 12:  # LOCK
            ltype, reclaim = a.u32(), a.u32()
            a.u64(), a.u64()
            if cur == LOCKW:
                with lock:
                    lockw_types.append(str(ltype))
            if cur == NOLOCKTYPE:
                with lock:
                    nolocktype_locks[0] += 1
            if a.u32():  # a new lock owner, introduced by its open
                a.u32(), a.fixed(16), a.u32(), a.u64(), a.opaque()
            else:
                a.fixed(16), a.u32()
            if cur == LKSTALE and reclaim and not lkstale_refused[0]:
                with lock:
                    lkstale_refused[0] = True
                    mgr["forgotten"] = True
                st = 10022
            else:
                with lock:
                    other = current_lock[cur] = new_stateid(b"LK", cur)
                    events["locks"].append(cur)
                res = u32(1) + other
        elif op == 39:  # RELEASE_LOCKOWNER
            a.u64(), a.opaque()
        elif op == 13:  # LOCKT
            a.u32(), a.u64(), a.u64(), a.u64(), a.opaque()
            if cur == LOCKGRACE:
                with lock:
                    exc["lockt"] += 1
                    if exc["lockt"] == 1:
                        st = 10013
        elif op == 14:  # LOCKU
            a.u32(), a.u32()
            sid = a.fixed(16)
            a.u64(), a.u64()
            res = u32(struct.unpack(">I", sid[:4])[0] + 1) + sid[4:]
        elif op == 38 and "ds" in objs[cur]:  # WRITE on a data server
            a.fixed(16)
            off, stable, data = a.u64(), a.u32(), a.opaque()
            f = objs[cur]["file"]
            o = objs[f]
            k = objs[cur]["ds"]
            # Only the writes of "out" wait to be seen together.
            n = calls_at_once(pnfs_log[f]["most"][k] if f == PNFS_OUT else 2)
            with lock:
                pnfs_log[f]["most"][k] = max(pnfs_log[f]["most"][k], n)
                if f == PNFS_OUT2 and k == 1 and pnfs_log[PNFS_OUT2]["ds"][1]:
                    ds_dead[1] = True  # dies with its second write of out2, unanswered
                    raise ConnectionAbortedError
                if f == PNFS_OUT4 and k == 1 and not pnfs_events["out4_dropped"]:
                    pnfs_events["out4_dropped"] = True
                    ds_dead[1] = True  # until "revive"
                    raise ConnectionAbortedError
                d = o["data"]
                o["data"] = d[:off] + b"\0" * max(0, off - len(d)) + data + d[off + len(data):]
                if off < LPARTIAL_END < off + len(data):
                    pnfs_log[f]["across"] += 1
                pnfs_log[f]["ds"][k].update(range(off // STRIPE_UNIT, (off + len(data) - 1) // STRIPE_UNIT + 1))
                pnfs_log[f]["writes"][k] += 1
                if off in pnfs_log[f]["written"][k]:
                    pnfs_log[f]["rewrites"][k] += 1
                pnfs_log[f]["written"][k].add(off)
                if stable == 0:
                    pnfs_log[f]["unstable"] += 1
                    if f != LDSYNC:
                        ds_pending[k].append((f, off, len(data)))
                verf = b"WRITEVER" if f == LCMDS else ds_verf[k]
                committed = (1 if f == LDSYNC else 0) if stable == 0 else 2
            res = u32(len(data)) + u32(committed) + verf
        elif op == 5 and "ds" in objs[cur]:  # COMMIT on a data server
            a.u64(), a.u32()
            f = objs[cur]["file"]
            k = objs[cur]["ds"]
            if f in COMMITS_TOGETHER:
                commit_together(f, k)
            with lock:
                refused = f == LCFAIL and k == 1 and not pnfs_events["lcfail_refused"]
                restarted = f == PNFS_OUT3 and k == 0 and not pnfs_events["out3_restarted"]
                if refused:
                    pnfs_events["lcfail_refused"] = True
                    st = 5  # NFS4ERR_IO
                if restarted:
                    pnfs_events["out3_restarted"] = True
                    ds_verf[0] = b"DSREBOOT"
                if refused or restarted:
                    # What it had not made stable of the file is gone.
                    for pf, poff, n in ds_pending[k]:
                        if pf == f:
                            d = objs[pf]["data"]
                            objs[pf]["data"] = d[:poff] + b"\0" * len(d[poff:poff + n]) + d[poff + n:]
                ds_pending[k] = [p for p in ds_pending[k] if p[0] != f]
                pnfs_log[f]["ds_commits"][k] += 1
                verf = ds_verf[k]
            res = verf
        elif op == 25 and "ds" in objs[cur] and ds_read_refusal(cur):  # a data server refusing a READ
            a.fixed(16), a.u64(), a.u32()
            st = DS_READ_ERRORS[objs[cur]["file"]]
        elif op == 25 and "ds" in objs[cur]:  # READ on a data server
            a.fixed(16)
            off, count = a.u64(), a.u32()
            if objs[cur]["file"] in STRIPE_MAP and conn.c.getsockname()[1] != 2050 + objs[cur]["ds"]:
                with lock:
                    pnfs_log[objs[cur]["file"]]["wrong_server"] = True  # another data server's handle
            with lock:
                kind = layout_armed.pop(objs[cur]["file"], None)
            if kind:
                # The box's read holds its layout segment meanwhile.
                layout_fired.append("%s %s" % (kind, layout_recall(kind, objs[cur]["file"])))
            o = objs[objs[cur]["file"]]
            data = o["data"][off:off + count]
            with lock:
                if off < LPARTIAL_END < off + len(data):
                    pnfs_log[objs[cur]["file"]]["across"] += 1
                if data:
                    pnfs_log[objs[cur]["file"]]["ds"][objs[cur]["ds"]].update(
                        range(off // STRIPE_UNIT, (off + len(data) - 1) // STRIPE_UNIT + 1))
            res = u32(1 if off + len(data) >= len(o["data"]) else 0) + opaque(data)
        elif op == 50:  # LAYOUTGET
            a.u32(), a.u32()
            iomode = a.u32()
            loff, llen, lmin, lsid = a.u64(), a.u64(), a.u64(), a.fixed(16)
            a.u32()
            if cur not in PNFS_FILES:
                st = 10059  # layout unavailable
            else:
                unit = 0 if cur == BAD_LAYOUT else STRIPE_UNIT | (2 if cur == LCMDS else 0)
                dev_tail = b"\0" * 8
                if cur in (LNEWDEV, LNEWDS):
                    with lock:
                        newdev_count[0] += 1
                        dev_tail = u64(newdev_count[0])
                body = (PNFS_FILES[cur] + dev_tail + u32(unit) + u32(0) + u64(0) + u32(2) +
                        opaque(b"DS0" + cur) + opaque(b"DS1" + cur))
                with lock:
                    kind = "layout" if lsid[4:10] == b"LAYOUT" else "open"
                    layout_gets[cur].append("%s %d %d %d %d" % (kind, iomode, loff, llen if llen < 1 << 63 else -1,
                                                                lmin))
                    if cur in (LTRY, LGDELAY) and len(layout_gets[cur]) == 1:
                        seq = None
                    elif layout_stale.pop(cur, None):
                        seq = layout_seq[cur]  # as old as the recall: raced it
                    else:
                        layout_seq[cur] += 1
                        seq = layout_seq[cur]
                start, length = 0, (1 << 64) - 1
                if cur == LPARTIAL:
                    # From where it was asked, ending mid-stripe unless past that.
                    start = loff
                    if loff < LPARTIAL_END:
                        length = LPARTIAL_END - loff
                if cur == LMIX:
                    length = 65536
                if seq is None:
                    st = 10058 if cur == LTRY else 10008  # try later, busy
                elif cur == LMIX and len(layout_gets[cur]) > 1:
                    st = 10059  # layout unavailable
                layout = u64(start) + u64(length) + u32(iomode) + u32(1) + opaque(body)
                # "striped" comes with its layout twice: only the first counts.
                layouts = u32(2) + layout * 2 if cur == STRIPED else u32(1) + layout
                res = b"" if st else (u32(1 if cur in (LROC, LNEWDEV, LNEWDS) else 0) + u32(seq) + b"LAYOUT" + cur[:6] + layouts)
        elif op == 47:  # GETDEVICEINFO
            dev = a.fixed(16)
            a.u32(), a.u32()
            asked = a.bitmap()
            with lock:
                pnfs_events["getdeviceinfo"] += 1
                pnfs_events["notify_asked"] = asked
            # Each data server's addresses, tried in order: data server 0
            # of the good device is listed first under a network id the
            # box cannot use, then at a port nothing listens on, and only
            # then where it is; so its I/O shows the box tried each.
            tcp = lambda p: [("tcp", p)]
            addrs = {b"DEV-GOOD": ([("udp", "8.2"), ("tcp", "8.6"), ("tcp", "8.2")], tcp("8.3")),
                     b"DEV-CFAI": (tcp("8.2"), tcp("8.3")), b"DEV-3STR": (tcp("8.2"), tcp("8.3")), b"DEV-DERR": (tcp("8.2"), tcp("8.3")),
                     # other address lists: data servers (connections) of their own
                     b"DEV-DLAY": (tcp("8.9"), tcp("8.10")),
                     b"DEV-REFR": (tcp("8.6"), tcp("8.7")), b"DEV-REFW": (tcp("8.6"), tcp("8.7")),
                     b"DEV-SILE": (tcp("8.8"), tcp("8.8"))}.get(dev[:8], (tcp("999.2"), tcp("8.3")))
            if dev[:8] == b"DEV-NEWS":
                n = struct.unpack(">Q", dev[8:])[0] % 10000
                own = lambda k: "%d.%d" % divmod(40000 + 2 * n + k, 256)
                addrs = ([("tcp", "8.2"), ("tcp", own(0))], [("tcp", "8.3"), ("tcp", own(1))])
            body = u32(3) + u32(0) + u32(1) + u32(0) + u32(2) if dev[:8] == b"DEV-3STR" else u32(2) + u32(0) + u32(1) + u32(2)
            for ds in addrs:
                body += u32(len(ds))
                for netid, p in ds:
                    body += opaque(netid.encode()) + opaque(("192.0.2.1." + p).encode())
            res = u32(1) + opaque(body) + u32(0)
        elif op == 49:  # LAYOUTCOMMIT
            a.u64(), a.u64(), a.u32(), a.fixed(16)
            last = a.u64() if a.u32() else None
            if a.u32():
                a.u64(), a.u32()
            a.u32(), a.opaque()
            if cur == LRACE:
                # A LAYOUTCOMMIT of the file already on the wire before
                # this one is answered overlaps it.
                time.sleep(0.1)
                try:
                    waiting = conn.c.recv(65536, socket.MSG_PEEK | socket.MSG_DONTWAIT)
                except (BlockingIOError, OSError):
                    waiting = b""
                if opaque(cur) + u32(49) in waiting:
                    with lock:
                        pnfs_log[cur]["overlaps"] += 1
            if cur in pnfs_log:
                with lock:
                    lg = pnfs_log[cur]
                    lg["commit"] = last
                    lg["commits"] += 1
                    if last is not None:
                        lg["told"] = max(lg["told"], last + 1)
            res = u32(1) + u64(len(objs[cur]["data"]))
        elif op == 51:  # LAYOUTRETURN
            rsid = None
            _reclaim, _type, rmode = a.u32(), a.u32(), a.u32()
            if a.u32() == 1:
                a.u64(), a.u64()
                rsid = a.fixed(16)
                a.opaque()
            if cur in pnfs_log:
                with lock:
                    pnfs_log[cur]["returned"] = True
                    if rsid is not None:
                        rseq = struct.unpack(">I", rsid[:4])[0]
                        layout_returns[cur].append("%d %d %s" % (rmode, rseq, rseq == layout_seq[cur]))
            res = u32(0)
        elif op == 38:  # WRITE: deleg-w and the striped files only
            wsid = a.fixed(16)
            off, _stable, data = a.u64(), a.u32(), a.opaque()
            if cur == DELEG_W:
                with lock:
                    events["deleg_writes"].append([wsid[4:] == DELEG_OTHER[DELEG_W], False])
            o = objs[cur]
            if cur in pnfs_log:
                with lock:
                    pnfs_log[cur]["mds_write"] += 1
                    pnfs_log[cur]["mds_largest"] = max(pnfs_log[cur]["mds_largest"], len(data))
                    pnfs_log[cur]["mds_writes"].append(len(data))
            if "locations" in objs[cur] and objs[cur]["fsid"] in moved:
                with lock:
                    migration["served"].setdefault(objs[cur]["fsid"], set()).add(conn.c.getsockname()[0])
            if cur not in WRITABLE:
                st = 30
            elif chan_refused("write", len(data), 1044):
                st = 10065
            elif bulk_call(cur, off):
                st = 10008
            else:
                with lock:
                    d = o["data"]
                    o["data"] = d[:off] + b"\0" * max(0, off - len(d)) + data + d[off + len(data):]
                    o["change"] = o.get("change", 0) + 1
                    events["order"].append("WRITE")
                res = u32(len(data)) + u32(0 if cur in (CSLOT, LMIX) else 2) + b"WRITEVER"
        elif op == 5:  # COMMIT
            a.u64(), a.u32()
            if cur == LMIX:
                commit_together(cur, "mds")
            if cur == CSLOT:
                with lock:
                    st = (10068, 10052, 0)[min(len(cslot_log["commits"]), 2)]
                    cslot_log["commits"].append(st)
                    cslot_log["sessions"].append(getattr(conn, "seq_sid", None))
            res = b"WRITEVER"
        elif op == 8:  # DELEGRETURN
            sid = a.fixed(16)
            with lock:
                events["returned"].append(sid[4:])
                events["order"].append("DELEGRETURN")
                events["at_return"][sid[4:]] = objs[cur]["data"]
        elif op == 55:  # TEST_STATEID
            sids = [a.fixed(16) for _ in range(a.u32())]
            with lock:
                events["tested"] += [x[4:] for x in sids]
            res = u32(len(sids)) + b"".join(u32(10087 if x[4:] == DELEG_OTHER[REVOKED] or x[4:] in revoked_deleg else
                                                10011 if x[4:] in forgotten else
                                                10025 if x[4:] in reclaim_refused else 0) for x in sids)
        elif op == 45:  # FREE_STATEID
            sid = a.fixed(16)
            with lock:
                events["free_calls"] += 1
                delayed = free_delay[0] > 0
                if delayed:
                    free_delay[0] -= 1
                else:
                    events["freed"].append(sid[4:])
                    # The last revoked delegation freed: SEQUENCE stops saying so.
                    revoked_deleg.discard(sid[4:])
                    if not revoked_deleg:
                        for k in seq_flags:
                            seq_flags[k] &= ~0x40
            if delayed:
                st = 10008  # NFS4ERR_DELAY: to be sent again
        elif op == 25 and a.data[a.pos + 4:a.pos + 16] == DELEG_OTHER[REVOKED]:
            a.fixed(16), a.u64(), a.u32()
            st = 10025  # the delegation was revoked
            with lock:
                if events["revoked_at"] is None:
                    events["revoked_at"] = (len(events["opens"]), len(events["locks"]))
                    forgotten.update(x for x in (current_lock.get(LOCKGONE), current_open.get(OPENGONE)) if x)
        elif op == 25 and cur == FORGET40 and events["refused40_at"] is None:
            a.fixed(16), a.u64(), a.u32()
            with lock:
                events["refused40_at"] = (len(events["opens"]), len(events["locks"]))
            st = 10025  # the server forgot this open
        elif op == 25 and chan_refused("read", struct.unpack(">I", a.data[a.pos + 24:a.pos + 28])[0], 904):
            a.fixed(16), a.u64(), a.u32()
            st = 10066
        elif op == 25:  # READ
            sid = a.fixed(16)
            off, count = a.u64(), a.u32()
            if cur == SEQREAD:
                with lock:
                    seqread_ids.append(str(struct.unpack(">I", sid[:4])[0]))
            if "locations" in objs[cur] and objs[cur]["fsid"] in moved:
                with lock:
                    migration["served"].setdefault(objs[cur]["fsid"], set()).add(conn.c.getsockname()[0])
            if cur in pnfs_log:
                with lock:
                    pnfs_log[cur]["mds_read"] += 1
                    pnfs_log[cur]["mds_reads"].append(count)
            bulk_call(cur, off)
            data = objs[cur]["data"][off:off + count]
            if cur == FAR:
                with lock:
                    events["far_by"].add(conn.c.getsockname()[0])
            if objs[cur]["name"] == "bad-read":
                data = b"y" * (count + 64)
            res = u32(1 if off + len(data) >= len(objs[cur]["data"]) else 0) + opaque(data)
        elif op == 26:  # READDIR
            cookie = a.u64()
            a.fixed(8), a.u32(), a.u32()
            want = a.bitmap()
            res = b"V" * 8
            if objs[cur]["name"] == "bad-loop":
                # Whatever the cookie, the same entry and never the end.
                res += u32(1) + u64(3) + opaque(b"again") + fattr(want, GOOD) + u32(0) + u32(0)
            elif objs[cur]["name"] == "bad-dir":
                if cookie < 3:
                    res += u32(1) + u64(3) + opaque(b"fine") + fattr(want, GOOD)
                res += u32(1) + u64(4) + u32(200) + b"cut\0"
            else:
                k = 3
                for name, fh in LISTED.get(cur, CHILDREN).items():
                    if k > cookie:
                        res += u32(1) + u64(k) + opaque(name.encode()) + fattr(want, fh)
                    k += 1
                res += u32(0) + u32(1)
        else:
            st = 10044
            op = 10044
        if fault == "bad-op" and op == 10:
            op = 9
        results.append(u32(op) + u32(st) + (res if st == 0 or op == 34 or st == 10017 else b""))
        if st:
            status = st
            break
    body = b"".join(results)
    count = len(results)
    if fault == "bad-count":
        count += 3
    if fault == "bad-status":
        status = 10006
    reply = u32(status) + opaque(b"") + u32(count) + body
    if fault == "bad-cut":
        reply = reply[:len(reply) - 20]
    return reply


def dispatch(msg):
    a = Unpacker(msg)
    xid, mtype = a.u32(), a.u32()
    if mtype != 0:
        # A reply to one of our back-channel calls.
        with lock:
            bc_replies[xid] = msg
            bc_cond.notify_all()
        return None
    a.u32()
    prog, vers, proc = a.u32(), a.u32(), a.u32()
    flavour, cred = a.u32(), a.opaque()
    a.u32(), a.opaque()
    # The caller's uid under AUTH_SYS: stamp, machine name, uid.
    conn.uid = 0
    conn.flavour = flavour
    if flavour == 1:
        try:
            c = Unpacker(cred)
            c.u32(), c.opaque()
            conn.uid = c.u32()
        except struct.error:
            pass
    head = u32(xid) + u32(1) + u32(0) + u32(0) + u32(0)
    if prog != NFS_PROG or vers != 4:
        return head + u32(2) + u32(4) + u32(4)
    if proc == 0:
        return head + u32(0)
    if proc != 1:
        return head + u32(3)
    try:
        reply = head + u32(0) + compound(a)
    except (struct.error, KeyError, UnicodeDecodeError):
        return head + u32(4)
    if getattr(conn, "drop", False):
        conn.drop = False
        conn.c.shutdown(socket.SHUT_RDWR)
        return None
    return reply


# ---- calling the box back ----

CB_PROG = 0x40000000
OTHER_ADDR = "192.0.2.3"


def auth_sys():
    body = u32(0) + opaque(b"server") + u32(0) + u32(0) + u32(0)
    return u32(1) + opaque(body)


def cb_call(proc, args, cred=None, source=None, timeout=3.0):
    """One callback call on a fresh connection; the reply's body after
    the RPC header as (accept status, rest), ("denied", stat) or None when
    the box answers nothing within the time-out."""
    c = socket.socket()
    c.settimeout(timeout)
    if source:
        c.bind((source, 0))
    try:
        c.connect(cb["addr"])
        xid = int(time.time() * 1000) & 0xFFFFFFF
        msg = u32(xid) + u32(0) + u32(2) + u32(CB_PROG) + u32(1) + u32(proc) + (cred or auth_sys()) + u32(0) + u32(0)
        msg += args
        c.sendall(u32(0x80000000 | len(msg)) + msg)
        buf = b""
        while len(buf) < 4 or len(buf) < 4 + (struct.unpack(">I", buf[:4])[0] & 0x7FFFFFFF):
            d = c.recv(65536)
            if not d:
                return None
            buf += d
    except OSError:
        return None
    finally:
        c.close()
    r = Unpacker(buf[4:])
    r.u32(), r.u32()
    if r.u32() != 0:
        return ("denied", r.u32())
    r.u32(), r.opaque()
    return (r.u32(), r)


def cb_compound(ops, tag=b"", minor=0, ident=None, **kw):
    args = opaque(tag) + u32(minor) + u32(cb["ident"] if ident is None else ident) + u32(len(ops)) + b"".join(ops)
    return cb_call(1, args, **kw)


def cb_results(reply):
    """(compound status, tag, [(op, status)...]) of a CB_COMPOUND reply."""
    if reply is None:
        return "no reply"
    if reply[0] == "denied":
        return "denied %d" % reply[1]
    if reply[0] != 0:
        return "accept status %d" % reply[0]
    r = reply[1]
    status, tag, n = r.u32(), r.opaque(), r.u32()
    ops = []
    for _ in range(n):
        op, st = r.u32(), r.u32()
        ops.append((op, st))
        if op == 3 and st == 0:
            words = r.bitmap()
            attrs = r.opaque()
            ops[-1] = (op, st, words, attrs)
        break
    return (status, len(tag), ops)


def cb_recall(other, fh, seqid=1):
    return u32(4) + u32(seqid) + other + u32(0) + opaque(fh)


def cb_getattr(fh, words=(1 << 3 | 1 << 4, 0)):
    return u32(3) + opaque(fh) + u32(2) + u32(words[0]) + u32(words[1])


cb_seq = [0]  # the last back-channel sequence id used


def bc_call(sid, ops, tag=b"", minor=1, timeout=5.0):
    """A CB_COMPOUND down the back channel of session SID."""
    with lock:
        c = sessions.get(sid)
    if c is None:
        return None
    xid = int(time.time() * 1000 + len(bc_replies)) & 0xFFFFFFF | 0x10000000
    args = opaque(tag) + u32(minor) + u32(0) + u32(len(ops)) + b"".join(ops)
    msg = u32(xid) + u32(0) + u32(2) + u32(CB_PROG) + u32(1) + u32(1) + auth_sys() + u32(0) + u32(0) + args
    c.sendall(u32(0x80000000 | len(msg)) + msg)
    deadline = time.time() + timeout
    with lock:
        while xid not in bc_replies and time.time() < deadline:
            bc_cond.wait(0.2)
        buf = bc_replies.pop(xid, None)
    if buf is None:
        return None
    r = Unpacker(buf)
    r.u32(), r.u32()
    if r.u32() != 0:
        return ("denied", r.u32())
    r.u32(), r.opaque()
    return (r.u32(), r)


def cb_sequence(sid, seq, slot=0, cache=0):
    return u32(11) + sid + u32(seq) + u32(slot) + u32(0) + u32(cache) + u32(0)


def bc_results(reply):
    """(compound status, [(op, status)...]) of a back-channel reply."""
    if reply is None or reply[0] != 0:
        return repr(reply and reply[0])
    r = reply[1]
    status, _tag, n = r.u32(), r.opaque(), r.u32()
    ops = []
    for _ in range(n):
        op, st = r.u32(), r.u32()
        ops.append((op, st))
        if op == 11 and st == 0:
            r.fixed(16), r.u32(), r.u32(), r.u32(), r.u32()
    return (status, ops)


def run_cross_session(out):
    """Down the back channel of the newest session made on SECOND, a
    CB_SEQUENCE naming the newest one made on the first address."""
    with lock:
        newest = {session_addr[sid]: sid for sid in mds_sessions if sessions.get(sid)}
    first, second = newest.get("192.0.2.1"), newest.get(SECOND)
    if not first or not second:
        out.append("cb41 another server's session: no sessions on both addresses")
        return
    got = bc_results(bc_call(second, [cb_sequence(first, cb_seq[0] + 1)]))
    out.append("cb41 another server's session: %s" % (got,))


def run_callbacks41(out):
    def say(what, got):
        out.append("cb41 %s: %s" % (what, got))
    with lock:
        sid = mds_sessions[-1] if mds_sessions else None
    if not sid:
        out.append("cb41: no session with a back channel")
        return
    getattr_r = cb_getattr(DELEG_R)
    say("wrong session", bc_results(bc_call(sid, [cb_sequence(b"X" * 16, 1), getattr_r])))
    say("recall first", bc_results(bc_call(sid, [cb_recall(DELEG_OTHER[DELEG_R], DELEG_R)])))
    say("slot 1", bc_results(bc_call(sid, [cb_sequence(sid, 1, slot=1), getattr_r])))
    # Three referring-call lists, the second cut short: refused before the
    # slot's sequence moves (sequence 1 below is still the next one).
    cut = u32(11) + sid + u32(1) + u32(0) + u32(0) + u32(0) + u32(3) + \
        sid + u32(1) + u32(7) + u32(0) + sid + u32(5) + u32(8) + u32(0)
    say("cut lists", bc_results(bc_call(sid, [cut])))
    say("sequence 1", bc_results(bc_call(sid, [cb_sequence(sid, 1), cb_getattr(b"nosuch")])))
    say("replay uncached", bc_results(bc_call(sid, [cb_sequence(sid, 1), getattr_r])))
    say("out of order", bc_results(bc_call(sid, [cb_sequence(sid, 5), getattr_r])))
    say("operation 99", bc_results(bc_call(sid, [cb_sequence(sid, 2), u32(99)])))
    say("second sequence", bc_results(bc_call(sid, [cb_sequence(sid, 3), cb_sequence(sid, 4)])))
    say("minor version 3", bc_results(bc_call(sid, [cb_sequence(sid, 4)], minor=3)))
    with lock:
        events["order"] = []
    say("recall", bc_results(bc_call(sid, [cb_sequence(sid, 4), cb_recall(DELEG_OTHER[DELEG_R], DELEG_R)])))
    cb_seq[0] = 4
    deadline = time.time() + 20
    while time.time() < deadline:
        with lock:
            if "DELEGRETURN" in events["order"]:
                break
        time.sleep(0.1)
    with lock:
        out.append("cb41 recall: then %s" % " ".join(events["order"]))


# Exclusive creates of "excl*" names in the root: the verifier each was
# made with, and what the creates and SETATTRs were. The first OPEN of
# "excl-lost" loses its reply: the connection ends instead.
excl_files, excl_log = {}, []


def sequence_slot(rec):
    """The slot id of an RPC call whose COMPOUND starts with SEQUENCE."""
    try:
        a = Unpacker(rec)
        a.fixed(24)
        for _ in range(2):  # credential, verifier
            a.u32(), a.opaque()
        a.opaque(), a.u32(), a.u32()
        if a.u32() != 53:
            return None
        a.fixed(20)
        return a.u32()
    except Exception:
        return None


def hold_for_slots(slot):
    while True:
        with lock:
            want, until = slot_fill["want"], slot_fill["until"]
        if not want or time.time() > until:
            break
        # The calls in flight now: this one and those queued behind it.
        slots = [slot] + [sequence_slot(r) for r in waiting_records(conn.c)]
        with lock:
            if len(slots) > slot_peak["calls"]:
                slot_peak["calls"], slot_peak["distinct"] = len(slots), len(set(slots)) == len(slots)
        if len(slots) >= want:
            with lock:
                slot_fill["want"] = 0
            break
        time.sleep(0.01)
    time.sleep(0.03)


def exclusive_create(name, how, verf):
    with lock:
        fh = DIRS[ROOT].get(name)
        if fh is None:
            fh = add(name, 1, b"", fileid=900 + len(excl_files))
            DIRS[ROOT][name] = fh
            WRITABLE.add(fh)
            excl_files[fh] = verf
            excl_log.append("OPEN %s created mode %d" % (name, how))
            if name == "excl-lost":
                conn.drop = True
            return 0, fh
        if how in (2, 3) and excl_files.get(fh) == verf:
            excl_log.append("OPEN %s again mode %d, same verifier" % (name, how))
            return 0, fh
        excl_log.append("OPEN %s exists mode %d" % (name, how))
        return 17, None


def drop_back_channel(sid, close):
    """The session's back channel is lost: with CLOSE its connection ends
    too (a second later, when the box has pulled its cable), else SEQUENCE
    just says the path is down."""
    with lock:
        c = sessions.get(sid)
        sessions[sid] = None
        if not close:
            path_down.add(sid)
    if close and c is not None:
        def later():
            time.sleep(1)
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()
        threading.Thread(target=later, daemon=True).start()


def run_recall41(out, what):
    """A recall of the read delegation down the back channel, once the
    box has bound one (within 10 s)."""
    with lock:
        sid = mds_sessions[-1] if mds_sessions else None
    deadline = time.time() + 10
    while sid and time.time() < deadline:
        with lock:
            if sessions.get(sid) is not None:
                break
        time.sleep(0.1)
    with lock:
        bound = sid and sessions.get(sid) is not None
        n = binds.get(sid, 0)
        events["order"] = []
    if not bound:
        out.append("%s: no back channel (bound %d times)" % (what, n))
        return
    with lock:
        bc_seqs[sid] = seq = bc_seqs.get(sid, 0) + 1  # each session's back channel counts on its own
    got = bc_results(bc_call(sid, [cb_sequence(sid, seq), cb_recall(DELEG_OTHER[DELEG_R], DELEG_R)]))
    deadline = time.time() + 20
    while time.time() < deadline:
        with lock:
            if "DELEGRETURN" in events["order"]:
                break
        time.sleep(0.1)
    with lock:
        out.append("%s: bound %d, recall %s, then %s" % (what, n, got, " ".join(events["order"])))


def run_callbacks(out):
    def say(what, got):
        out.append("cb %s: %s" % (what, got))
    subprocess.run(["ip", "addr", "add", OTHER_ADDR + "/24", "dev", os.environ.get("NETBED_TAP", "tap0")],
                   stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    # First what the box holds: the size of the file it writes, then the
    # recall, while its data is still in its cache.
    ga = cb_results(cb_compound([cb_getattr(DELEG_W)]))
    if isinstance(ga, tuple) and ga[2] and len(ga[2][0]) == 4:
        attrs = Unpacker(ga[2][0][3])
        attrs.u64()
        say("getattr under the write delegation", "size %d" % attrs.u64())
    else:
        say("getattr under the write delegation", ga)
    with lock:
        events["order"] = []
    say("recall", cb_results(cb_compound([cb_recall(DELEG_OTHER[DELEG_W], DELEG_W)])))
    deadline = time.time() + 20
    while time.time() < deadline:
        with lock:
            if DELEG_OTHER[DELEG_W] in events["returned"]:
                break
        time.sleep(0.1)
    with lock:
        at = events["at_return"].get(DELEG_OTHER[DELEG_W], b"(not returned)")
        out.append("cb recall: data at the server when given back %s" % at.decode("latin-1").replace("\n", "|"))
        out.append("cb recall: then %s" % " ".join(events["order"]))
    # Then what it must refuse (the read delegation is still held).
    null = cb_call(0, b"", cred=u32(0) + u32(0))
    say("null without credentials", "answered" if null and null[0] == 0 else repr(null))
    say("compound without credentials", cb_results(cb_compound([cb_getattr(DELEG_R)], cred=u32(0) + u32(0))))
    say("wrong callback ident", cb_results(cb_compound([cb_getattr(DELEG_R)], ident=cb["ident"] + 77)))
    say("from another address", cb_results(cb_compound([cb_getattr(DELEG_R)], source=OTHER_ADDR)))
    say("tag of 501 bytes", cb_results(cb_compound([cb_getattr(DELEG_R)], tag=b"t" * 501)))
    say("tag of 500 bytes", cb_results(cb_compound([cb_getattr(b"nosuch")], tag=b"t" * 500)))
    say("minor version 3", cb_results(cb_compound([cb_getattr(DELEG_R)], minor=3)))
    say("operation 99", cb_results(cb_compound([u32(99)])))
    say("recall cut short", cb_results(cb_compound([u32(4) + u32(1) + b"DELEG"])))
    say("handle of 200 bytes", cb_results(cb_compound([u32(3) + opaque(b"F" * 200) + u32(1) + u32(0x18)])))
    say("recall of a stateid never given", cb_results(cb_compound([cb_recall(b"NOT-A-DELEG!", DELEG_R)])))
    say("recall of a handle never delegated", cb_results(cb_compound([cb_recall(DELEG_OTHER[DELEG_R], GOOD)])))
    say("getattr under a read delegation", cb_results(cb_compound([cb_getattr(DELEG_R)])))


def listener(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port))
    s.listen(8)
    return s


def layout_recall(kind, fh, iomode=1, offset=0, length=65536):
    """CB_LAYOUTRECALL of a file's range (under a new sequence id of its
    layout stateid), of the file system the box mounted, or of all."""
    with lock:
        sid = mds_sessions[-1]
        cb_seq[0] += 1
        seq = cb_seq[0]
        if kind == "file":
            layout_seq[fh] += 1
            lseq = layout_seq[fh]
    head = u32(5) + u32(1) + u32(iomode) + u32(0)
    if kind == "file":
        recall = head + u32(1) + opaque(fh) + u64(offset) + u64(length) + u32(lseq) + b"LAYOUT" + fh[:6]
    elif kind == "fsid":
        recall = head + u32(2) + u64(7) + u64(7)
    else:
        recall = head + u32(3)
    return bc_results(bc_call(sid, [cb_sequence(sid, seq), recall]))


def control():
    """Port 7003: "callbacks" runs the callback checks, "state" reports
    the delegations given back and the write file's content, "delegwrites"
    how many of deleg-w's WRITEs went under its delegation's stateid and
    were followed by a GETATTR."""
    s = listener(7003)
    while True:
        c, _ = s.accept()
        what = c.recv(64).decode().strip()
        out = []
        try:
            if what == "callbacks":
                run_callbacks(out)
            elif what == "callbacks41":
                run_callbacks41(out)
            elif what == "cbcross":
                run_cross_session(out)
            elif what in ("cable", "pathdown"):
                with lock:
                    sid = mds_sessions[-1] if mds_sessions else None
                drop_back_channel(sid, what == "cable")
                out.append("%s: back channel dropped" % what)
            elif what.startswith("recall41 "):
                run_recall41(out, what[9:])
            elif what.startswith("slots "):
                with lock:
                    slot_plan[:] = [int(x) for x in what.split()[1:]]
                    slot_log["top"], slot_log["first"] = -1, {}
                out.append("slots: %s" % what[6:])
            elif what.startswith("forget40 "):
                with lock:
                    mgr["forgotten"], mgr["hold"], mgr["asked"] = True, float(what[9:]), {}
                out.append("forget40: forgotten")
            elif what.startswith("losesession "):
                with lock:
                    mgr["dead"], mgr["misorder"], mgr["asked"] = mds_sessions[-1], int(what[12:]), {}
                out.append("losesession: forgotten")
            elif what == "cbdown40":
                with lock:
                    mgr["cbdown"], mgr["asked"] = 1, {}
                out.append("cbdown40: armed")
            elif what.startswith("misorder "):
                with lock:
                    mgr["misorder"], mgr["asked"] = int(what[9:]), {}
                out.append("misorder: armed")
            elif what == "bcfault":
                with lock:
                    sid = mds_sessions[-1]
                    seq_flags[sid] = seq_flags.get(sid, 0) | 0x401
                    mgr["asked"] = {}
                out.append("bcfault: flagged")
            elif what == "managerlog":
                with lock:
                    out.append("managerlog: " + (", ".join("%s %d" % (k, v) for k, v in sorted(mgr["asked"].items())) or "nothing"))
                    mgr["asked"] = {}
            elif what.startswith("dsonly "):
                ds_only[0] = what[7:] == "1"
                out.append("dsonly: %s" % ds_only[0])
            elif what.startswith("longids "):
                long_ids[0] = what[8:] == "1"
                out.append("longids: %s" % long_ids[0])
            elif what.startswith("chansize "):
                with lock:
                    chan_size[0] = int(what[9:])
                    chan_log.update(read=0, write=0, refused=0)
                out.append("chansize: %d" % chan_size[0])
            elif what == "chanlog":
                with lock:
                    out.append("chanlog: largest READ %d, WRITE %d, refused %d" % (
                        chan_log["read"], chan_log["write"], chan_log["refused"]))
            elif what.startswith("grant "):
                with lock:
                    slot_grant[0] = max(1, min(int(what[6:]), 64))
                out.append("grant: %d slots" % slot_grant[0])
            elif what == "slotfill" or what.startswith("slotfill "):
                with lock:
                    granted, highest, target = slot_plan
                    slot_fill["want"] = int(what[9:]) if what[9:] else min(granted - 1, highest, target) + 1
                    slot_fill["until"] = time.time() + 10
                    slot_peak["calls"], slot_peak["distinct"] = 0, False
                out.append("slots: filling %d" % slot_fill["want"])
            elif what == "cslot":
                with lock:
                    ss = cslot_log["sessions"]
                    out.append("cslot: commits %s, the last on a new session %s, md5 %s" % (
                        " ".join(str(x) for x in cslot_log["commits"]), len(ss) >= 2 and ss[-1] != ss[-2],
                        hashlib.md5(objs[CSLOT]["data"]).hexdigest()))
            elif what.startswith("seqfault "):
                status, count = (int(x) for x in what.split()[1:3])
                with lock:
                    seq_fault["status"], seq_fault["left"], seq_fault["seen"] = status, count, []
                out.append("seqfault: armed")
            elif what == "seqlog":
                out.append(seq_fault_log())
            elif what.startswith("bulk "):
                fh = {"bulk": BULK, "bulk-out": BULK_OUT}.get(what[5:])
                if fh:
                    with lock:
                        log = bulk_log[fh]
                        out.append("bulk %s: same as bulk %s, most calls at once %d, delayed %d" % (
                            what[5:], objs[fh]["data"] == objs[BULK]["data"], log["most"], log["delayed"]))
                        log["most"] = log["delayed"] = 0
                        if fh == BULK_OUT:
                            objs[fh]["data"] = b""
            elif what == "slotpeak":
                with lock:
                    out.append("slots: %d calls at once, on distinct slots %s, highest used %d" % (
                        slot_peak["calls"], slot_peak["distinct"], slot_log["top"]))
            elif what == "slotlog":
                with lock:
                    out.append("slots: highest used %d, fresh slots start at %s" % (slot_log["top"], " ".join(
                        "%d:%d" % (k, v) for k, v in sorted(slot_log["first"].items()) if k >= 2) or "-"))
            elif what == "excl":
                with lock:
                    out += ["excl: " + x for x in excl_log]
                    excl_log[:] = []
            elif what == "ranges":
                with lock:
                    out.append("ranges: ALLOCATE %d DEALLOCATE %d SEEK %d" % (ranges[59], ranges[62], ranges[69]))
            elif what in ("revokedeleg", "restartreclaim"):
                # SEQUENCE says state went: the read delegation revoked
                # (TEST_STATEID says so until it is freed), or the server
                # restarted and wants it all reclaimed.
                with lock:
                    sid = mds_sessions[-1]
                    events["order"] = []
                    events["tested"], events["freed"] = [], []
                    events["free_calls"] = 0
                    flag_at[0] = len(events["opens"])
                    lease_asked[0] = 0
                    if what == "revokedeleg":
                        revoked_deleg.add(DELEG_OTHER[DELEG_R])
                        free_delay[0] = 1  # the first FREE_STATEID is put off
                    seq_flags[sid] = seq_flags.get(sid, 0) | (0x40 if what == "revokedeleg" else 0x100)
                out.append("%s: flagged" % what)
            elif what == "freelog":
                with lock:
                    out.append("freelog: TEST_STATEID %d, FREE_STATEID %d, freed %d" % (
                        len(events["tested"]), events["free_calls"], len(events["freed"])))
            elif what in ("revokedlog", "restartlog"):
                # The flag goes with the first SEQUENCE after it is acted on;
                # the revoked delegation's return or the reclaim runs on
                # after that: wait for it too.
                deadline = time.time() + 10
                while time.time() < deadline:
                    with lock:
                        if not seq_flags.get(mds_sessions[-1], 0) and (
                                "RECLAIM_COMPLETE" if what == "restartlog" else "DELEGRETURN") in events["order"]:
                            break
                    time.sleep(0.1)
                with lock:
                    o = DELEG_OTHER[DELEG_R]
                    out.append("%s: flags %#x, delegation tested %s freed %s, opened %d, lease asked %d, then %s" % (
                        what, seq_flags.get(mds_sessions[-1], 0), o in events["tested"], o in events["freed"],
                        events["opens"][flag_at[0]:].count(DELEG_R), lease_asked[0], " ".join(x for x in events["order"] if x.startswith(("OPEN", "RECLAIM", "DELEG"))) or "nothing"))
            elif what == "revoked":
                with lock:
                    o = DELEG_OTHER[REVOKED]
                    out.append("revoked: tested %s freed %s returned %s" %
                               (o in events["tested"], o in events["freed"], o in events["returned"]))
                    # What the other states went through: tested, freed,
                    # opened or locked again after the revocation.
                    at = events["revoked_at"] or (len(events["opens"]), len(events["locks"]))
                    for fh in (LOCKED, LOCKGONE, OPENGONE):
                        mine = lambda xs: sum(1 for x in xs if x[6:] == fh)
                        out.append("revoked: %s tested %d freed %d opened %d locked %d, starts %s" % (
                            objs[fh]["name"], mine(events["tested"]), mine(events["freed"]),
                            events["opens"][at[0]:].count(fh), events["locks"][at[1]:].count(fh),
                            objs[fh]["data"][:5].decode("latin-1")))
                    # The size changes that reached the server, by the
                    # kind of stateid they went under.
                    for fh in (LOCKED, LOCKGONE):
                        out.append("revoked: %s size changed under %s" % (objs[fh]["name"], " ".join(
                            k.decode("latin-1") for f, k in events["sized"] if f == fh) or "nothing"))
            elif what.startswith("layoutrecall "):
                fh = LAYOUT_FILES.get(what[13:]) or CHILDREN[what[13:]]
                got = layout_recall("file", fh, iomode=3, length=(1 << 64) - 1)
                out.append("layoutrecall %s: %s" % (what[13:], got))
            elif what.startswith("arm "):
                kind, name = what[4:].split()
                with lock:
                    layout_armed[LAYOUT_FILES[name]] = kind
                out.append("armed")
            elif what == "fired":
                with lock:
                    out.append("fired: %s" % ", ".join(layout_fired))
                    del layout_fired[:]
            elif what.startswith("layoutrecall-commit "):
                # A recall of what the box wrote through the data servers:
                # asked again while it answers "later"; was the size
                # (LAYOUTCOMMIT) told before the layout was given back?
                fh = LAYOUT_FILES[what[20:]]
                answers = [layout_recall("file", fh, iomode=2, length=(1 << 64) - 1)]
                for _ in range(40):
                    if answers[-1][0] != 10008:
                        break
                    time.sleep(0.1)
                    answers.append(layout_recall("file", fh, iomode=2, length=(1 << 64) - 1))
                with lock:
                    committed = pnfs_log[fh]["commit"]
                out.append("layoutrecall-commit %s: first %d, last %d, committed %s before it" %
                           (what[20:], answers[0][0], answers[-1][0], committed))
            elif what == "lease-lost":
                with lock:
                    lease["lost"] = 2
                    gdi = pnfs_events["getdeviceinfo"]
                out.append("lease-lost: getdeviceinfo %d" % gdi)
            elif what == "lease":
                with lock:
                    out.append("lease: epoch %d, pending %d, getdeviceinfo %d" %
                               (lease["epoch"], lease["lost"], pnfs_events["getdeviceinfo"]))
            elif what.startswith("layoutrecall-rw "):
                fh = LAYOUT_FILES[what[16:]]
                got = layout_recall("file", fh, iomode=2, length=(1 << 64) - 1)
                with lock:
                    layout_stale[fh] = True
                out.append("layoutrecall-rw %s: %s" % (what[16:], got))
            elif what in ("layoutrecall-fsid", "layoutrecall-all"):
                out.append("%s: %s" % (what, layout_recall(what[13:], None)))
            elif what.startswith("pnfs-layouts "):
                name = what[13:]
                fh = LAYOUT_FILES.get(name) or CHILDREN[name]
                with lock:
                    out.append("pnfs-layouts %s: gets %s / returns %s" % (
                        name, ", ".join(layout_gets[fh]) or "none", ", ".join(layout_returns[fh]) or "none"))
            elif what.startswith("acl "):
                fh = DIRS[ROOT][what[4:]]
                with lock:
                    got, put = acl_calls.get(fh, [0, 0])
                out.append("acl %s: read %d set %d" % (what[4:], got, put))
            elif what == "delegwrites":
                with lock:
                    w = events["deleg_writes"]
                    out.append("deleg-w writes: %d of %d under the delegation, attributes asked by %d" % (
                        sum(d for d, _ in w), len(w), sum(g for _, g in w)))
            elif what == "refused40":
                with lock:
                    at = events["refused40_at"] or (len(events["opens"]), len(events["locks"]))
                    for fh in (KEEP40, FORGET40):
                        out.append("refused40: %s opened %d locked %d" % (
                            objs[fh]["name"], events["opens"][at[0]:].count(fh), events["locks"][at[1]:].count(fh)))
            elif what == "secinfo":
                with lock:
                    out.append("secinfo: %s" % ", ".join(events["secinfo"]))
                    out.append("secinfo: secured names reached under flavours %s" % sorted(events["secure_by"]))
            elif what.startswith("migrate "):
                fh, fsid = MIGRATING[what[8:]]
                with lock:
                    moved.add(fsid)
                    lease_moved[0] = fsid in (14, 15)
                out.append("migrated %s" % what[8:])
            elif what.startswith("migration "):
                fh, fsid = MIGRATING[what[10:]]
                with lock:
                    out.append("migration %s: locations asked %d, read or written at %s, data %s" % (
                        what[10:], migration["locations"].get(fsid, 0),
                        " ".join(sorted(migration["served"].get(fsid, ()))) or "none",
                        objs[DIRS[fh]["mout"]]["data"].decode("latin-1").strip() if "mout" in DIRS[fh] else "-"))
            elif what == "openmode":
                with lock:
                    out.append("openmode: setattr %s, data %s" % (" ".join(events["openmode"]) or "none",
                                                                   objs[OPENMODE]["data"].decode().strip()))
            elif what.startswith("recall "):
                run_recall(what[7:], out)
            elif what.startswith("recalllog "):
                recall_report(what[10:], out)
            elif what == "stuck":
                recall_report("rstuck", out)
                recall_report("rkept", out)
                with lock:
                    out.append("stuck: CLOSE of cstuck refused %d times" % recall_log[CSTUCK].count("CLOSE DELAY"))
            elif what == "wgafail":
                with lock:
                    out.append("wgafail: %s, GETATTRs after WRITE refused %s" % (
                        objs[WGAFAIL]["data"].decode("latin-1").replace("\n", "|"), "yes" if wgafail_refused[0] else "no"))
            elif what == "seqread":
                with lock:
                    out.append("seqread: READ stateid seqids " + " ".join(seqread_ids))
            elif what == "nolocktype":
                with lock:
                    out.append("nolocktype: LOCKs %d" % nolocktype_locks[0])
            elif what == "opendir":
                with lock:
                    out.append("opendir: " + " ".join(opendir_log))
            elif what == "lockw":
                with lock:
                    out.append("lockw: LOCK types " + " ".join(lockw_types))
            elif what == "cexp":
                with lock:
                    out.append("cexp: " + ", ".join(cexp_log))
            elif what == "recalled":
                with lock:
                    out.append("recalled rdelay: data at the server %s" %
                               objs[RDELAY]["data"].decode("latin-1").replace("\n", "|"))
            elif what == "exceptions":
                out += exceptions_report()
            elif what.startswith("trunk "):
                with lock:
                    trunk["mode"] = what[6:] if what[6:] == "different" else "same"
                    if what[6:] in ("delay", "inuse", "hold"):
                        trunk[what[6:]] = 1
            elif what == "setclientids":
                with lock:
                    out.append("setclientids at 192.0.2.1: %d" % setclientid_at.get("192.0.2.1", 0))
                    setclientid_at.clear()
            elif what.startswith("nomountedon "):
                no_mounted_on[0] = what[12:] == "1"
            elif what == "cbaddr":
                with lock:
                    out.append("callback address announced %s" % cb.get("said"))
            elif what == "cbport":
                with lock:
                    out.append("callback port announced %s" % (cb["addr"] and cb["addr"][1]))
            elif what == "referral":
                with lock:
                    out.append("referral: far read from %s" % " ".join(sorted(events["far_by"])))
            elif what.startswith("pnfs-io "):
                fh = LAYOUT_FILES.get(what[8:]) or CHILDREN[what[8:]]
                with lock:
                    lg = pnfs_log[fh]
                    out.append("pnfs-io %s: most calls at once ds0 %d ds1 %d, largest server write %d" % (
                        what[8:], lg["most"][0], lg["most"][1], lg["mds_largest"]))
                    lg["most"], lg["mds_largest"] = [0, 0], 0
            elif what.startswith("pnfs-calls "):
                fh = LAYOUT_FILES.get(what[11:]) or CHILDREN[what[11:]]
                with lock:
                    lg = pnfs_log[fh]
                    out.append("pnfs-calls %s: writes ds0 %d ds1 %d mds %d, unstable %d, ds commits %d %d, "
                               "getdeviceinfo %d" % (what[11:], lg["writes"][0], lg["writes"][1], lg["mds_write"],
                                                     lg["unstable"], lg["ds_commits"][0], lg["ds_commits"][1],
                                                     pnfs_events["getdeviceinfo"]))
                    out.append("pnfs-calls %s: written again ds0 %d ds1 %d, server bytes %d, commits at once %d" % (
                        what[11:], lg["rewrites"][0], lg["rewrites"][1], sum(lg["mds_writes"]), lg["commits_at_once"]))
            elif what == "client":
                with lock:
                    owner, impl = client_ids[-1]
                    out.append("client: owner %s, slots %s, implementation %s" % (
                        owner.decode("latin-1"), slots_asked[-1],
                        " ".join("%s/%s/%d.%d" % (d.decode(), n.decode(), sec, ns) for d, n, sec, ns in impl) or "none"))
            elif what == "revive":
                with lock:
                    ds_dead[1] = False
                out.append("revived")
            elif what == "notify-asked":
                with lock:
                    out.append("notify asked: %s" % (pnfs_events.get("notify_asked"),))
            elif what == "notifydev":
                with lock:
                    sid = mds_sessions[-1]
                    cb_seq[0] += 1
                    seq = cb_seq[0]
                # A change of a device the box never saw (its immediate flag
                # after it), then the deletion of the striped files' device.
                gone = (u32(14) + u32(2) + u32(1) + u32(2) + opaque(u32(1) + b"DEV-NONE" + b"\0" * 8 + u32(1)) +
                        u32(1) + u32(4) + opaque(u32(1) + b"DEV-GOOD" + b"\0" * 8))
                out.append("notifydev: %s" % (bc_results(bc_call(sid, [cb_sequence(sid, seq), gone])),))
            elif what == "ds-conns":
                with lock:
                    out.append("ds-conns %d" % ds_conns[0])
            elif what.startswith("pnfs-mds "):
                with lock:
                    lg = pnfs_log[LAYOUT_FILES[what[9:]]]
                    out.append("pnfs-mds %s: reads %d largest %d, writes %d largest %d, silent server connections %d" % (
                        what[9:], len(lg["mds_reads"]), max(lg["mds_reads"], default=0), len(lg["mds_writes"]),
                        max(lg["mds_writes"], default=0), silent_connects[0]))
            elif what.startswith("pnfs "):
                fh = LAYOUT_FILES.get(what[5:]) or CHILDREN[what[5:]]
                with lock:
                    lg = pnfs_log[fh]
                    ds0, ds1 = sorted(lg["ds"][0]), sorted(lg["ds"][1])
                    smap = STRIPE_MAP.get(fh, (0, 1))
                    pattern = (all(smap[n % len(smap)] == 0 for n in ds0) and all(smap[n % len(smap)] == 1 for n in ds1)
                               and not lg.get("wrong_server"))
                    out.append("pnfs %s: md5 %s" % (what[5:], hashlib.md5(objs[fh]["data"]).hexdigest()))
                    out.append("pnfs %s: data servers %s %s, stripe pattern %s" %
                               (what[5:], "used" if ds0 else "unused", "used" if ds1 else "unused", pattern))
                    out.append("pnfs %s: metadata server reads %s writes %s" %
                               (what[5:], "some" if lg["mds_read"] else "none", "some" if lg["mds_write"] else "none"))
                    out.append("pnfs %s: layout commit %s returned %s" % (what[5:], lg["commit"], lg["returned"]))
                    out.append("pnfs %s: layout commits %d, size told %d, overlapping %d, with attributes %d" %
                               (what[5:], lg["commits"], lg["told"], lg["overlaps"], lg["commit_attrs"]))
                    if fh == LPARTIAL:
                        out.append("pnfs %s: data-server calls across the first segment's end %d" %
                                   (what[5:], lg["across"]))
            else:
                with lock:
                    names = {v: k for k, v in DELEG_OTHER.items()}
                    out.append("returned %s" % " ".join(sorted(objs[names[o]]["name"] for o in events["returned"]
                                                              if o in names)))
                    out.append("content %s" % objs[DELEG_W]["data"].decode("latin-1").replace("\n", "|"))
        except Exception as e:  # reported to the box, which fails the check
            out.append("error %r" % e)
        c.sendall(("\n".join(out) + "\n").encode())
        c.close()


def ds_read_refusal(fh):
    """Whether data server 0 refuses this READ: the first of a file of
    DS_READ_ERRORS."""
    f = objs[fh]["file"]
    with lock:
        if objs[fh]["ds"] != 0 or f not in DS_READ_ERRORS or f in ds_read_refused:
            return False
        ds_read_refused.add(f)
        return True


def silent_server():
    """Answers the NULL ping and nothing else (EXCHANGE_ID never)."""
    s = listener(2056)

    def serve(c):
        buf = b""
        try:
            while True:
                while len(buf) < 4 or len(buf) < 4 + (struct.unpack(">I", buf[:4])[0] & 0x7fffffff):
                    more = c.recv(65536)
                    if not more:
                        return
                    buf += more
                n = 4 + (struct.unpack(">I", buf[:4])[0] & 0x7fffffff)
                rec, buf = buf[4:n], buf[n:]
                if len(rec) >= 24 and struct.unpack(">I", rec[20:24])[0] == 0:
                    reply = rec[:4] + u32(1) + u32(0) + u32(0) + u32(0) + u32(0)
                    c.sendall(u32(0x80000000 | len(reply)) + reply)
        except OSError:
            pass
        finally:
            c.close()

    while True:
        c, _ = s.accept()
        with lock:
            silent_connects[0] += 1
        threading.Thread(target=serve, args=(c,), daemon=True).start()


def data_server(k, port):
    """Data server k's files, served on port; only its own port (2050 + k)
    dies with it."""
    s = listener(port)
    while True:
        c, _ = s.accept()
        if port == 2050 + k and ds_dead[k]:
            c.close()
            continue

        def serve(c=c):
            conn.c = c
            with lock:
                ds_conns[0] += 1
            try:
                serve_records(c, dispatch)
            except ConnectionAbortedError:
                c.close()
            finally:
                with lock:
                    ds_conns[0] -= 1
        threading.Thread(target=serve, daemon=True).start()


def second_address():
    """The referral's second server answers on an address of its own."""
    for _ in range(300):
        if subprocess.run(["ip", "addr", "add", SECOND + "/24", "dev", os.environ.get("NETBED_TAP", "tap0")],
                          stderr=subprocess.DEVNULL).returncode == 0:
            return
        time.sleep(0.1)


threading.Thread(target=second_address, daemon=True).start()
threading.Thread(target=control, daemon=True).start()
for k in (0, 1):
    for port in (2050 + k, 2057 + k):
        threading.Thread(target=data_server, args=(k, port), daemon=True).start()
threading.Thread(target=silent_server, daemon=True).start()
s = listener(2049)
while True:
    c, _ = s.accept()
    def serve(c=c):
        conn.c = c
        serve_records(c, dispatch)
    threading.Thread(target=serve, daemon=True).start()
