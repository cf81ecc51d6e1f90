#!/bin/sh
# The box's side of the 4.1 session test against the scripted server
# (fs/nfs/tests/nfs4-hostile-peer.py): a read delegation is held while
# the back channel is lost, once with the cable pulled and the server
# ending the connection meanwhile, once with the server only saying in
# SEQUENCE that it cannot reach us. Either way the client binds its
# connection to the session again and the server's recall arrives.
mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t tmpfs tmpfs /tmp || exit 1
checks=nfs4s
. /usr/lib/ulvek-tests/box-checks.sh
ip=/usr/sbin/ip
$ip link set lo up
$ip link set eth0 up && $ip addr add 192.0.2.2/24 dev eth0
wait_for 'ping -c 1 -W 1 192.0.2.1 >/dev/null 2>&1' 30
T=/usr/lib/ulvek-tests
cable() { devmem $((0x10430000 + 0x2f0c)) 32 $1; }
ask() { echo "$1" | nc 192.0.2.1 7003 | sed 's/^/nfs4s: /'; }
# The state manager threads running (their names cut to the task's 15).
managers() { for c in /proc/[0-9]*/comm; do cat $c; done 2>/dev/null | grep -- '-manag'; }
mkdir -p /mnt/s
# A new client's first CREATE_SESSION is answered out of order: its state
# manager throws the client id away and takes a new one while the mount
# waits for the session. Out of order again, the manager gives up, and
# the mount with it rather than waiting for ever; once, the mount goes on.
ask "misorder 2"
mount -t nfs4 -o vers=4.1 192.0.2.1:/ /mnt/s 2>/dev/null && umount /mnt/s && refused=mounted || refused=failed
expect "4.1 mount with every session refused fails" failed $refused
ask "misorder 1"
mount -t nfs4 -o vers=4.1 192.0.2.1:/ /mnt/s || echo "nfs4s: FAILED mount of 4.1"
ask managerlog
# From 4.1 a READ goes with sequence id 0: the state as it is now.
expect "read under the current state" "read under the current state" "$(cat /mnt/s/seqread)"
ask seqread
# The mount's statistics name the server's implementation and its session.
expect "statistics: server implementation" "name='scripted peer',domain='peer.test',date='1700000000,5'" \
	"$(grep -o "name='[^']*',domain='[^']*',date='[^']*'" /proc/self/mountstats | head -n 1)"
expect "statistics: version-4 line" "yes" "$(grep -q "nfsv4:.bm0=0x[0-9a-f]*,bm1=0x[0-9a-f]*,bm2=0x[0-9a-f]*,acl=0x[0-9a-f]*,sessions,pnfs=" /proc/self/mountstats && echo yes)"
for how in cable pathdown; do
	# The first open gets the delegation, the second is made under it
	# (and is claimed from the server at the recall).
	expect "$how: read under the delegation" "read under a delegation" "$(cat /mnt/s/deleg-r)"
	exec 9</mnt/s/deleg-r
	ask $how
	if [ $how = cable ]; then
		cable 0
		sleep 3
		cable 1
	fi
	# Any call: the server answers it on whatever connection we have.
	expect "$how: good file" "hello" "$(cat /mnt/s/good)"
	ask "recall41 after $how"
	expect "$how: read after the recall" "read under a delegation" "$(cat <&9)"
	exec 9<&-
done
# SEQUENCE says the read delegation was revoked: the client tests its
# stateids, frees the delegation's and opens the file held under it
# again (reads go on); then that the server restarted and wants its
# state back: the open is reclaimed and the reclaim completed.
expect "read before the revocation" "read under a delegation" "$(cat /mnt/s/deleg-r)"
exec 9</mnt/s/deleg-r
ask revokedeleg
cat /mnt/s/good >/dev/null
ask revokedlog
# The FREE_STATEID the server put off is sent again, not left to
# another test of the delegation.
ask freelog
expect "read after the revocation" "read under a delegation" "$(cat <&9)"
# A read delegation again, held across the restart: it is claimed back
# with the open and stands; the server's recall of it is answered.
exec 9<&-
expect "read under a new delegation" "read under a delegation" "$(cat /mnt/s/deleg-r)"
exec 9</mnt/s/deleg-r
# An open whose reclaim the server refuses (NFS4ERR_RECLAIM_BAD, or as a
# stale stateid) is opened afresh without grace: reads through it go on.
exec 8</mnt/s/rclbad
exec 7</mnt/s/rclstale
ask restartreclaim
cat /mnt/s/good >/dev/null
ask restartlog
expect "read after the reclaim" "read under a delegation" "$(cat /mnt/s/deleg-r)"
expect "read after a refused reclaim" "read after a refused reclaim" "$(cat <&8)"
expect "read after a reclaim refused as stale" "read after a stale reclaim" "$(cat <&7)"
exec 8<&-
exec 7<&-
ask "recall41 after the restart"
exec 9<&-
# The server forgets the session and answers CREATE_SESSION out of order
# twice: the state manager gives up, saying what it was at; the call
# that waited for it fails, the next has a session made.
ask "losesession 2"
cat /mnt/s/good >/dev/null 2>&1
expect "read once the session was made" "hello" "$(cat /mnt/s/good)"
ask managerlog
# SEQUENCE says the back channel failed, and that the server cannot
# reach us: the session is made anew, the connection not bound.
ask bcfault
cat /mnt/s/good >/dev/null
wait_for '[ -z "$(managers)" ]' 10
expect "read on the new session" "hello" "$(cat /mnt/s/good)"
ask managerlog
# A file the server writes unstably: fsync's COMMIT, a task, is answered
# as an uncached retry, then finds the session gone; it is sent again
# each time (the last time on the session made anew) and the data stands.
head -c 65536 /dev/urandom >/tmp/cslot
dd if=/tmp/cslot of=/mnt/s/cslot bs=65536 conv=fsync 2>/dev/null || echo "nfs4s: FAILED cslot: dd conv=fsync"
expect "cslot committed" "$(md5sum </tmp/cslot | cut -d' ' -f1)" "$(echo cslot | nc 192.0.2.1 7003 | sed -n 's/.*md5 //p')"
ask cslot | sed 's/, md5 .*//'
# SEQUENCE refused for the slot alone: the call is sent again at once and
# the reader never sees the refusal. A slot the server does not know: as
# it was; out of step on a slot whose last reply came: at 1 (the server
# may have made the slot anew); a false retry: one number on.
for st in 10053 10063 10076; do
	ask "seqfault $st 1" >/dev/null
	expect "seqfault $st: read" "sequenced" "$(cat /mnt/s/seqfault)"
	ask seqlog
done
# A slot refused for ever: each attempt is sent again a bounded number of
# times, the caller's session resets do not help either, and the open
# fails (the cached name's, then that of the name looked up again); the
# mount still works.
ask "seqfault 10053 100000" >/dev/null
cat /mnt/s/seqfault >/dev/null 2>&1 && echo "nfs4s: FAILED seqfault: read with the slot refused"
ask seqlog
expect "read after the refused slot" "hello" "$(cat /mnt/s/good)"
umount /mnt/s || echo "nfs4s: FAILED umount"
# SEQUENCE answered that the server is still at work on a READ: it is
# sent again on the same slot and number 15 s later (the box's clock).
# That runs on a 4.1 mount of its own, the file opened before, while the
# 4.2 checks go on: the wait is real time. (A 4.1 mount made later would
# share its one slot.)
delay_start() {
	mkdir -p /mnt/d
	mount -t nfs4 -o vers=4.1 192.0.2.1:/ /mnt/d || echo "nfs4s: FAILED mount of 4.1 for the delay"
	exec 8</mnt/d/seqfault
	ask "seqfault 10008 1" >/dev/null
	(t0=$(date +%s); cat <&8 >/tmp/delayed; echo $(($(date +%s) - t0)) >/tmp/delayed-took) &
	delayed=$!
	exec 8<&-
	# Removed while open, the file is renamed by a task of its own, which
	# waits for the slot the read holds and is handed it at the end.
	sleep 1
	(rm -f /mnt/d/seqfault; echo done >/tmp/renamed) >/dev/null 2>&1 &
}
delay_check() {
	wait $delayed
	expect "seqfault 10008: read" "sequenced" "$(cat /tmp/delayed)"
	ask seqlog
	took=$(cat /tmp/delayed-took)
	expect "seqfault 10008: sent again 15 s later" "yes" "$([ $took -ge 15 ] && [ $took -lt 25 ] && echo yes)"
	wait_for '[ -e /tmp/renamed ]' 10
	expect "removed while the slot was held" "done" "$(cat /tmp/renamed 2>/dev/null)"
	umount /mnt/d || echo "nfs4s: FAILED umount of 4.1 for the delay"
}
delay_start
# 4.2: ALLOCATE, which the server has not, is asked once; DEALLOCATE,
# answered busy the first time, is sent again and done.
# The slots follow the server: eight granted, four wanted (target
# highest slot id 3), then all eight, then the server down to two
# (highest 1): slots above it are dropped and, given back, start their
# sequence at 1. Ten readers at once keep every allowed slot busy (the
# server holds its answers until they do).
ask "slots 8 7 3"
mount -t nfs4 -o vers=4.2 192.0.2.1:/ /mnt/s || echo "nfs4s: FAILED mount of 4.2"
readers() {
	cat /mnt/s/good >/dev/null
	ask slotfill
	# Each as a user of its own: opens of one owner go one at a time.
	pids=
	for k in 1 2 3 4 5 6 7 8 9 10; do
		chpst -u $((1000 + k)) cat /mnt/s/good >/dev/null &
		pids="$pids $!"
	done
	wait $pids  # not the delayed read
}
for plan in "8 7 3" "8 7 7" "8 1 1" "8 7 7"; do
	ask "slots $plan"
	readers
	ask slotlog
done
# One reader and one writer (eight slots): the READs and WRITEs of a
# large transfer are in flight together, and a WRITE the server puts off
# is sent again with the rest intact.
bulk() {
	cat /mnt/s/bulk >/tmp/bulk || echo "nfs4s: FAILED $1: bulk read"
	ask "bulk bulk" | sed "s/^nfs4s: /nfs4s: $1: /"
	cat /tmp/bulk >/mnt/s/bulk-out || echo "nfs4s: FAILED $1: bulk write"
	ask "bulk bulk-out" | sed "s/^nfs4s: /nfs4s: $1: /"
	rm -f /tmp/bulk
}
bulk 4.2
ask "slots 1 0 0"
for k in 1 2; do
	expect "allocation $k refused" "refused: Not supported" "$($T/falloc /mnt/s/deleg-w 0 0 4096)"
done
expect "hole punched once the server was ready" "ok" "$($T/falloc /mnt/s/deleg-w punch 0 4096)"
expect "data found once the server was ready" "ok 3" "$($T/falloc /mnt/s/deleg-w data 3 0)"
ask ranges
umount /mnt/s || echo "nfs4s: FAILED umount of 4.2"
# Exclusive creates (the shell's noclobber): over 4.1 with a verifier
# and the attributes (mode, times) in a SETATTR after. Over 4.0 the server makes the file and the reply is lost
# with the connection: sent again with the same verifier, the create
# succeeds rather than meet its own file.
umask 022
for v in 4.1 4.0; do
	[ $v = 4.1 ] && delay_check
	# 4.0's calls time out after a second: the SETCLIENTID the server
	# holds for 3 s below still goes once (a call is sent again only on a
	# new connection, never because its reply is slow).
	opts=vers=$v
	[ $v = 4.0 ] && opts=$opts,timeo=10
	mount -t nfs4 -o $opts 192.0.2.1:/ /mnt/s || echo "nfs4s: FAILED mount of $v"
	name=excl-$v
	[ $v = 4.0 ] && name=excl-lost
	expect "$v: exclusive create" "made" "$(set -C; echo made >/mnt/s/$name && cat /mnt/s/$name)"
	ask excl
	[ $v = 4.0 ] && bulk $v
	if [ $v = 4.0 ]; then
		# The server forgets our client id and takes its time over a new
		# one: two opens refused at once start one recovery, by the
		# client's state manager thread, there while it waits and gone
		# once it is done.
		ask "forget40 3"
		chpst -u 1001 cat /mnt/s/good >/tmp/m1 &
		chpst -u 1002 cat /mnt/s/good >/tmp/m2 &
		sleep 1
		expect "state manager at work" "192.0.2.1-manag" "$(managers)"
		wait
		expect "opens after the recovery" "hello hello" "$(cat /tmp/m1) $(cat /tmp/m2)"
		wait_for '[ -z "$(managers)" ]' 10
		expect "state manager gone" "" "$(managers)"
		ask managerlog
		# Forgotten again while a lock is reclaimed: the recovery starts
		# over, and the lock is reclaimed rather than lost (reads through
		# its open go on).
		rm -f /tmp/lk && mkfifo /tmp/lk
		$T/brlock /mnt/s/lkstale r 0 10 - </tmp/lk >/tmp/lkout &
		exec 6>/tmp/lk
		wait_for '[ -s /tmp/lkout ]' 10
		ask "forget40 0"
		cat /mnt/s/good >/dev/null
		echo r >&6
		exec 6>&-
		wait
		expect "lock reclaimed across a second lost client id" "locked read 1" "$(echo $(cat /tmp/lkout))"
		ask managerlog >/dev/null
		# The renewer's RENEW, soon with the 2 s lease "renewing" gives
		# the client, answered that the server cannot call us back: the
		# lease stands, and the callback details are given again (one
		# SETCLIENTID).
		mkdir -p /mnt/rn
		mount -t nfs4 -o vers=4.0 192.0.2.1:/renewing /mnt/rn || echo "nfs4s: FAILED mount of renewing"
		# Holding a delegation, the renewer sends RENEW on each run even
		# while other calls keep the lease fresh: only RENEW would hear
		# that the server can no longer call us back (as it does next,
		# which gives the delegation back).
		exec 9</mnt/s/deleg-r
		for k in 1 2 3 4 5 6 7 8 9 10 11 12; do cat /mnt/rn/rdata >/dev/null; sleep 0.3; done
		expect "renewed beside other calls under a delegation" "yes" \
			"$(ask managerlog | grep -q 'RENEW [1-9]' && echo yes || echo no)"
		exec 9<&-
		ask cbdown40
		sleep 3
		ask managerlog
		umount /mnt/rn
		# Unmounted while the manager waits on the server (its caller
		# killed): the unmount does not wait for it, and the thread
		# ends once the server answers.
		ask "forget40 3"
		cat /mnt/s/good >/dev/null 2>&1 &
		sleep 1
		kill -9 $! 2>/dev/null
		wait
		expect "state manager at work at the unmount" "192.0.2.1-manag" "$(managers)"
	fi
	umount /mnt/s || echo "nfs4s: FAILED umount of $v"
	if [ $v = 4.0 ]; then
		expect "unmounted under the state manager" "192.0.2.1-manag" "$(managers)"
		wait_for '[ -z "$(managers)" ]' 10
		expect "state manager gone after the unmount" "" "$(managers)"
	fi
done
# Sixty-four slots granted: forty readers at once have forty calls in
# flight on as many slots (the server holds its answers until they do).
# Then the server wants sixteen: twenty readers keep slots 0 to 15 busy
# and no higher one is used.
many() {
	cat /mnt/s/good >/dev/null
	ask "slotfill $1"
	k=0
	while [ $k -lt $2 ]; do
		k=$((k + 1))
		chpst -u $((1000 + k)) cat /mnt/s/good >/dev/null &
	done
	wait
	ask slotpeak
}
ask "slots 64 63 63"
mount -t nfs4 -o vers=4.1 192.0.2.1:/ /mnt/s || echo "nfs4s: FAILED mount of 4.1 on 64 slots"
many 40 40
ask "slots 64 63 15"
many 16 20
umount /mnt/s || echo "nfs4s: FAILED umount of 4.1 on 64 slots"
# A session granting requests and replies of 64 KiB: the mount's sizes
# are cut to what fits beside the COMPOUND, and a large file goes both
# ways with no call the server must refuse.
ask "chansize 65536"
mount -t nfs4 -o vers=4.1 192.0.2.1:/ /mnt/s || echo "nfs4s: FAILED mount of 4.1 on a small session"
expect "small session: sizes" "rsize=64632,wsize=64492" "$(grep ' /mnt/s ' /proc/mounts | grep -o 'rsize=[0-9]*,wsize=[0-9]*')"
bulk small
ask chanlog
umount /mnt/s || echo "nfs4s: FAILED umount of 4.1 on a small session"
ask "chansize 0"
# A server whose owner, scope and implementation names are each as long
# as allowed (1024 bytes): its EXCHANGE_ID answer is taken.
ask "longids 1"
if mount -t nfs4 -o vers=4.1 192.0.2.1:/ /mnt/s; then
	expect "longest server ids: read" "hello" "$(cat /mnt/s/good)"
	umount /mnt/s || echo "nfs4s: FAILED umount of 4.1 with the longest server ids"
else
	echo "nfs4s: FAILED mount of 4.1 with the longest server ids"
fi
ask "longids 0"
# A server that says it is a pNFS data server only has nothing to mount.
ask "dsonly 1"
out=$(mount -t nfs4 -o vers=4.1 192.0.2.1:/ /mnt/s 2>&1) && { echo "nfs4s: FAILED data server mounted"; umount /mnt/s; }
echo "nfs4s: mount of a data server: ${out##*: }"
ask "dsonly 0"
dmesg | grep -E 'NFS: ' | sed 's/^\[[^]]*\] //; s/^/nfs4s: message /'
echo "nfs4s: $fails failed"
poweroff -f
