#!/bin/sh
# The box's side of the hostile version-4 server test: the scripted
# server (fs/nfs/tests/nfs4-hostile-peer.py) answers some names with
# malformed COMPOUND replies; each fails its own operation, and the mount
# keeps working for the good file and the listing.
mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t tmpfs tmpfs /tmp || exit 1
checks=nfs4h
. /usr/lib/ulvek-tests/box-checks.sh
ip=/usr/sbin/ip
$ip link set lo up
$ip link set eth0 up && $ip addr add 192.0.2.2/24 dev eth0
wait_for 'ping -c 1 -W 1 192.0.2.1 >/dev/null 2>&1' 30
# The 4.0 callback listener's port as a control file: a value past a
# port's range is refused, uid 1000 may not change it, and the port set
# is where the listener starts and what SETCLIENTID announces.
p=/proc/sys/fs/nfs/nfs_callback_tcpport
expect "callback port by default" "0" "$(cat $p)"
echo 70000 >$p 2>/dev/null && echo "nfs4h: FAILED callback port 70000 taken"
expect "callback port of 70000 refused" "0" "$(cat $p)"
chpst -u 1000:1000 sh -c "echo 7070 >$p" 2>/dev/null && echo "nfs4h: FAILED uid 1000 set the callback port"
echo 7070 >$p
expect "callback port set" "7070" "$(cat $p)"
# rpc_pipefs first: the client's directory (and its "idmap" pipe) is
# made there when the client is.
mkdir -p /mnt/h /var/lib/nfs/rpc_pipefs
mount -t rpc_pipefs rpc_pipefs /var/lib/nfs/rpc_pipefs || echo "nfs4h: FAILED mount of rpc_pipefs"
mount -t nfs4 -o vers=4.0 192.0.2.1:/ /mnt/h || echo "nfs4h: FAILED mount"
echo cbport | nc 192.0.2.1 7003 | sed 's/^/nfs4h: /'
expect "good file" "hello" "$(cat /mnt/h/good)"
# Over 4.0 the server's attributes of later minor versions (layout types,
# its third word) are not taken as supported.
expect "4.0 attribute set" "bm0=0xf9f83d7f,bm1=0xb8be3a,bm2=0x0" \
	"$(grep -o 'bm0=[^,]*,bm1=[^,]*,bm2=[^,]*' /proc/self/mountstats | head -n 1)"
# Owners given as names go to user space through the key service; this
# helper stands in for the ID-mapping program.
mkdir -p /etc/request-key.d
echo 'create id_resolver * * /usr/lib/ulvek-tests/nfs4-idmap-helper.sh %k %d %S' >/etc/request-key.d/id_resolver.conf
expect "names mapped to numbers" "1234:4321" "$(stat -c %u:%g /mnt/h/named)"
expect "unknown names unmapped" "65534:65534" "$(stat -c %u:%g /mnt/h/stranger)"
expect "key type announced" "1" "$(dmesg | grep -c 'NFS: Registering the id_resolver key type')"
# Each name went up once; the answers (and refusals) are kept as keys.
cat /mnt/h/named /mnt/h/stranger >/dev/null
expect "mapped names cached as keys" "gid:nogroup@example.test gid:staff@example.test uid:alice@example.test uid:mallory@example.test" \
	"$(echo $(sort /tmp/idmap.log))"
# The keys are plain user data: described with the payload's length.
expect "resolver key described" "uid:alice@example.test: 4" \
	"$(awk '$8 == "id_resolv" && $9 == "uid:alice@example.test:" { print $9, $10 }' /proc/keys)"
# Names the helper does not know go on to the legacy daemon through the
# client's "idmap" pipe: those it knows are mapped and kept for the time
# the parameter says; an answer for another name and one cut short are
# refused, and the owner stays unmapped.
echo 5400 >/proc/sys/fs/nfs/idmap_cache_timeout
expect "time-out set through the control file" "5400" "$(cat /sys/module/nfs/parameters/nfs_idmap_cache_timeout)"
/usr/lib/ulvek-tests/idmap_answer /var/lib/nfs/rpc_pipefs/nfs/clnt*/idmap 4 leg@example.test=2001 \
	lgroup@example.test=2002 wrong@example.test=other short@example.test=short >/tmp/legacy.out &
legacyd=$!
wait_for 'grep -q ready /tmp/legacy.out' 10 || echo "nfs4h: FAILED no legacy daemon: $(cat /tmp/legacy.out)"
expect "names mapped through the legacy daemon" "2001:2002" "$(stat -c %u:%g /mnt/h/legacy)"
expect "legacy answers for another name or cut short refused" "65534:65534" "$(stat -c %u:%g /mnt/h/wronged)"
wait $legacyd
sed 's/^/nfs4h: /' /tmp/legacy.out
expect "legacy answers kept for the time-out" "1h 1h" \
	"$(echo $(awk '$8 == "id_legacy" && $2 !~ /N/ { print $4 }' /proc/keys))"
for n in count op bitmap attrlen fh owner status cut type referral longreferral noreferral sec; do
	out=$(stat /mnt/h/bad-$n 2>&1 >/dev/null) && echo "nfs4h: FAILED stat bad-$n succeeded" ||
		echo "nfs4h: refused stat bad-$n: ${out##*: }"
done
expect "link read" "good" "$(readlink /mnt/h/link)"
out=$(readlink -v /mnt/h/emptylink 2>&1) && echo "nfs4h: FAILED empty link read as '$out'" ||
	echo "nfs4h: refused readlink emptylink: ${out##*: }"
out=$(cat /mnt/h/bad-read 2>&1 >/dev/null) && echo "nfs4h: FAILED read of bad-read succeeded" ||
	echo "nfs4h: refused read bad-read: ${out##*: }"
expect "entries before the bad one" "fine" "$(ls /mnt/h/bad-dir 2>/dev/null)"
# A server that answers every cookie with the same entry: the listing
# ends after it (it once went on for ever).
expect "a listing that never ends is cut" "again" "$(ls /mnt/h/bad-loop 2>/dev/null)"
check_dir_aliases /mnt/h/bad-alias
expect "listing" "bad-attrlen bad-bitmap bad-count bad-cut bad-dev bad-dir bad-fh bad-layout bad-loop bad-op bad-owner bad-read bad-status bad-type deleg-r deleg-w good locked lockgone named opengone out out2 out3 out4 recalled revoked stranger striped" \
	"$(echo $(ls /mnt/h))"
expect "good file after the hostile answers" "hello" "$(cat /mnt/h/good)"
# "secure" wants AUTH_NULL, which the server lists after a kind the box
# cannot use: the lookup asks SECINFO and crosses it as a mount of its
# own under that flavour. A mount whose sec= leaves AUTH_NULL out is
# refused it; an export root that wants it is found by SECINFO_NO_NAME
# from 4.1, by the sec= list in order on 4.0.
mntsec() { grep " $1 " /proc/mounts | sed 's/^\([^ ]* [^ ]* [^ ]*\) .*\(sec=[a-z0-9]*\).*/\1 \2/'; }
expect "read under the flavour the server asked for" "under another flavour" "$(cat /mnt/h/secure/inside)"
expect "crossed as a mount of its own" "192.0.2.1:/secure /mnt/h/secure nfs4 sec=null" "$(mntsec /mnt/h/secure)"
umount /mnt/h/secure || echo "nfs4h: FAILED umount of secure"
mkdir -p /mnt/s /mnt/r
mount -t nfs4 -o vers=4.0,sec=sys,nosharecache 192.0.2.1:/ /mnt/s || echo "nfs4h: FAILED mount with sec=sys"
out=$(cat /mnt/s/secure/inside 2>&1 >/dev/null) && echo "nfs4h: FAILED read under sec=sys" ||
	echo "nfs4h: refused under sec=sys alone: ${out##*: }"
umount /mnt/s || echo "nfs4h: FAILED umount of the sec=sys mount"
for o in vers=4.1 vers=4.0,sec=sys:none; do
	mount -t nfs4 -o $o 192.0.2.1:/secure /mnt/r || echo "nfs4h: FAILED mount of /secure with $o"
	expect "export root under the flavour it wants, $o" "under another flavour sec=null" \
		"$(cat /mnt/r/inside) $(mntsec /mnt/r | cut -d' ' -f4)"
	umount /mnt/r || echo "nfs4h: FAILED umount of /secure with $o"
done
echo secinfo | nc 192.0.2.1 7003 | sed 's/^/nfs4h: /'
# An export path that ends at a referral is refused as remote (EREMOTE,
# which the C library has no text for), and the kernel says why.
out=$(mount -t nfs4 -o vers=4.0 192.0.2.1:/elsewhere /mnt/r 2>&1) && { echo "nfs4h: FAILED referral mounted as a root"; umount /mnt/r; }
echo "nfs4h: mount of a referral: ${out##*: } / $(dmesg | grep -c 'nfs4_get_rootfh: getroot obtained referral')"
# Over 4.0 a stateid the server refuses is its own state's alone: that
# file is opened again, while the open and lock held on another file stay
# as they are (no OPEN, no LOCK) and the lock's owner writes under it.
T=/usr/lib/ulvek-tests
$T/lock_hold hold /mnt/h/keep40 /tmp/release40 >/tmp/hold40.out &
holder=$!
wait_for 'grep -q held /tmp/hold40.out' 30 || echo "nfs4h: FAILED no lock taken on keep40"
expect "4.0 read on under an open opened again" "opened again" "$(cat /mnt/h/forget40)"
touch /tmp/release40
wait $holder
expect "4.0 lock of another state kept: written under it" "lock_hold: wrote under the lock" "$(tail -1 /tmp/hold40.out)"
echo refused40 | nc 192.0.2.1 7003 | sed 's/^/nfs4h: /'
# Delegations. A file read again under its read delegation costs no call.
calls() { awk '$1 == "proc4" { s = 0; for (i = 3; i <= NF; i++) s += $i; print s }' /proc/net/rpc/nfs; }
opens() { awk '$1 == "proc4" { print $7 }' /proc/net/rpc/nfs; }
cat /mnt/h/deleg-r >/dev/null
before=$(calls)
expect "read under the delegation" "read under a delegation" "$(cat /mnt/h/deleg-r)"
expect "second open+read+close under the read delegation: no call" "$before" "$(calls)"
# What the delegation saves: 20 opens, reads and closes of a small file
# with it and of one without (calls and virtual milliseconds, cat's own
# time included).
now() { read up idle </proc/uptime; echo ${up%.*}${up#*.}0; }
for f in deleg-r good; do
	c0=$(calls); t0=$(now); i=0
	while [ $i -lt 20 ]; do cat /mnt/h/$f >/dev/null; i=$((i + 1)); done
	t1=$(now); c1=$(calls)
	echo "nfs4h: figure: 20 open+read+close of $f: $((c1 - c0)) calls, $((t1 - t0)) ms"
done
# The first open for writing gets the write delegation; the next is
# served under it. The server asks for the size (the box's), then
# recalls: the data goes out and the open becomes the server's before
# the delegation goes back.
echo "first write" >>/mnt/h/deleg-w
before=$(opens)
exec 8>>/mnt/h/deleg-w
echo "written under the delegation" >&8
expect "opened and written under the write delegation: no OPEN" "$before" "$(opens)"
# Both writes go under the delegation's stateid and ask for no
# attributes: they are the box's to keep while it holds the delegation.
sync
expect "deleg-w written under the delegation" "deleg-w writes: 2 of 2 under the delegation, attributes asked by 0" \
	"$(echo delegwrites | nc 192.0.2.1 7003)"
echo callbacks | nc 192.0.2.1 7003 | sed 's/^/nfs4h: /'
echo "after the recall" >&8
exec 8>&-
# The server refuses every attribute change of "openmode" as not allowed
# by the open. The truncation of an open that may not write is the
# opener's fault and is not tried again; without an open to recover
# (by path) the change fails; the server's mistake for a change that
# leaves the size is told once.
/usr/lib/ulvek-tests/lock_hold trunc /mnt/h/openmode >/tmp/trunc.out
expect "truncating open refused under a read-only open" "lock_hold: truncating open: Permission denied" \
	"$(sed -n 1p /tmp/trunc.out)"
expect "truncation by name refused" "lock_hold: truncate by name: I/O error" "$(sed -n 2p /tmp/trunc.out)"
for k in 1 2; do
	out=$(chmod 600 /mnt/h/openmode 2>&1) && echo "nfs4h: FAILED chmod of openmode succeeded" ||
		echo "nfs4h: refused chmod of openmode ($k): ${out##*: }"
done
# A change the server does not support is told as such, in an errno
# user space knows.
out=$(chmod 600 /mnt/h/good 2>&1) && echo "nfs4h: FAILED chmod of good succeeded" ||
	echo "nfs4h: refused unsupported chmod: ${out##*: }"
expect "open-mode mistake told once" "1" "$(dmesg | grep -c 'incorrectly applying open mode checks')"
echo openmode | nc 192.0.2.1 7003 | sed 's/^/nfs4h: /'
# How the client takes the server's refusals. A file open elsewhere is
# waited for four times (100 to 800 ms), then the removal fails; one that
# frees up meanwhile is removed.
up() { cut -d' ' -f1 /proc/uptime; }
t0=$(up)
rm /mnt/h/busy || echo "nfs4h: FAILED removal of busy"
out=$(rm /mnt/h/stuck 2>&1) && echo "nfs4h: FAILED removal of stuck" || echo "nfs4h: refused removal of stuck: ${out##*: }"
# (In hundredths, as /proc/uptime gives them: a difference of two such
# readings in floating point can fall just under 2.2.)
expect "file open elsewhere waited for 2.2 s in all" "yes" \
	"$(awk -v a=$t0 -v b=$(up) 'BEGIN { d = int((b - a) * 100 + 0.5); print (d >= 220 && d < 1000 ? "yes" : "no: " d / 100) }')"
# A server that takes no numeric owner gets names from then on (the
# helper knows root's); an id without a name is refused without a second
# message.
chown 0 /mnt/h/owned || echo "nfs4h: FAILED chown of owned"
chown 0 /mnt/h/owned || echo "nfs4h: FAILED second chown of owned"
out=$(chown 1234 /mnt/h/owned 2>&1) && echo "nfs4h: FAILED chown to 1234" || echo "nfs4h: refused chown to 1234: ${out##*: }"
expect "numeric owners given up once" "1" "$(dmesg | grep -c 'does not accept raw uid/gids')"
# An id the helper does not know is named by the legacy daemon.
/usr/lib/ulvek-tests/idmap_answer /var/lib/nfs/rpc_pipefs/nfs/clnt*/idmap 1 '#2001=leg@example.test' >/tmp/legacy2.out &
legacyd=$!
wait_for 'grep -q ready /tmp/legacy2.out' 10 || echo "nfs4h: FAILED no legacy daemon: $(cat /tmp/legacy2.out)"
chown 2001 /mnt/h/owned || echo "nfs4h: FAILED chown to 2001"
kill $legacyd 2>/dev/null; wait $legacyd
sed 's/^/nfs4h: /' /tmp/legacy2.out
# A lock test in the server's grace period waits it out.
/usr/lib/ulvek-tests/nfs_lockprobe --getlk /mnt/h/lockgrace | sed 's/^/nfs4h: lockgrace /'
# A lock the caller waits for says so to the server (its waiting type).
/usr/lib/ulvek-tests/nfs_lockprobe /mnt/h/lockw | grep FAILED | sed 's/^/nfs4h: lockw /'
echo lockw | nc 192.0.2.1 7003 | sed 's/^/nfs4h: /'
# A name the server cannot hold is looked up as absent.
out=$(stat /mnt/h/badname-x 2>&1) && echo "nfs4h: FAILED stat of badname-x" || echo "nfs4h: refused stat badname-x: ${out##*: }"
out=$(cat /mnt/h/badname-o 2>&1) && echo "nfs4h: FAILED open of badname-o" || echo "nfs4h: refused open badname-o: ${out##*: }"
# An OPEN answered as done on a directory is no open of a file: it is
# given back, and the name is what a lookup says it is.
out=$(cat /mnt/h/opendir 2>&1) && echo "nfs4h: FAILED open of opendir" || echo "nfs4h: refused open opendir: ${out##*: }"
echo opendir | nc 192.0.2.1 7003 | sed 's/^/nfs4h: /'
# A server that does not give POSIX lock semantics gets no byte-range
# lock to keep.
/usr/lib/ulvek-tests/nfs_lockprobe --try /mnt/h/nolocktype | sed 's/^/nfs4h: nolocktype /'
echo nolocktype | nc 192.0.2.1 7003 | sed 's/^/nfs4h: /'
# An OPEN refused as out of sequence is sent again under a new owner; the
# owner had its sequence confirmed by the OPENs before, so the refusal is
# no unconfirmed sequence's.
expect "opened again after a bad sequence id" "opened again" "$(cat /mnt/h/badseqid)"
dmesg | grep -c 'returned a bad sequence-id error!' | sed 's/^/nfs4h: bad sequence-id messages /'
dmesg | grep -c 'on an unconfirmed sequence' | sed 's/^/nfs4h: unconfirmed sequence messages /'
# A read delegation does not cover a write: it goes back before the OPEN
# that asks for one.
: </mnt/h/rup
: >>/mnt/h/rup || echo "nfs4h: FAILED write open of rup"
echo "recalllog rup" | nc 192.0.2.1 7003 | sed 's/^/nfs4h: /'
# A CLOSE answered as of an expired lease is done: the state is not
# recovered only to be closed again.
: </mnt/h/cexp
echo cexp | nc 192.0.2.1 7003 | sed 's/^/nfs4h: /'
# The attributes after a WRITE are asked for, not needed: a server that
# cannot give them has still written the data.
echo written | dd of=/mnt/h/wgafail conv=fsync 2>/dev/null || echo "nfs4h: FAILED write of wgafail"
echo wgafail | nc 192.0.2.1 7003 | sed 's/^/nfs4h: /'
# An old stateid is sent again at once (read direct: the page cache would
# try again by itself); a write refused by the open it went under has
# that open recovered and goes again under the new one.
t0=$(up)
expect "read on after old stateids" "read after two old stateids" \
	"$(dd if=/mnt/h/oldsid bs=4096 iflag=direct 2>/dev/null)"
expect "old stateid sent again at once" "yes" \
	"$(awk -v a=$t0 -v b=$(up) 'BEGIN { d = b - a; print (d < 10 ? "yes" : "no: " d) }')"
echo "written after the open was recovered" >>/mnt/h/wmode || echo "nfs4h: FAILED write of wmode"
# The server sets the times of a file an open truncates: only the size
# goes.
: >/mnt/h/truncme || echo "nfs4h: FAILED truncating open of truncme"
# An attribute change the server refuses while a read delegation of the
# file is held: the delegation goes back and the change is sent again.
# (The times: a change of mode or owner gives the delegation back first.)
exec 9</mnt/h/odeleg
touch /mnt/h/odeleg || echo "nfs4h: FAILED touch of odeleg"
exec 9<&-
echo exceptions | nc 192.0.2.1 7003 | sed 's/^/nfs4h: /'
# Delegations recalled from files held open, the server refusing some of
# the return: a busy server is waited for, the claim and DELEGRETURN sent
# again; a DELEGRETURN answered as expired or unknown is done; a claim
# refused as a bad stateid has every open under the delegation opened
# afresh (uid 1000 holds "rbad" open too), and over 4.0 the other
# delegations ("rheld") go back too, their opens claimed first; a claim
# refused as of an expired lease has the lease and the opens recovered,
# the delegation gone with it. Nothing written is lost. The first opens
# get the delegations; those held are served under them.
: >>/mnt/h/rdelay
for f in rbad rheld; do : </mnt/h/$f; done
exec 5>>/mnt/h/rdelay 6</mnt/h/rexpired 7</mnt/h/rbad 3</mnt/h/rheld
echo "under the delegation" >&5
chpst -u 1000:1000 sh -c 'exec 3</mnt/h/rbad; exec sleep 600' &
rbad_other=$!
sleep 1
for f in rdelay rexpired rbad; do echo "recall $f" | nc 192.0.2.1 7003 | sed 's/^/nfs4h: /'; done
echo "recalllog rheld" | nc 192.0.2.1 7003 | sed 's/^/nfs4h: /'
echo "after the return" >&5 || echo "nfs4h: FAILED write of rdelay after its return"
exec 5>&-
expect "rexpired read after its return" "read after an expired return" "$(cat <&6)"
expect "rbad read after its return" "read after a refused claim" "$(cat <&7)"
expect "rheld read after its return" "read after the others' recovery" "$(cat <&3)"
exec 6<&- 7<&- 3<&-
kill $rbad_other
: </mnt/h/rlease
exec 4</mnt/h/rlease
echo "recall rlease" | nc 192.0.2.1 7003 | sed 's/^/nfs4h: /'
expect "rlease read after its return" "read after a lost lease" "$(cat <&4)"
exec 4<&-
expect "rdelay written under and after its delegation" "under the delegation|after the return|" \
	"$(tr '\n' '|' </mnt/h/rdelay)"
expect "no delegation given back with an error" "0" "$(dmesg | grep -c 'given back with error')"
echo recalled | nc 192.0.2.1 7003 | sed 's/^/nfs4h: /'
# A server busy for ever: the DELEGRETURNs of a recalled delegation
# ("rstuck") and of one held to the unmount ("rkept"), and the CLOSE of
# "cstuck", are answered NFS4ERR_DELAY every time. A change that need
# not wait for that return goes on, the closer can be killed, and the
# unmount gives up on the server instead of waiting for it.
for f in rstuck rkept; do : </mnt/h/$f; done
exec 4</mnt/h/rstuck
echo "recall rstuck" | nc 192.0.2.1 7003 | sed 's/^/nfs4h: /'
expect "rstuck read while its return is refused" "never given back" "$(cat <&4)"
exec 4<&-
(/usr/lib/ulvek-tests/nfs4_acl set /mnt/h/rstuck 000000010000000000000000001f01ff0000000945564552594f4e4540000000 \
	>/tmp/stuck-acl.out 2>&1; echo done >>/tmp/stuck-acl.out) &
wait_for 'grep -q done /tmp/stuck-acl.out' 10
expect "ACL set while a return is refused" "nfs4_acl: set|done|" "$(tr '\n' '|' </tmp/stuck-acl.out)"
sh -c 'exec 3</mnt/h/cstuck; exec 3<&-' &
closer=$!
sleep 1
t0=$(up)
kill -9 $closer
wait $closer
expect "closer killed while the server refuses its CLOSE" "yes" \
	"$(awk -v a=$t0 -v b=$(up) 'BEGIN { d = b - a; print (d < 3 ? "yes" : "no: " d) }')"
# Another mount of the same server (and client) goes meanwhile: it does
# not wait on the return the first one's server keeps refusing.
mount -t nfs4 -o vers=4.0,nosharecache 192.0.2.1:/ /mnt/s || echo "nfs4h: FAILED second mount beside the busy return"
t0=$(up)
umount /mnt/s || echo "nfs4h: FAILED umount of the second mount"
expect "second mount unmounted beside the busy return" "yes" \
	"$(awk -v a=$t0 -v b=$(up) 'BEGIN { d = b - a; print (d < 5 ? "yes" : "no: " d) }')"
t0=$(up)
umount /mnt/h || echo "nfs4h: FAILED umount"
expect "unmounted without waiting on the busy server" "yes" \
	"$(awk -v a=$t0 -v b=$(up) 'BEGIN { d = b - a; print (d < 5 ? "yes" : "no: " d) }')"
echo stuck | nc 192.0.2.1 7003 | sed 's/^/nfs4h: /'
# Unmounting gave the read delegation back too.
echo state | nc 192.0.2.1 7003 | sed 's/^/nfs4h: /'
# Migration over 4.0: "moving" goes to the second address while two of
# its files are open; the next call meets NFS4ERR_MOVED, the client asks
# where it went, moves the mount there and opens the files again: the
# read and the write go on at the new address. "moving-bad" says where in
# a reply cut short: refused, and its calls fail from then on.
mkdir -p /mnt/m /mnt/mb
mount -t nfs4 -o vers=4.0 192.0.2.1:/moving /mnt/m || echo "nfs4h: FAILED mount of moving"
mount -t nfs4 -o vers=4.0 192.0.2.1:/moving-bad /mnt/mb || echo "nfs4h: FAILED mount of moving-bad"
expect "moving-bad read before it moved" "bad" "$(cat /mnt/mb/bdata)"
exec 6</mnt/m/mdata
exec 7<>/mnt/m/mout
for f in moving moving-bad; do echo "migrate $f" | nc 192.0.2.1 7003 >/dev/null; done
expect "read on across the migration" "3009 moved on" "$(cat <&6 >/tmp/mdata; wc -c </tmp/mdata) $(tail -c 9 /tmp/mdata)"
echo "written after the migration" >&7
exec 6<&- 7>&-
expect "mount moved to the second address" "v4 c0000204 801" \
	"$(awk '$5 == "c:c" { print $1, $2, $3 }' /proc/fs/nfsfs/volumes)"
for k in 1 2; do
	out=$(cat /mnt/mb/bdata 2>&1 >/dev/null) && echo "nfs4h: FAILED moving-bad read after a bad move" ||
		echo "nfs4h: refused moving-bad after its locations ($k): ${out##*: }"
done
for f in moving moving-bad; do echo "migration $f" | nc 192.0.2.1 7003 | sed 's/^/nfs4h: /'; done
umount /mnt/m || echo "nfs4h: FAILED umount of moving"
umount /mnt/mb || echo "nfs4h: FAILED umount of moving-bad"
# An idle 4.0 client hears of a move only from RENEW: "renewing" gives a
# lease of 2 s, and after it moves RENEW says the lease moved; the
# client finds the record that moved and follows it.
mkdir -p /mnt/rn
mount -t nfs4 -o vers=4.0 192.0.2.1:/renewing /mnt/rn || echo "nfs4h: FAILED mount of renewing"
expect "renewing read before it moved" "renewed elsewhere" "$(cat /mnt/rn/rdata)"
echo "migrate renewing" | nc 192.0.2.1 7003 >/dev/null
moved_rn() { awk '$5 == "f:f" { print $1, $2, $3 }' /proc/fs/nfsfs/volumes; }
wait_for '[ "$(moved_rn)" = "v4 c0000204 801" ]' 20
expect "idle 4.0 mount moved on a lease-moved renewal" "v4 c0000204 801" "$(moved_rn)"
expect "renewing read after it moved" "read where it went" "$(cat /mnt/rn/rlater)"
echo "migration renewing" | nc 192.0.2.1 7003 | sed 's/^/nfs4h: /'
umount /mnt/rn || echo "nfs4h: FAILED umount of renewing"
# From 4.1 the server calls back down the session's own connection; the
# file is opened again under its delegation, and that open is claimed
# with it when the recall comes.
mkdir -p /mnt/h1
# Data-server calls that fail below are given up after a second and one
# more try (a minute, five times, by default).
echo 10 >/sys/module/nfs_layout_nfsv41_files/parameters/dataserver_timeo
echo 1 >/sys/module/nfs_layout_nfsv41_files/parameters/dataserver_retrans
mount -t nfs4 -o vers=4.1 192.0.2.1:/ /mnt/h1 || echo "nfs4h: FAILED mount of 4.1"
expect "4.1 read under the delegation" "read under a delegation" "$(cat /mnt/h1/deleg-r)"
exec 9</mnt/h1/deleg-r
echo callbacks41 | nc 192.0.2.1 7003 | sed 's/^/nfs4h: /'
expect "4.1 read after the recall" "read under a delegation" "$(cat <&9)"
exec 9<&-
# A delegation the server revoked: the read under it is refused, the
# client asks which of its stateids still hold (TEST_STATEID), frees the
# dead one and reads under an open of its own. The other opens and locks
# are tested too: what the server still holds is kept as it is (no OPEN,
# no LOCK, the lock still its owner's), an open it forgot is freed and
# opened again, and a lock it forgot is dropped: its owner's write
# through a mapping fails rather than reach the server.
T=/usr/lib/ulvek-tests
$T/lock_hold hold /mnt/h1/locked /tmp/release >/tmp/hold.out &
holder=$!
$T/lock_hold hold-mmap /mnt/h1/lockgone /tmp/release >/tmp/mhold.out &
mholder=$!
exec 3</mnt/h1/opengone
wait_for 'grep -q held /tmp/hold.out && grep -q held /tmp/mhold.out' 30 || echo "nfs4h: FAILED no locks taken"
: </mnt/h1/revoked
expect "read after a revoked delegation" "read after the revocation" "$(cat /mnt/h1/revoked)"
expect "read on under an open opened again" "open and forgotten" "$(cat <&3)"
exec 3<&-
touch /tmp/release
wait $holder
wait $mholder
mstatus=$?
expect "lock the server kept: written under it" "lock_hold: wrote under the lock" "$(tail -1 /tmp/hold.out)"
# Its owner may not even read the page the store needs: the store faults.
expect "lock the server forgot: the mapped store faults" "BUS" "$(kill -l $((mstatus - 128)))"
# Nor may it change the file's size: that would reach the server under
# no lock at all. The kept lock's owner does, under its lock stateid.
expect "lock the server kept: truncated under it" "lock_hold: truncate: ok" "$(grep truncate /tmp/hold.out)"
expect "lock the server forgot: the truncation refused" "lock_hold: truncate: Bad file descriptor" \
	"$(grep truncate /tmp/mhold.out)"
echo revoked | nc 192.0.2.1 7003 | sed 's/^/nfs4h: /'
# pNFS: files striped over two data servers in 16 KiB units. Each check
# compares the box's md5 with the server's and shows which server saw
# what: the stripe pattern, the metadata server's part, LAYOUTCOMMIT's
# last byte and LAYOUTRETURN (none at close: the layout stays cached).
pnfs() { echo "pnfs $1" | nc 192.0.2.1 7003; }
server_md5() { pnfs $1 | sed -n 's/^pnfs [^:]*: md5 //p'; }
local_md5() { md5sum <$1 | cut -d' ' -f1; }
t0=$(now)
expect "striped file read" "$(server_md5 striped)" "$(local_md5 /mnt/h1/striped)"
t1=$(now)
expect "file with an absurd layout read through the server" "$(server_md5 bad-layout)" "$(local_md5 /mnt/h1/bad-layout)"
t2=$(now)
echo "nfs4h: figure: 256 KiB read striped over two data servers: $((t1 - t0)) ms, through the server alone: $((t2 - t1)) ms"
expect "file on an absurd device read through the server" "$(server_md5 bad-dev)" "$(local_md5 /mnt/h1/bad-dev)"
# A layout recalled while its file is open: the rest of the file comes
# through a layout fetched again.
exec 7</mnt/h1/recalled
dd bs=4096 count=1 <&7 >/tmp/recalled 2>/dev/null
echo "layoutrecall recalled" | nc 192.0.2.1 7003 | sed 's/^/nfs4h: /'
cat <&7 >>/tmp/recalled
exec 7<&-
expect "file read across a layout recall" "$(server_md5 recalled)" "$(local_md5 /tmp/recalled)"
dd if=/dev/urandom of=/tmp/src bs=65536 count=4 2>/dev/null
t0=$(now)
dd if=/tmp/src of=/mnt/h1/out bs=65536 conv=notrunc 2>/dev/null
t1=$(now)
echo "nfs4h: figure: 256 KiB written striped over two data servers: $((t1 - t0)) ms"
expect "striped file written" "$(local_md5 /tmp/src)" "$(server_md5 out)"
dd if=/dev/urandom of=/tmp/src2 bs=65536 count=4 2>/dev/null
dd if=/tmp/src2 of=/mnt/h1/out2 bs=65536 conv=notrunc 2>/dev/null
expect "written while a data server died" "$(local_md5 /tmp/src2)" "$(server_md5 out2)"
for f in striped recalled bad-layout bad-dev out out2; do pnfs $f | grep -v md5 | sed 's/^/nfs4h: /'; done
# ACLs through "system.nfs4_acl", in the protocol's encoding: read once
# and then from the cache; one longer than a page is kept by its length
# only, so each read with a buffer asks again (with the pages it needs);
# a new ACL reaches the server and the next read sees it. The box refuses
# values over 64 KiB, other names under the attribute's and a server's
# ACL of 2 GiB; the server refuses a malformed ACL and uid 1000's.
A=/usr/lib/ulvek-tests/nfs4_acl
acl3=0000000300000000000000000016019f000000064f574e45524000000000000000000000001200810000000647524f5550400000000000000000000000120081
acl1=000000010000000000000000001f01ff0000000945564552594f4e4540000000
big=0000007d000000000000000000120081000000157573657230303030406578616d706c652e746573740000000000000000000000001200810000001575736572
expect "acl listed" "nfs4_acl: list system.nfs4_acl" "$($A list /mnt/h1/acl)"
expect "acl read" "nfs4_acl: 80 $acl3... e470f780" "$($A get /mnt/h1/acl)"
expect "acl read from the cache" "nfs4_acl: 80 $acl3... e470f780" "$($A get /mnt/h1/acl)"
expect "acl of 5004 bytes read" "nfs4_acl: 5004 $big... e0c34ce2" "$($A get /mnt/h1/bigacl)"
expect "acl of 5004 bytes read again" "nfs4_acl: 5004 $big... e0c34ce2" "$($A get /mnt/h1/bigacl)"
expect "acl into a buffer too short" "nfs4_acl: value: Result not representable" "$($A short /mnt/h1/bigacl)"
expect "acl set" "nfs4_acl: set" "$($A set /mnt/h1/acl $acl1)"
expect "acl read after it was set" "nfs4_acl: 32 $acl1 43ae54d9" "$($A get /mnt/h1/acl)"
expect "malformed acl refused by the server" "nfs4_acl: fill: Invalid argument" "$($A fill /mnt/h1/acl 8)"
u() { chpst -u 1000:1000 "$@"; }
expect "acl set by uid 1000 refused by the server" "nfs4_acl: set: Operation not permitted" "$(u $A set /mnt/h1/acl $acl3)"
expect "acl over 64 KiB refused" "nfs4_acl: fill: Argument list too long" "$(u $A fill /mnt/h1/acl 70000)"
expect "name past the acl's refused" "nfs4_acl: name: Invalid argument" "$(u $A name /mnt/h1/acl system.nfs4_acl.x)"
expect "acl of 2 GiB refused" "nfs4_acl: length: Result not representable" "$(u $A get /mnt/h1/hugeacl)"
for f in acl bigacl; do echo "acl $f" | nc 192.0.2.1 7003 | sed 's/^/nfs4h: /'; done
# A referral: "elsewhere" lives on a second server (192.0.2.4), which
# the server names after a scope-id address the box skips and a name the
# resolver does not know; crossing it mounts that server's export there.
# A referral whose file system is not rooted where it stands is refused
# before any server is tried.
cat >/tmp/dns-helper.sh <<'EOF'
#!/bin/sh
# Stands in for the DNS resolver program: KEY DESCRIPTION KEYRING.
echo "$2" >>/tmp/dns.log
case "$2" in
far.example.test) printf '192.0.2.4\0' | exec keyctl pinstantiate "$1" "$3" ;;
*) exec keyctl negate "$1" 60 "$3" ;;
esac
EOF
chmod +x /tmp/dns-helper.sh
echo 'create dns_resolver * * /tmp/dns-helper.sh %k %d %S' >/etc/request-key.d/dns_resolver.conf
expect "referral crossed" "served by the second server" "$(cat /mnt/h1/elsewhere/far)"
expect "referral mounted" "far.example.test:/export2 /mnt/h1/elsewhere nfs4" \
	"$(grep ' /mnt/h1/elsewhere ' /proc/mounts | cut -d' ' -f1-3)"
expect "referral's own name length" "120" "$(stat -f -c %l /mnt/h1/elsewhere)"
expect "names resolved" "nosuch.example.test far.example.test" "$(echo $(cat /tmp/dns.log))"
# The same at length, past what the reply's head holds, and one whose
# file system is rooted at the server's root.
for r in bigreferral rootreferral; do
	expect "$r crossed" "served by the second server" "$(cat /mnt/h1/$r/far)"
	umount /mnt/h1/$r || echo "nfs4h: FAILED umount of $r"
done
# A server without mounted-on file ids numbers a referral by its file id.
echo "nomountedon 1" | nc 192.0.2.1 7003 >/dev/null
mkdir -p /mnt/nm
mount -t nfs4 -o vers=4.1,nosharecache 192.0.2.1:/ /mnt/nm || echo "nfs4h: FAILED mount without mounted-on file ids"
expect "referral crossed without mounted-on file ids" "served by the second server" "$(cat /mnt/nm/elsewhere/far)"
umount /mnt/nm/elsewhere 2>/dev/null
umount /mnt/nm || echo "nfs4h: FAILED umount of /mnt/nm"
echo "nomountedon 0" | nc 192.0.2.1 7003 >/dev/null
out=$(ls /mnt/h1/misplaced 2>&1) && echo "nfs4h: FAILED misplaced referral listed" ||
	echo "nfs4h: refused misplaced referral: ${out##*: }"
echo referral | nc 192.0.2.1 7003 | sed 's/^/nfs4h: /'
umount /mnt/h1/elsewhere || echo "nfs4h: FAILED umount of the referral"
# Another file system of the same server is a mount of its own too.
expect "inner file system crossed" "on the inner file system" "$(cat /mnt/h1/inner/deep)"
expect "inner file system mounted" "192.0.2.1:/inner /mnt/h1/inner nfs4" \
	"$(grep ' /mnt/h1/inner ' /proc/mounts | cut -d' ' -f1-3)"
expect "inner file system's own name length" "255 100" "$(stat -f -c %l /mnt/h1) $(stat -f -c %l /mnt/h1/inner)"
umount /mnt/h1/inner || echo "nfs4h: FAILED umount of the inner file system"
# Over 4.1 a file system we only hold open moves: the server says so in
# the SEQUENCE of any call, each file system is asked whether it is still
# there, and the one that moved is followed.
mkdir -p /mnt/m41
mount -t nfs4 -o vers=4.1 192.0.2.1:/moving41 /mnt/m41 || echo "nfs4h: FAILED mount of moving41"
exec 6</mnt/m41/data41
echo "migrate moving41" | nc 192.0.2.1 7003 >/dev/null
cat /mnt/h1/good >/dev/null
moved41() { awk '$5 == "e:e" { print $1, $2, $3 }' /proc/fs/nfsfs/volumes; }
wait_for '[ "$(moved41)" = "v4 c0000204 801" ]' 30
expect "4.1 mount moved on a lease-moved notice" "v4 c0000204 801" "$(moved41)"
expect "4.1 read on across the migration" "3009 moved on" "$(cat <&6 >/tmp/data41; wc -c </tmp/data41) $(tail -c 9 /tmp/data41)"
exec 6<&-
echo "migration moving41" | nc 192.0.2.1 7003 | sed 's/^/nfs4h: /'
umount /mnt/m41 || echo "nfs4h: FAILED umount of moving41"
# Two addresses of one server: a mount by the second shares the first's
# client record (no record of its own for 192.0.2.4) when the server says
# it is the same one (4.1: client id and server owner; 4.0: the first
# address confirms the client id the second gave), and has its own when
# it is another. A second address busy once is asked again; one that
# calls our client id in use refuses the mount.
mkdir -p /mnt/t /mnt/t40
mount -t nfs4 -o vers=4.0 192.0.2.1:/ /mnt/t40 || echo "nfs4h: FAILED mount of 4.0 for trunking"
trunk() {
	echo "trunk $1" | nc 192.0.2.1 7003 >/dev/null
	out=$(mount -t nfs4 -o vers=$2 192.0.2.4:/ /mnt/t 2>&1) || { echo "refused: ${out##*: }"; return; }
	echo "records $(grep -c ' c0000204 ' /proc/fs/nfsfs/servers), $(cat /mnt/t/good)"
	umount /mnt/t || echo "nfs4h: FAILED umount of /mnt/t"
}
for c in "same 4.1:records 0, hello" "same 4.0:records 0, hello" "different 4.1:records 1, hello" \
	"different 4.0:records 1, hello" "delay 4.0:records 0, hello" "inuse 4.0:refused: permission denied (are you root?)"; do
	expect "second address, ${c%%:*}" "${c#*:}" "$(trunk ${c%%:*})"
done
# A mount killed while the first address holds the confirmation of its
# client id: the first address's record sets its callback up again (its
# next call has the state manager do it).
echo setclientids | nc 192.0.2.1 7003 >/dev/null
echo "trunk hold" | nc 192.0.2.1 7003 >/dev/null
mount -t nfs4 -o vers=4.0 192.0.2.4:/ /mnt/t 2>/dev/null &
m=$!
sleep 1
kill -9 $m
wait $m 2>/dev/null
sleep 3
expect "read on after the confirmation cut short" "hello" "$(cat /mnt/t40/good)"
echo setclientids | nc 192.0.2.1 7003 | sed 's/^/nfs4h: confirmation cut short: /'
umount /mnt/t 2>/dev/null
# A callback from the second server naming the first's session is not
# the first's.
echo "trunk different" | nc 192.0.2.1 7003 >/dev/null
mount -t nfs4 -o vers=4.1 192.0.2.4:/ /mnt/t || echo "nfs4h: FAILED mount of 4.1 by the second address"
echo cbcross | nc 192.0.2.1 7003 | sed 's/^/nfs4h: /'
umount /mnt/t || echo "nfs4h: FAILED umount of /mnt/t"
umount /mnt/t40 || echo "nfs4h: FAILED umount of 4.0 for trunking"
# The address the server is told to call back is the mount's clientaddr=.
mount -t nfs4 -o vers=4.0,clientaddr=192.0.2.9 192.0.2.4:/ /mnt/t || echo "nfs4h: FAILED mount with clientaddr"
echo "nfs4h: clientaddr $(grep ' /mnt/t ' /proc/mounts | grep -o 'clientaddr=[^,]*')"
echo cbaddr | nc 192.0.2.1 7003 | sed 's/^/nfs4h: /'
umount /mnt/t || echo "nfs4h: FAILED umount of the mount with clientaddr"
umount /mnt/h1 || echo "nfs4h: FAILED umount of 4.1"
dmesg | grep -E 'NFS: migration' | sed 's/^\[[^]]*\] //; s/^/nfs4h: message /' | sort -u
dmesg | grep -E 'NFS: pNFS' | sed 's/^\[[^]]*\] //; s/^/nfs4h: message /' | sort -u
echo "nfs4h: $fails failed"
poweroff -f
