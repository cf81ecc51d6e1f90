#!/bin/sh
# The box's side of the SMB client tests (fs/cifs/tests/smb-tests.cmake):
# mounts the host's Samba share with every SMB2/3 dialect, with signing
# offered and required, reads back the tree the host made, writes files
# the host then checks on its disk and with smbclient
# (fs/cifs/tests/smb-host.sh), and meets bad passwords and bad options.
mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t tmpfs tmpfs /tmp || exit 1
checks=smb
. /usr/lib/ulvek-tests/box-checks.sh
ip=/usr/sbin/ip
$ip link set lo up
$ip link set eth0 up && $ip addr add 192.0.2.2/24 dev eth0
wait_for 'ping -c 1 -W 1 192.0.2.1 >/dev/null 2>&1' 30
mkdir -p /mnt/t /mnt/u /mnt/v
cred=username=smbuser,password=Secret1
smbmount() {  # DIR OPTIONS
	mount -t cifs //192.0.2.1/share "$1" -o "$cred,$2"
}
signing() { grep -o 'Signing: [a-z]*' /proc/fs/cifs/DebugData | head -1; }
T=/usr/lib/ulvek-tests
# Byte-range locks are the server's: a second client (a mount on its own
# connection, /mnt/u) is refused a range the first holds, granted one
# beside it, sees the holder's lock, and gets the range once it is free.
brlock_checks() {  # DIR-ON-/mnt/t DIR-ON-/mnt/u LABEL
	echo lockme >$1/lockfile
	# The holder keeps its lock until its input ends.
	rm -f /tmp/hold && mkfifo /tmp/hold
	$T/brlock $1/lockfile w 0 100 - </tmp/hold >/tmp/holder &
	exec 4>/tmp/hold
	wait_for '[ -s /tmp/holder ]' 10
	expect "$3 lock held by another client" "refused: Permission denied" "$($T/brlock $2/lockfile w 50 10)"
	expect "$3 lock beside it" "locked" "$($T/brlock $2/lockfile r 200 10)"
	expect "$3 range tested" "held w" "$($T/brlock $2/lockfile test 0 10)"
	exec 4>&-
	wait
	expect "$3 lock after release" "locked" "$($T/brlock $2/lockfile w 0 100)"
	# A range another client holds shared is reported as read-locked.
	rm -f /tmp/hold /tmp/holder && mkfifo /tmp/hold
	$T/brlock $1/lockfile r 300 10 - </tmp/hold >/tmp/holder &
	exec 4>/tmp/hold
	wait_for '[ -s /tmp/holder ]' 10
	expect "$3 shared range tested" "held r" "$($T/brlock $2/lockfile test 300 10)"
	exec 4>&-
	wait
}
locks_sent() { awk '/^Locks:/ {s += $2; f += $4} END {print s " sent " f " failed"}' /proc/fs/cifs/Stats; }
listings_failed() { awk '/^QueryDirectories:/ {f += $4} END {print f + 0}' /proc/fs/cifs/Stats; }
# A lock taken while the box alone holds the file under a lease costs no
# request; the other client's open breaks the lease, and the break hands
# the lock to the server, which then refuses its range to that client.
cached_lock_checks() {  # DIR-ON-/mnt/t DIR-ON-/mnt/u LABEL
	echo lockme >$1/cachedlock
	rm -f /tmp/hold && mkfifo /tmp/hold
	echo 0 >/proc/fs/cifs/Stats
	$T/brlock $1/cachedlock w 0 100 - </tmp/hold >/tmp/holder &
	exec 4>/tmp/hold
	wait_for '[ -s /tmp/holder ]' 10
	expect "$3 lock cached" "0 sent 0 failed" "$(locks_sent)"
	# Another process of the box is kept out of the range as the server
	# would keep it: its read and its write are refused.
	expect "$3 locked range refused to another process" "Permission denied / Permission denied" \
		"$(dd if=$1/cachedlock of=/dev/null bs=7 count=1 2>&1 | sed -n 's/.*: //p') / $(sh -c "echo x >>$1/cachedlock" 2>&1 | sed 's/.*: //')"
	expect "$3 cached lock pushed at the break" "refused: Permission denied" "$($T/brlock $2/cachedlock w 50 10)"
	expect "$3 lock sent at the break" "2 sent 1 failed" "$(locks_sent)"
	exec 4>&-
	wait
}
# Read caching left by a break is given up while the box holds a lock of
# the Windows kind on the file (the server enforces those only on what
# reaches it): after the other client's open, reads go to the server.
reads_sent() { awk '$1 == "Reads:" {n += $2} END {print n + 0}' /proc/fs/cifs/Stats; }
# A fresh FILE whose first byte a background brlock holds write-locked,
# fed lines through fd 4 and answering in /tmp/holder.
hold_first_byte() {  # FILE
	echo lockme >$1
	rm -f /tmp/hold /tmp/holder && mkfifo /tmp/hold
	$T/brlock $1 w 0 1 - </tmp/hold >/tmp/holder &
	exec 4>/tmp/hold
	wait_for '[ -s /tmp/holder ]' 10
}
lock_read_cache_checks() {  # DIR-ON-/mnt/t DIR-ON-/mnt/u LABEL
	hold_first_byte $1/rolock
	# The holder reads its locked byte (cached under the lease), the other
	# client reads the file, and the holder reads the byte again.
	echo >&4
	wait_for 'grep -q "^read" /tmp/holder' 10
	cat $2/rolock >/dev/null
	echo 0 >/proc/fs/cifs/Stats
	echo >&4
	wait_for '[ "$(grep -c "^read" /tmp/holder)" = 2 ]' 10
	expect "$3 no read caching beside a lock after a break" "sent" "$([ "$(reads_sent)" -gt 0 ] && echo sent || echo none)"
	exec 4>&-
	wait
}
# A write cached under a lock and the box's write caching reaches the
# server at the break before the lock does: write-back may go through
# another open of the file, which the lock, once on the server, would
# keep out of the range.
locked_write_break_checks() {  # DIR-ON-/mnt/t DIR-ON-/mnt/u LABEL
	hold_first_byte $1/lockwrite
	echo w >&4
	wait_for 'grep -q "^wrote" /tmp/holder' 10
	cat $2/lockwrite >/dev/null 2>&1
	exec 4>&-
	wait
	expect "$3 locked write reaches the server at the break" "W" "$(dd if=$2/lockwrite bs=1 count=1 2>/dev/null)"
}
# A local read lease taken under the server's read caching is broken
# when a write of the other client breaks that caching: its holder hears
# it (SIGIO ends the lease tool).
local_lease_checks() {  # DIR-ON-/mnt/t DIR-ON-/mnt/u LABEL
	echo leaseme >$1/leased-here
	$T/lease $1/leased-here r hold >/tmp/leaser &
	pid=$!
	wait_for '[ -s /tmp/leaser ]' 10
	echo more >>$2/leased-here
	wait_for '! kill -0 $pid 2>/dev/null' 10
	expect "$3 local lease broken with the server's caching" "ok gone" \
		"$(cat /tmp/leaser) $(kill -0 $pid 2>/dev/null && echo held || echo gone)"
	kill $pid 2>/dev/null
	wait $pid 2>/dev/null
}
# Many processes lock through one open while the box alone holds the file
# under a lease: each lock costs no request, and the client keeps one
# cached entry for what each owner holds (an unlock of the middle of a lock
# splits it). The other client's open breaks the lease and the break hands
# the server exactly what the box holds: held bytes are refused to that
# client, the gaps between them and the unlocked middle are not. After
# the processes let go and the file is closed nothing is held or kept.
# (Each open of the file shows its inode's count.)
cached_locks() { awk -v f=$1 '$1 == "Open" && $3 == f {n = $6; exit} END {print n + 0}' /proc/fs/cifs/DebugData; }
slab() { sed -n 's/^Slab: *\([0-9]*\) kB/\1/p' /proc/meminfo; }
lock_flood_checks() {  # DIR-ON-/mnt/t DIR-ON-/mnt/u PROCS LOCKS CHURN
	f=$1/lockflood lfn=$(($3 * $4)) lfs=$((2 * $3 * $4 + 1000))
	rm -f $f /tmp/lf.in /tmp/hold && echo lockme >$f && mkfifo /tmp/lf.in /tmp/hold
	sync; echo 3 >/proc/sys/vm/drop_caches; s0=$(slab)
	echo 0 >/proc/fs/cifs/Stats
	t0=$(date +%s)
	$T/lock_flood $f $3 $4 </tmp/lf.in >/tmp/lf.out 2>/tmp/lf.err &
	exec 6>/tmp/lf.in
	echo "churn $5" >&6
	wait_for 'grep -q churned /tmp/lf.out' 120
	echo hold >&6
	wait_for 'grep -q held /tmp/lf.out' 300
	$T/brlock $f split $lfs 99 </tmp/hold >/tmp/holder &
	exec 4>/tmp/hold
	wait_for '[ -s /tmp/holder ]' 10
	expect "lock flood held" "lockflood: churned $(($3 * $5)) locks
lockflood: held $lfn of $lfn" "$(cat /tmp/lf.out)"
	# The split lock is two entries; the churned ones are gone.
	expect "lock flood cached" "$((lfn + 2)) cached, 0 sent 0 failed" "$(cached_locks lockflood) cached, $(locks_sent)"
	t1=$(date +%s)
	expect "lock flood held byte refused at the break" "refused: Permission denied" "$($T/brlock $2/lockflood w 0 1)"
	t2=$(date +%s)
	# 64 locks a request, the holders' open then the split's.
	expect "lock flood pushed" "0 cached, $(((lfn + 63) / 64 + 2)) sent 1 failed" "$(cached_locks lockflood) cached, $(locks_sent)"
	expect "lock flood server holds what the box holds" \
		"locked / refused: Permission denied / refused: Permission denied / locked / refused: Permission denied / refused: Permission denied" \
		"$($T/brlock $2/lockflood w 1 1) / $($T/brlock $2/lockflood w $((2 * lfn - 2)) 1) / $($T/brlock $2/lockflood w $((lfs + 32)) 1) / $($T/brlock $2/lockflood w $((lfs + 33)) 33) / $($T/brlock $2/lockflood w $((lfs + 66)) 1) / $($T/brlock $2/lockflood w $((lfs + 98)) 1)"
	echo verify >&6
	wait_for 'grep -q verified /tmp/lf.out' 60
	expect "lock flood holders write" "lockflood: verified $3 writable, 0 refused" "$(grep verified /tmp/lf.out)"
	echo release >&6
	wait_for 'grep -q released /tmp/lf.out' 120
	# The holders exited through an open that stays: the server gave back
	# every lock they held (the exits unlock whole ranges the server
	# granted piece by piece).
	expect "lock flood exits unlock at the server" "locked" "$($T/brlock $2/lockflood w 0 $((2 * lfn)))"
	exec 4>&- 6>&-
	wait
	expect "lock flood nothing kept" "0" "$(grep -c 'Open file: lockflood ' /proc/fs/cifs/DebugData)"
	expect "lock flood released at the server" "locked / locked" \
		"$($T/brlock $2/lockflood w 0 $((2 * lfn))) / $($T/brlock $2/lockflood w $lfs 99)"
	# Gross leaks only: the figure moves by tens of kB with nothing held.
	sync; echo 3 >/proc/sys/vm/drop_caches
	s1=$(slab)
	[ $((s1 - s0)) -le 512 ] && echo "smb: ok lock flood slab back" || echo "smb: FAILED lock flood slab $s0 kB then $s1 kB"
	echo "smb: lock flood $lfn locks cached in $((t1 - t0)) s, pushed in $((t2 - t1)) s"
}
# A task killed while it waits for a lock the other client holds: the
# server is told to give its request up, so that the range does not go to
# the open it leaves behind once the holder lets go.
cancel_checks() {  # DIR-ON-/mnt/t DIR-ON-/mnt/u LABEL
	echo lockme >$1/cancellock
	rm -f /tmp/hold /tmp/hold2 && mkfifo /tmp/hold /tmp/hold2
	$T/brlock $2/cancellock w 0 100 - </tmp/hold >/tmp/holder &
	holder=$!
	exec 4>/tmp/hold
	wait_for '[ -s /tmp/holder ]' 10
	$T/brlock $1/cancellock abandon 0 100 </tmp/hold2 >/tmp/waiter 4>&- &
	exec 5>/tmp/hold2
	wait_for '[ -s /tmp/waiter ]' 10
	expect "$3 lock wait abandoned" "abandoned" "$(cat /tmp/waiter)"
	exec 4>&-
	wait $holder
	expect "$3 range free after the cancel" "locked" "$($T/brlock $2/cancellock w 0 100)"
	exec 5>&-
	wait
}
# A user's stores through a shared mapping while each open of the file
# drops its cached pages (the server's times changed): a page dirtied
# meanwhile is written before it goes, as this mount and a fresh uncached
# one (reading the server's copy) see. The user owns the files of a mount
# of its own.
mapstore_checks() {  # DIR-BELOW-/mnt/t VERSION
	mkdir -p /mnt/t/$1
	smbmount /mnt/u vers=$2,nosharesock,uid=1000,forceuid,gid=100,forcegid || echo "smb: FAILED user's $2 mount"
	out=$(chpst -u 1000:100 $T/mapstore /mnt/u/$1/f 24)
	expect "$2 stores through a mapping kept" "ok" "${out% [0-9]* opens}"
	echo "smb: $2 mapping stores: $out"
	umount /mnt/u
	smbmount /mnt/u vers=$2,nosharesock,cache=none || echo "smb: FAILED uncached $2 mount"
	expect "$2 stores through a mapping on the server" "ok" "$($T/mapstore check /mnt/u/$1/f 24)"
	# O_DIRECT opens take the uncached path.
	head -c 16384 /dev/zero | tr '\0' d >/tmp/direct
	out=$(dd if=/tmp/direct of=/mnt/u/$1/direct bs=4096 oflag=direct 2>&1 &&
		dd if=/mnt/u/$1/direct of=/tmp/direct.back bs=4096 iflag=direct 2>&1) || echo "smb: FAILED $2 direct I/O: $out"
	expect "$2 direct I/O on an uncached mount" "$(md5sum </tmp/direct)" "$(md5sum </tmp/direct.back 2>&1)"
	umount /mnt/u
}
# A user maps a file, another client changes it, and the user maps it
# again: the second mapping drops the cached pages under the first (the
# user's own mmap holds that mapping's map lock, and the page is mapped
# there again) and both show the new text.
mapagain_checks() {  # DIR-BELOW-/mnt/t VERSION
	mkdir -p /mnt/t/$1 && echo before >/mnt/t/$1/f
	smbmount /mnt/u vers=$2,nosharesock,uid=1000,forceuid,gid=100,forcegid || echo "smb: FAILED user's $2 mount"
	smbmount /mnt/v vers=$2,nosharesock || echo "smb: FAILED other client's $2 mount"
	rm -f /tmp/again /tmp/again.out && mkfifo /tmp/again
	chpst -u 1000:100 $T/mapagain /mnt/u/$1/f wait </tmp/again >/tmp/again.out &
	pid=$!
	exec 4>/tmp/again
	wait_for 'grep -q "^first" /tmp/again.out' 10
	echo changed >/mnt/v/$1/f
	sleep 2  # past the attribute cache's second
	ls -l /mnt/u/$1/f >/dev/null
	echo go >&4
	exec 4>&-
	if wait_for 'grep -q "old mapping" /tmp/again.out' 20; then
		wait $pid
	else
		kill -9 $pid
		echo "smb: $2 mapping task left: $(sed -n 's/^State:\t//p' /proc/$pid/status)"
	fi
	expect "$2 file mapped again after another client's change" \
		"first: before / reread: changed / again: changed / old mapping: changed" "$(cat /tmp/again.out)"
	umount /mnt/v
	umount /mnt/u
}
# Oplock (2.0) and lease (2.1, 3.0) breaks, with the host's serve_breaks
# (smb-host.sh): writes are cached while the box holds the file alone;
# another client's open breaks that and sees the box's last write, and
# that client's own write drops what the box cached.
break_checks() {  # DIR VERSION
	b=$1/out/brk
	mkdir -p $b
	echo 0 >/proc/fs/cifs/Stats
	echo first >$b/f-$2
	# Every close of a writer's descriptor writes back, a child's at its
	# exit too: the writer reads the first line and writes the last on
	# descriptors it keeps open, and nothing else holds them.
	sh -c 'exec <>"$1" >&0; read -r line; echo "last $0"; exec sleep 120' $2 $b/f-$2 &
	writer=$!
	wait_for "[ \$(stat -c %s $b/f-$2) -gt 6 ]"
	: >$b/ask-$2
	wait_for "[ -e $b/seen-$2 ]" 60 || echo "smb: FAILED $2: the host did not answer"
	expect "$2 write cached" "first" "$(cat $b/disk-$2)"
	expect "$2 break acknowledged at once" "yes" "$([ "$(cat $b/took-$2)" -lt 10 ] && echo yes)"
	expect "$2 host saw the last write" "$(printf 'first\nlast %s' $2)" "$(cat $b/seen-$2)"
	expect "$2 read after the host's write" "host $2" "$(cat $b/f-$2)"
	kill $writer
	wait $writer
	echo "after $2" >>$b/f-$2
	# The server refuses an acknowledgement of the wrong form or level,
	# and one it did not ask for.
	[ $2 = 1.0 ] || echo "smb: $2 break acknowledgements: $(awk '/^OplockBreaks:/ {s += $2; f += $4} END {print s " sent " f " failed"}' /proc/fs/cifs/Stats)"
}
reconnects() { sed -n 's/ session .*//p' /proc/fs/cifs/Stats; }
# One command's counts on the tree connections to SHARE.
tree_stat() {  # SHARE COMMAND
	awk -v t="\\\\$1" -v c="$2:" '/^[0-9]+\) / {on = substr($2, length($2) - length(t) + 1) == t}
		on && $1 == c {s += $2; f += $4} END {print s + 0 " sent " f + 0 " failed"}' /proc/fs/cifs/Stats
}
# The connection lost without the server knowing, as a pulled cable
# leaves it: the host resets the box's end alone (smb-reset.py) while a
# writer holds a file with a cached write. The next requests reconnect,
# and the server, whose old connection still holds that file, takes them.
# The writer's cached write reaches the server through its handle opened
# again, on the lease the box holds (an open of its own, without the lease,
# would wait out the server's break of that lease on the dead connection).
# A lock cached under the lease through a handle not yet reopened, pushed
# at the break of another client's open (after a second open of the file
# brought the lease back), reaches the server through that handle opened
# again, so the other client is refused.
reset_checks() {  # DIR
	r=$1/out/rst
	mkdir -p $r /mnt/e
	mount -t cifs //192.0.2.1/share /mnt/e -o "$cred,vers=3.0,nosharesock" || echo "smb: FAILED second mount for the reset"
	echo first >$r/held
	sh -c 'exec <>"$0" >&0; read -r line; echo last; exec sleep 120' $r/held &
	writer=$!
	head -c 8192 /dev/zero >$r/cl
	rm -f /tmp/hold-cl && mkfifo /tmp/hold-cl
	$T/brlock $r/cl w 0 100 - </tmp/hold-cl >/tmp/holder-cl &
	exec 8>/tmp/hold-cl 9<>$r/cl
	wait_for '[ -s /tmp/holder-cl ]' 10
	wait_for "[ \$(stat -c %s $r/held) -gt 6 ]"
	r0=$(reconnects)
	: >$r/ask
	# Both connections reconnect before the box reads: a reset that meets
	# a connection carrying data is stale when it lands.
	wait_for '[ $(($(reconnects) - r0)) -ge 2 ]' 30 || echo "smb: FAILED no reconnect after the host's reset"
	expect "read after a reset" "$(grep ' ./big$' $1/tree.md5 | cut -d' ' -f1)" "$(md5sum <$1/tree/big | cut -d' ' -f1)"
	t0=$(date +%s)
	kill $writer
	wait $writer
	expect "held file after a reset" "$(printf 'first\nlast')" "$(cat $r/held)"
	took=$(($(date +%s) - t0))
	expect "held file written back without a wait" "yes" "$([ $took -lt 10 ] && echo yes || echo "no, $took s")"
	# The second mount's connection finds its reset in its own time.
	wait_for '[ $(($(reconnects) - r0)) -ge 2 ]' 30
	echo "smb: $(($(reconnects) - r0)) reconnect after a reset"
	echo 3 >/proc/sys/vm/drop_caches
	# (Past the holder's range, which is not this process's to read.)
	dd bs=1 count=1 skip=200 <&9 >/dev/null 2>&1
	expect "cached lock pushed through a handle reopened for it" "refused: Permission denied" \
		"$($T/brlock /mnt/e/out/rst/cl w 50 10)"
	exec 8>&- 9>&-
	wait
	umount /mnt/e
}

# A server that drops the session (the host ends the smbd processes that
# serve the box, smb-host.sh) lets go of the locks the box held there.
# The next use of each handle opens it again and takes its locks again,
# so that another client is still refused them: a POSIX lock over 1.0
# with the Unix extensions and a Windows-kind one over 3.0, each on the
# server (not cached under the open's oplock or lease) since the other
# client's first try.
# A read whose handle a drop left invalid reopens it after writing back
# the inode's cached writes: a file whose write sits in dirty pages under
# the box's lease, held by a writer that neither syncs nor closes, is read
# through another open after the drop, and the host finds the write on
# its disk (not there at the drop) once the read has its answer. The
# reopen also reads the inode again: a file the host rewrote to a greater
# size while the box was cut off is read whole through the open that held
# it (1.0 through the Unix extensions' query, 3.0 through the ordinary
# one); the read holds its page locked while the new size marks the
# cached pages invalid, which would hang were they dropped there.
relock_checks() {  # DIR-ON-/mnt/t (3.0)
	r=out/rlk
	smbmount /mnt/v vers=1.0,nosharesock || echo "smb: FAILED 1.0 mount for the relock"
	smbmount /mnt/u vers=3.0,nosharesock || echo "smb: FAILED second 3.0 mount for the relock"
	mkdir -p $1/$r /mnt/d /mnt/e
	mount -t cifs //192.0.2.1/durable /mnt/d -o "$cred,vers=3.0" || echo "smb: FAILED durable mount"
	mount -t cifs //192.0.2.1/durable /mnt/e -o "$cred,vers=3.0,nosharesock" || echo "smb: FAILED second durable mount"
	mkdir -p /mnt/d/$r
	holders=
	for vm in 1.0:/mnt/v:$1 3.0:$1:$1 dh:/mnt/d:/mnt/d; do
		v=${vm%%:*} m=${vm#*:}
		at=${m#*:} m=${m%%:*}
		head -c 8192 /dev/zero >$at/$r/f-$v
		rm -f /tmp/hold-$v && mkfifo /tmp/hold-$v
		$T/brlock $m/$r/f-$v w 0 100 - </tmp/hold-$v >/tmp/holder-$v &
		holders="$holders $!"
	done
	exec 6>/tmp/hold-dh 7>/tmp/hold-1.0 8>/tmp/hold-3.0
	wait_for '[ -s /tmp/holder-1.0 ] && [ -s /tmp/holder-3.0 ] && [ -s /tmp/holder-dh ]' 10
	for v in 1.0 3.0; do
		expect "$v lock held before the session is dropped" "refused: Permission denied" \
			"$($T/brlock /mnt/u/$r/f-$v w 50 10)"
	done
	expect "durable handle's lock held before the session is dropped" "refused: Permission denied" \
		"$($T/brlock /mnt/e/$r/f-dh w 50 10)"
	echo old >/mnt/v/$r/rf-1.0
	echo old >$1/$r/rf-3.0
	want_rf=$(head -c 10000 $1/tree/big | md5sum)
	exec 4<$1/$r/rf-1.0 5<$1/$r/rf-3.0
	# The write stays cached until the reopen: no expiry meanwhile, and
	# only the writer holds a writable descriptor, each of whose closes
	# would write back (it forks nothing and redirects no output of a
	# builtin, whose saved descriptor would be closed). The reader opens
	# first (an open after the write would find the times changed, and
	# write back).
	expire=$(cat /proc/sys/vm/dirty_expire_centisecs)
	echo 360000 >/proc/sys/vm/dirty_expire_centisecs
	head -c 8192 /dev/zero >$1/$r/wb
	exec 3<$1/$r/wb
	# A listing over 1.0 paused across the drop goes on whole: its search
	# begins again on the new session, past the entries it gave.
	rm -f /tmp/list-1.0 && mkfifo /tmp/list-1.0
	$T/dir_positions -p /mnt/v/many </tmp/list-1.0 >/tmp/lister-1.0 &
	lister=$!
	exec 9>/tmp/list-1.0
	wait_for '[ -s /tmp/lister-1.0 ]' 10 || echo "smb: FAILED no listing paused"
	rm -f /tmp/wb-dirty
	sh -c 'exec <>"$0" >&0; printf dirty; : 2>/tmp/wb-dirty; exec sleep 120' $1/$r/wb 3<&- 4<&- 5<&- 6>&- 7>&- 8>&- 9>&- &
	wb_writer=$!
	wait_for '[ -e /tmp/wb-dirty ]' 10
	: >$1/$r/ask
	wait_for "[ -e $1/$r/dropped ]" 30 || echo "smb: FAILED the host dropped no session"
	# The holders read through their handles, past the pages cached.
	echo 3 >/proc/sys/vm/drop_caches
	dd bs=4096 skip=1 count=1 <&3 >/dev/null 2>&1
	: >$1/$r/wb-read
	wait_for "[ -e $1/$r/wb-disk ]" 30 || echo "smb: FAILED the host did not read the cached write"
	expect "cached write on the server at the drop, then after another open's read" "00000 dirty" "$(cat $1/$r/wb-disk)"
	expect "file changed on the server read whole through the open that held it" \
		"$want_rf $want_rf" "$(dd bs=65536 <&4 2>/dev/null | md5sum) $(dd bs=65536 <&5 2>/dev/null | md5sum)"
	echo >&9
	wait $lister
	exec 9>&-
	expect "1.0 listing across the dropped session whole" "dir_positions: listed 1002 entries, ended: end" \
		"$(tail -n 1 /tmp/lister-1.0)"
	kill $wb_writer
	wait $wb_writer
	exec 3<&- 4<&- 5<&-
	echo $expire >/proc/sys/vm/dirty_expire_centisecs
	echo 0 >/proc/fs/cifs/Stats
	echo >&7
	echo >&8
	echo >&6
	wait_for 'grep -q "^read" /tmp/holder-1.0 && grep -q "^read" /tmp/holder-3.0 && grep -q "^read" /tmp/holder-dh' 30
	echo "smb: reopen where no durable handle was granted: creates $(tree_stat share Creates), locks $(tree_stat share Locks)"
	for v in 1.0 3.0; do
		expect "$v lock held again after the server dropped the session" "read 1: refused: Permission denied" \
			"$(sed -n 's/^read/read/p' /tmp/holder-$v): $($T/brlock /mnt/u/$r/f-$v w 50 10)"
	done
	# The server kept the durable handle for its client: reclaimed, with
	# its lock, and no lock request sent (the second create is the
	# reopen's query of the path). Where it granted none (the share
	# "share") the reclaim fails and the plain open takes the lock again.
	expect "durable handle reclaimed after the server dropped the session" \
		"read 1: creates 2 sent 0 failed, locks 0 sent 0 failed" \
		"$(sed -n 's/^read/read/p' /tmp/holder-dh): creates $(tree_stat durable Creates), locks $(tree_stat durable Locks)"
	expect "lock of a reclaimed handle held" "refused: Permission denied" "$($T/brlock /mnt/e/$r/f-dh w 50 10)"
	exec 6>&- 7>&- 8>&-
	wait $holders
	expect "relocked ranges free after their release" "locked locked locked" \
		"$($T/brlock /mnt/u/$r/f-1.0 w 0 100) $($T/brlock /mnt/u/$r/f-3.0 w 0 100) $($T/brlock /mnt/e/$r/f-dh w 0 100)"
	umount /mnt/u
	umount /mnt/v
	umount /mnt/d /mnt/e
}

# Requests in flight when the connection goes: the host stops the server
# processes of the box's connections to port 445 (serve_cut in
# smb-host.sh) and says so through the other server (port 4445, /mnt/s);
# the box then starts an uncached read, an uncached write, a background
# write-back and a sync of dirty pages, each on a connection of its own
# and small enough to go out whole; once they have reached the host,
# it kills the stopped processes, which resets those connections with the
# requests unanswered. The sync returns once every page is at the server
# (the host reads its disk then); the transfers return the right bytes;
# the background write-back leaves its pages dirty for a later one (here
# a sync after the reconnect). (Failed counts: each request the cut
# answered with EAGAIN.)
cut_io_checks() {
	mkdir -p /mnt/s /mnt/v /mnt/w /mnt/x
	smbmount /mnt/s vers=3.0,port=4445,nosharesock || echo "smb: FAILED mount for the cut's signals"
	c=/mnt/s/out/cut
	mkdir -p $c
	io=rsize=16384,wsize=8192,nosharesock
	smbmount /mnt/u vers=3.0,$io || echo "smb: FAILED mount for the cut sync"
	smbmount /mnt/v vers=3.0,cache=none,$io || echo "smb: FAILED uncached mount for the cut read"
	smbmount /mnt/w vers=3.0,cache=none,$io || echo "smb: FAILED uncached mount for the cut write"
	smbmount /mnt/x vers=3.0,$io || echo "smb: FAILED mount for the cut background write-back"
	head -c 49152 /tmp/big >/tmp/cut-dirty
	tail -c 32768 /tmp/big >/tmp/cut-direct
	tail -c 16384 /tmp/big >/tmp/cut-bg
	want_read=$(head -c 65536 /mnt/s/tree/big | md5sum)
	# Opened before the server stops: only reads and writes wait on it.
	exec 5>/mnt/u/out/cut/dirty 6</mnt/v/tree/big 7>/mnt/w/out/cut/direct 8>/mnt/x/out/cut/bg
	echo 0 >/proc/fs/cifs/Stats
	: >$c/go
	wait_for "[ -e $c/stopped ]" 30 || echo "smb: FAILED the host did not stop its server"
	dd bs=65536 count=1 <&6 >/tmp/cut-read 2>/dev/null &
	read_pid=$!
	dd if=/tmp/cut-direct bs=32768 >&7 2>/dev/null &
	write_pid=$!
	$T/bgwrite </tmp/cut-bg >&8 &
	bg_pid=$!
	dd if=/tmp/cut-dirty bs=49152 conv=fsync >&5 2>/dev/null && : >$c/synced || echo "smb: FAILED the cut sync"
	wait_for "[ -e $c/disk ]" 30 || echo "smb: FAILED the host did not read the cut file"
	expect "sync cut by a reset" "$(md5sum </tmp/cut-dirty | cut -d' ' -f1)" "$(cat $c/disk)"
	wait $read_pid
	expect "uncached read cut by a reset" "$want_read" "$(md5sum </tmp/cut-read)"
	wait $write_pid
	expect "uncached write cut by a reset" "$(md5sum </tmp/cut-direct)" "$(md5sum </mnt/w/out/cut/direct)"
	wait $bg_pid || echo "smb: FAILED the cut background write-back"
	dd if=/dev/null conv=fsync >&8 2>/dev/null && : >$c/bg-synced
	wait_for "[ -e $c/bg-disk ]" 30 || echo "smb: FAILED the host did not read the background file"
	expect "background write-back cut by a reset, then synced" "$(md5sum </tmp/cut-bg | cut -d' ' -f1)" "$(cat $c/bg-disk)"
	echo "smb: cut: $(awk '/^Writes:/ {w += $4} /^Reads:/ {r += $4} END {print w " writes and " r " reads failed"}' /proc/fs/cifs/Stats)"
	exec 5>&- 6<&- 7>&- 8>&-
	umount /mnt/s /mnt/u /mnt/v /mnt/w /mnt/x
	rm -f /tmp/cut-dirty /tmp/cut-direct /tmp/cut-read /tmp/cut-bg
}
# Uncached transfers against the hostile peer on PORT: a read cut by a
# reconnect after part of its data (readcut) keeps the part that came and
# asks only for the rest (the peer refuses the first part a second time);
# a write past the end that the server takes short (writeshort) fails
# without growing the file.
# Breaks that find no listed handle, against the hostile peer's files on
# DIR: a lease break the server sends before its CREATE answer ("leased")
# is the open's, acknowledged with the state it leaves (no caching), and
# the file then holds only that: its second read goes to the server too.
# A break by handle that came while nothing was opening (for handle 77,
# after the tree connect) is not kept for the open that later gets that
# handle ("stale", with a batch oplock): the peer sees no acknowledgement
# for it, nor for a lease key nobody holds. A break by handle that the
# box meets before it lists the handle ("racy": sent just before the
# CREATE answer) is carried out and acknowledged by handle (it is a plain
# oplock, though the server grants leases). "seen" holds the peer's counts: reads of
# "leased", its acknowledgements, stray ones, the key's, "racy"'s.
pending_open_checks() {  # DIR
	# Through read(), which honours the caching rights held (dd, not cat).
	rd() { dd if=$1 bs=4096 2>/dev/null; }
	rd $1/leased >/dev/null
	s1=$(rd $1/seen)
	rd $1/leased >/dev/null
	rd $1/stale >/dev/null
	rd $1/racy >/dev/null
	wait_for "[ \"\$(rd $1/seen | cut -d' ' -f2,5)\" = '002 001' ]" 10
	s2=$(rd $1/seen)
	expect "lease breaks before the open's answer acknowledged, no other" "002 000 000 001" "${s2#* }"
	expect "broken lease's second read sent" yes "$([ "${s2%% *}" -gt "${s1%% *}" ] && echo yes || echo "no: $s1 / $s2")"
}
cut_read_checks() {  # PORT
	mount -t cifs //192.0.2.1/share /mnt/u -o port=$1,username=u,password=p,cache=none,nosharesock ||
		echo "smb: FAILED uncached hostile mount"
	expect "read cut after part of its data" "c3cd26e07e555c0116db237fbc06d99c" \
		"$(dd if=/mnt/u/readcut bs=65536 count=1 2>/dev/null | md5sum | cut -d' ' -f1)"
	out=$(dd if=/dev/zero of=/mnt/u/writeshort bs=4096 seek=10 count=1 conv=notrunc 2>&1) &&
		echo "smb: FAILED a short write succeeded"
	expect "short write past the end: size kept" "10240" "$(stat -c %s /mnt/u/writeshort)"
	umount /mnt/u
}
# A write-back that fails under an attribute change (the server takes
# every write short: no room) leaves the change done and the failure for
# the writer's own fsync.
failed_writeback_checks() {  # PORT
	mount -t cifs //192.0.2.1/share /mnt/u -o port=$1,username=u,password=p,cache=loose,nosharesock ||
		echo "smb: FAILED loose hostile mount"
	rm -f /tmp/wb-go /tmp/wb-out
	$T/late_fsync /mnt/u/writeshort /tmp/wb-go >/tmp/wb-out &
	writer=$!
	wait_for "grep -q written /tmp/wb-out" 10
	expect "times set beside a failed write-back" ok "$(touch -c /mnt/u/writeshort 2>&1 && echo ok)"
	touch /tmp/wb-go
	wait $writer
	expect "failed write-back told at the writer's fsync" "fsync: No space left on device" "$(grep '^fsync:' /tmp/wb-out)"
	umount /mnt/u
}
# The share "full" refuses every write for want of room, and grants no
# caching, so a write goes to the server at once, in the background. A
# stat that waits for it reports the failure (a later stat no longer
# does), a reader that drops the stale pages is not told; the writer
# still hears of it, once: at its fsync, or at its close when it does not
# sync.
full_share_checks() {  # VERSION
	mount -t cifs //192.0.2.1/full /mnt/u -o "$cred,vers=$1,cache=loose" || echo "smb: FAILED $1 mount of the full share"
	for how in fsync close read; do
		: >/mnt/u/refused
		rm -f /tmp/wb-go /tmp/wb-out
		exec 6</mnt/u/refused
		$T/late_fsync /mnt/u/refused /tmp/wb-go $([ $how = fsync ] || echo close) >/tmp/wb-out &
		writer=$!
		wait_for "grep -q written /tmp/wb-out" 10
		if [ $how = read ]; then
			# The listing finds the server's times, not those of the
			# write: the reader's next read drops the cached page.
			echo /mnt/u/* >/dev/null
			out=$(dd bs=4096 count=1 <&6 2>&1 >/dev/null) && out=ok
			expect "$1 read beside a refused write" ok "${out##*: }"
		else
			expect "$1 stat meets a refused write ($how)" "No space left on device" \
				"$(stat -c ok /mnt/u/refused 2>&1 | sed 's/.*: //')"
			expect "$1 stat after it ($how)" ok "$(stat -c ok /mnt/u/refused 2>&1)"
		fi
		exec 6<&-
		touch /tmp/wb-go
		wait $writer
		want="close: No space left on device/"
		[ $how = fsync ] && want="fsync: No space left on device/fsync again: ok/close: ok/"
		expect "$1 refused write told to the writer once ($how)" "$want" "$(grep -v written /tmp/wb-out | tr '\n' /)"
	done
	rm -f /mnt/u/refused
	umount /mnt/u
}

if [ "${1:-}" = krb5 ]; then
	# Kerberos through the "cifs.spnego" upcall (smb-krb5-upcall.sh and the
	# host's dealer, smb-krb5-peer.py): a ticket Samba accepts mounts, reads
	# and writes; a ticket for a service Samba has no key for is refused by
	# the server, and a user whose ticket ran out gets no key at all.
	mkdir -p /etc/request-key.d
	echo 'create cifs.spnego * * /usr/lib/ulvek-tests/smb-krb5-upcall.sh %k %d %S' >/etc/request-key.d/cifs.spnego.conf
	echo good >/tmp/krb5-mode
	: >/tmp/krb5-upcalls
	smbmount /mnt/u vers=3.0 || echo "smb: FAILED password mount"
	want=$(grep ' ./big$' /mnt/u/tree.md5 | cut -d' ' -f1)
	mount -t cifs //192.0.2.1/share /mnt/t -o sec=krb5,vers=3.0,username=smbuser || echo "smb: FAILED Kerberos mount"
	grep ' /mnt/t cifs ' /proc/mounts | grep -o 'vers=[^,]*,sec=[^,]*' | sed 's/^/smb: krb5 mount /'
	sed 's/pid=0x[0-9a-f]*$/pid=N/; s/;/ /g; s/^/smb: upcall /' /tmp/krb5-upcalls
	expect "krb5 read" "${want:-none}" "$(md5sum </mnt/t/tree/big | cut -d' ' -f1)"
	mkdir -p /mnt/t/out
	head -c 70000 /dev/urandom >/tmp/krb5-file
	cp /tmp/krb5-file /mnt/t/out/krb5-file
	umount /mnt/t || echo "smb: FAILED umount of the Kerberos mount"
	# The session by password reads what the Kerberos one wrote.
	expect "krb5 write read back" "$(md5sum </tmp/krb5-file)" "$(md5sum </mnt/u/out/krb5-file)"
	umount /mnt/u
	mount -t cifs //192.0.2.1/share /mnt/t -o sec=krb5,vers=1.0,username=smbuser || echo "smb: FAILED SMB1 Kerberos mount"
	expect "1.0 krb5 read" "$(md5sum </tmp/krb5-file)" "$(md5sum </mnt/t/out/krb5-file)"
	umount /mnt/t || echo "smb: FAILED umount of the SMB1 Kerberos mount"
	# Signing with the session key the helper handed over, where the
	# server requires it.
	mount -t cifs //192.0.2.1/share /mnt/t -o sec=krb5i,vers=3.0,port=4445,username=smbuser ||
		echo "smb: FAILED signed Kerberos mount"
	echo "smb: krb5i $(signing)"
	expect "krb5i read" "$(md5sum </tmp/krb5-file)" "$(md5sum </mnt/t/out/krb5-file)"
	umount /mnt/t || echo "smb: FAILED umount of the signed Kerberos mount"
	for mode in stale expired; do
		echo $mode >/tmp/krb5-mode
		t0=$(date +%s)
		out=$(mount -t cifs //192.0.2.1/share /mnt/t -o sec=krb5,vers=3.0,username=smbuser 2>&1) &&
			{ echo "smb: FAILED a $mode ticket mounted"; umount /mnt/t; }
		echo "smb: krb5 $mode: ${out##*: } after $(($(date +%s) - t0)) s"
	done
	echo "smb: $fails failed"
	poweroff -f
fi

if [ "${1:-}" = params ]; then
	# Booted with cifs.CIFSMaxBufSize=20000 cifs.cifs_min_rcv=0
	# cifs.cifs_min_small=1000 cifs.cifs_max_pending=1 cifs.enable_oplocks=0
	# (smb-tests.cmake): the values as clamped, the caches of that size
	# with their reserves, and no caching rights asked for until the
	# switch is turned on again.
	P=/sys/module/cifs/parameters
	echo "smb: parameters $(cat $P/enable_oplocks $P/cifs_max_pending | tr '\n' ' ')$(ls $P | tr '\n' ' ')"
	# The smaller caches share their slabs with others of their size.
	echo "smb: cache $(awk '$1 == "cifs_request" {print $1, $4, ($2 >= 1 ? "reserve" : "empty")}' /proc/slabinfo)"
	# Two clients of the server (one connection each): the second one's
	# open and write break what the first holds, if it holds anything.
	breaks() {  # VERSION
		smbmount /mnt/t vers=$1,nosharesock || echo "smb: FAILED $1 mount"
		smbmount /mnt/u vers=$1,nosharesock || echo "smb: FAILED second $1 mount"
		echo 0 >/proc/fs/cifs/Stats
		exec 3<>/mnt/t/brk
		echo first >&3
		echo second >/mnt/u/brk
		cat /mnt/t/brk >/dev/null
		exec 3>&-
		awk '/^OplockBreaks:/ {s += $2} END {print s}' /proc/fs/cifs/Stats
		umount /mnt/u
		umount /mnt/t
	}
	echo "smb: breaks without oplocks: $(breaks 3.0)"
	# A lease needs the server's caching rights, or a mount that keeps
	# leases local.
	leases() {  # OPTIONS
		smbmount /mnt/t vers=3.0,nosharesock$1 || echo "smb: FAILED $1 mount"
		echo x >/mnt/t/leased
		echo "$($T/lease /mnt/t/leased r) / $($T/lease /mnt/t/leased w) / $($T/lease /mnt/t r)"
		umount /mnt/t
	}
	echo "smb: leases without oplocks: $(leases)"
	echo "smb: local leases without oplocks: $(leases ,locallease)"
	# A share's SMB1 statistics (no oplocks: the locks go to the server;
	# nounix: Windows-kind ones): three locks apart and one unlock of
	# their span take four requests.
	smbmount /mnt/t vers=1.0,nounix,nosharesock || echo "smb: FAILED 1.0 nounix mount"
	echo lockme >/mnt/t/apart
	echo 0 >/proc/fs/cifs/Stats
	echo "smb: 1.0 statistics: $($T/brlock /mnt/t/apart apart 0 10 3) /$(sed -n '/^SMBs:/,$p' /proc/fs/cifs/Stats |
		sed 's/^SMBs: [0-9]*//' | tr '\n' '/')"
	umount /mnt/t
	echo Y >$P/enable_oplocks
	echo "smb: breaks with oplocks: $(breaks 3.0)"
	echo "smb: leases with oplocks: $(leases)"
	smbmount /mnt/t vers=1.0 || echo "smb: FAILED 1.0 mount"
	expect "tree over 1.0 two requests at a time" "" "$(cd /mnt/t/tree && md5sum -c -s ../tree.md5 2>&1)"
	grep 'Pool size' /proc/fs/cifs/Stats | sed 's/^/smb: /'
	umount /mnt/t
	# The bare NTLMv2 and NTLM logons of SMB1 (no extended security), to
	# the server on port 1445 that takes them (SMB_PEER_NTLM): what the
	# mount shows, what the server's answer named (its domain, OS and
	# network OS), and a file written and read back. That server signs
	# no such session (smbd 4.17; its own client fails alike), so the
	# signed forms see unsigned answers, drop them and give up.
	server_names() {
		tr -s '\t\n ' '   ' </proc/fs/cifs/DebugData |
			sed -n 's/.* Domain: \([^ ]*\) Uses: [0-9]* OS: \(.*\) NOS: \([^ ]* [^ ]*\) Capability.*/\1 \/ \2 \/ \3/p'
	}
	for sec in ntlmv2 ntlm; do
		smbmount /mnt/t vers=1.0,nosharesock,port=1445,sec=$sec || echo "smb: FAILED sec=$sec mount"
		echo "$sec" >/mnt/t/by-$sec
		echo "smb: $sec: $(grep ' /mnt/t cifs ' /proc/mounts | grep -o ',sec=[a-z0-9]*' | tr -d ,) $(signing)" \
			"$(server_names) / $(cat /mnt/t/by-$sec) $(cat /mnt/t/tree/sub/many-7)"
		# The server's own record of the logon: no NTLMSSP, the kind of response.
		echo "smb: $sec server log: $(sed -n 's/.*Auth: \[\([^]]*\)\] user \[\([^]]*\)\]\\\[\([^]]*\)\].* with \[\([^]]*\)\] status \[\([^]]*\)\].*/\1 \2\\\3 \4 \5/p' /mnt/t/auth-1445.log | tail -1)"
		umount /mnt/t
		out=$(smbmount /mnt/t vers=1.0,nosharesock,port=1445,sec=${sec}i 2>&1) &&
			{ echo "smb: FAILED sec=${sec}i mounted"; umount /mnt/t; }
		echo "smb: ${sec}i: ${out##*: }"
	done
	out=$(mount -t cifs //192.0.2.1/share /mnt/t -o username=smbuser,password=Wrong1,vers=1.0,port=1445,sec=ntlmv2 2>&1) &&
		{ echo "smb: FAILED a wrong password mounted"; umount /mnt/t; }
	echo "smb: ntlmv2 wrong password: ${out##*: }"
	# A server that offers no Unicode (port 1446): the session is set up
	# with its names as bytes (bare NTLMv2; NTLMSSP needs Unicode), and
	# the requests, whose header says so, name files in UTF-16 as ever.
	smbmount /mnt/t vers=1.0,nosharesock,port=1446,sec=ntlmv2 || echo "smb: FAILED mount of a server without Unicode"
	echo hi >/mnt/t/nouni && mkdir /mnt/t/nouni-dir && mv /mnt/t/nouni /mnt/t/nouni-dir/moved
	expect "server without Unicode: a file made, renamed, listed and read" "moved hi" \
		"$(ls /mnt/t/nouni-dir) $(cat /mnt/t/nouni-dir/moved)"
	rm -r /mnt/t/nouni-dir
	umount /mnt/t
	out=$(smbmount /mnt/t vers=1.0,nosharesock,port=1446 2>&1) && { echo "smb: FAILED NTLMSSP without Unicode"; umount /mnt/t; }
	echo "smb: NTLMSSP without Unicode: ${out##*: }"
	# The server on 445 answers with extended security even to a client
	# that asks for none: no bare NTLMv2 for it.
	out=$(smbmount /mnt/t vers=1.0,nosharesock,sec=ntlmv2 2>&1) && { echo "smb: FAILED bare NTLMv2 on 445"; umount /mnt/t; }
	echo "smb: ntlmv2 on 445: ${out##*: }"
	echo "smb: $fails failed"
	poweroff -f
fi

if [ "${1:-}" = procfs ]; then
	# The switches of /proc/fs/cifs: what each file takes and refuses
	# (a user writes none), and what each one changes.
	C=/proc/fs/cifs
	put() {  # FILE TEXT
		# One write of the whole text; dd names the error.
		out=$(printf %s "$2" | dd of=$C/$1 bs=64 2>&1) || { echo "refused: $(echo "$out" | sed 's/.*: //;q')"; return; }
		echo "$(cat $C/$1)"
	}
	echo "smb: defaults $(cat $C/traceSMB $C/UlvekExtensionsEnabled $C/SecurityFlags $C/LookupCacheEnabled | tr '\n' ' ')"
	for w in "SecurityFlags Y" "SecurityFlags 0" "SecurityFlags 0x9009" "SecurityFlags 0x10" \
		"SecurityFlags 0x000000085" "SecurityFlags 0x0000000085" "SecurityFlags 0" "SecurityFlags x" \
		"cifsFYI 7" "cifsFYI x" "cifsFYI 0" "LookupCacheEnabled x" "traceSMB 2"; do
		echo "smb: write ${w% *} '${w#* }': $(put $w)"
	done
	echo "smb: user's write: $(chpst -u 1000:100 sh -c "echo 1 >$C/traceSMB" 2>&1 | sed 's/.*: //')"
	# Must-sign (0x1001 with the default) signs a mount that asked for nothing.
	put SecurityFlags 0x1085 >/dev/null
	smbmount /mnt/t vers=3.0,nosharesock || echo "smb: FAILED mount with signing required"
	echo "smb: must-sign $(signing)"
	umount /mnt/t
	put SecurityFlags 0 >/dev/null
	smbmount /mnt/t vers=3.0,nosharesock || echo "smb: FAILED mount with the default flags"
	echo "smb: default $(signing)"
	umount /mnt/t
	# Unix extensions are offered to sessions made while they are on.
	for v in 0 1; do
		put UlvekExtensionsEnabled $v >/dev/null
		smbmount /mnt/t vers=1.0,nosharesock || echo "smb: FAILED 1.0 mount"
		echo "smb: extensions $v: $(grep ' /mnt/t cifs ' /proc/mounts | grep -o ',unix,\|,nounix,' | tr -d ,) $(stat -c %a /mnt/t/tree/one)"
		umount /mnt/t
	done
	# A name found missing is believed for the attribute time only while
	# the lookup cache is on; another client makes it meanwhile.
	for v in 1 0; do
		put LookupCacheEnabled $v >/dev/null
		smbmount /mnt/t vers=3.0,nosharesock,actimeo=60 || echo "smb: FAILED mount"
		smbmount /mnt/u vers=3.0,nosharesock || echo "smb: FAILED second mount"
		rm -f /mnt/u/late-$v
		stat /mnt/t/late-$v >/dev/null 2>&1 && echo "smb: FAILED late-$v there"
		echo made >/mnt/u/late-$v
		echo "smb: lookup cache $v: $(cat /mnt/t/late-$v 2>&1 | sed 's/.*: //')"
		# ... and for a second at most, however long the attributes last.
		[ $v = 1 ] && sleep 1 && expect "missing name asked again after a second" "made" "$(cat /mnt/t/late-$v 2>&1)"
		umount /mnt/u
		umount /mnt/t
	done
	# Frames in the kernel log while traceSMB is on (the headers' text
	# in the dump's character column), and none after.
	frames() { dmesg | grep -c 'SMB'; }
	n0=$(frames)
	put traceSMB 1 >/dev/null
	smbmount /mnt/t vers=3.0,nosharesock || echo "smb: FAILED traced mount"
	put traceSMB 0 >/dev/null
	n1=$(frames)
	cat /mnt/t/tree/one >/dev/null
	umount /mnt/t
	echo "smb: traced: $([ $n1 -gt $((n0 + 10)) ] && echo frames) then $([ $(frames) = $n1 ] && echo none || echo more)"
	echo "smb: $fails failed"
	poweroff -f
fi

if [ "${1:-}" = names ]; then
	# "nocase": a name in any case is the same entry, in the dcache as on
	# the server. A user looks a name up missing, makes it in another
	# case, and finds it by the first name at once (the missing entry was
	# the same one); without nocase the dcache keeps the cases apart. A
	# create asks the server again, so the name made is the one typed.
	for o in nocase "" ; do
		smbmount /mnt/t vers=3.0,nosharesock,actimeo=60,uid=1000,forceuid,gid=100,forcegid${o:+,$o} ||
			echo "smb: FAILED ${o:-case} mount"
		mkdir -p /mnt/t/ci-${o:-case}
		echo "smb: ${o:-case}: $(chpst -u 1000:100 sh -c '
			d=$0
			stat $d/Late >/dev/null 2>&1 && echo there
			echo made >$d/LATE
			echo "$(cat $d/Late 2>&1 | sed "s/.*: //") / $(cat $d/late 2>&1 | sed "s/.*: //") / $(ls $d)"
		' /mnt/t/ci-${o:-case})"
		# A listing puts what it learned in the dcache, in any case.
		echo x >/mnt/t/ci-${o:-case}/Primed
		umount /mnt/t
		smbmount /mnt/t vers=3.0,nosharesock,actimeo=60${o:+,$o} || echo "smb: FAILED ${o:-case} mount"
		# (a glob reads the directory and looks nothing up)
		: /mnt/t/ci-${o:-case}/*
		echo 0 >/proc/fs/cifs/Stats
		stat /mnt/t/ci-${o:-case}/Primed >/dev/null
		echo "smb: ${o:-case} listed, then stat: $(awk '/^[A-Za-z]+: [0-9]+ sent/ {s += $2} END {print s + 0}' /proc/fs/cifs/Stats) requests"
		umount /mnt/t
	done
	# Entries of a share with the Unix extensions carry the Unix
	# attributes: a listing primes the dcache with them too.
	smbmount /mnt/t vers=1.0,actimeo=60 || echo "smb: FAILED 1.0 listing mount"
	: /mnt/t/ci-case/*
	echo 0 >/proc/fs/cifs/Stats
	echo "smb: 1.0 listed, then stat: $(stat -c %A /mnt/t/ci-case/Primed) $(awk '/^SMBs: / {s += $2} END {print s + 0}' /proc/fs/cifs/Stats) requests"
	# The numbers a listing gives are those stat gives.
	expect "listed numbers as stat's" "$(stat -c '%i %n' /mnt/t/tree/* | sed 's,/mnt/t/tree/,,' | sort)" \
		"$($T/dir_positions -i /mnt/t/tree | awk '$1 !~ /^\.\.?$/ { print $2, $1 }' | sort)"
	umount /mnt/t
	# Symbolic links as link files ("mfsymlinks", SMB 3.0): the file as a
	# mount without the option (/mnt/u) reads it, the target read back
	# and listed as a link by a fresh mount, a target of the longest kind
	# without its line feed, and files that only look like links.
	smbmount /mnt/t vers=3.0,nosharesock,mfsymlinks || echo "smb: FAILED mfsymlinks mount"
	smbmount /mnt/u vers=3.0,nosharesock || echo "smb: FAILED plain mount"
	m=mf
	mkdir -p /mnt/t/$m
	ln -s abcdef /mnt/t/$m/six
	long=$(head -c 1024 /dev/zero | tr '\0' x)
	ln -s $long /mnt/t/$m/long
	expect "link file as stored" "$({ printf 'XSym\n0006\n%s\nabcdef\n' "$(printf abcdef | md5sum | cut -d' ' -f1)"
		head -c 1017 /dev/zero | tr '\0' ' '; } | md5sum)" "$(md5sum </mnt/u/$m/six)"
	expect "longest target's file" "1067 x" "$(stat -c %s /mnt/u/$m/long) $(tail -c 1 /mnt/u/$m/long)"
	echo "smb: target too long: $(ln -s ${long}x /mnt/t/$m/over 2>&1 | sed 's/.*: //')"
	# Digest digits past the 17th are not compared; the 3rd is.
	for at in 27 12; do
		cp /mnt/u/$m/six /tmp/forged && printf f | dd of=/tmp/forged bs=1 seek=$at conv=notrunc 2>/dev/null
		cp /tmp/forged /mnt/u/$m/forged-$at
	done
	echo "private" >/mnt/u/$m/plain
	umount /mnt/t
	smbmount /mnt/t vers=3.0,nosharesock,mfsymlinks || echo "smb: FAILED mfsymlinks mount"
	echo "smb: listed: $(ls -l /mnt/t/$m | awk 'NF > 2 {print substr($1, 1, 1) $9}' | sort | tr '\n' ' ')"
	got=$(readlink /mnt/t/$m/long)
	expect "link files read" "abcdef 1024 abcdef" "$(readlink /mnt/t/$m/six) ${#got} $(readlink /mnt/t/$m/forged-27)"
	# Control requests: the compressed flag, server-side copies.
	expect "flags of a file" "0x0" "$($T/smbctl getflags /mnt/t/$m/plain)"
	echo "smb: flags of a directory: $($T/smbctl getflags /mnt/t/$m)"
	echo "smb: compress: $($T/smbctl compress /mnt/t/$m/plain)"
	head -c 300000 /dev/urandom >/mnt/t/$m/src
	expect "server-side copy" "ok $(md5sum </mnt/t/$m/src) 300000" \
		"$($T/smbctl copy /mnt/t/$m/src /mnt/t/$m/dst) $(md5sum </mnt/u/$m/dst) $(stat -c %s /mnt/t/$m/dst)"
	echo "smb: copy across trees: $($T/smbctl copy /mnt/u/$m/src /mnt/t/$m/dst2)"
	# A rename asked not to replace: refused onto an existing name (which
	# keeps its contents), done onto a free one.
	echo old >/mnt/t/$m/nr-old && echo kept >/mnt/t/$m/nr-there
	expect "rename without replacing" "refused: File exists kept / ok old" \
		"$($T/smbctl noreplace /mnt/t/$m/nr-old /mnt/t/$m/nr-there) $(cat /mnt/u/$m/nr-there) / $($T/smbctl noreplace /mnt/t/$m/nr-old /mnt/t/$m/nr-new) $(cat /mnt/u/$m/nr-new)"
	# A path of over 256 characters: its attributes come back whole, the
	# name that ends their answer being longer than a short buffer holds.
	long=$m/$(printf 'd%.0s' $(seq 200))/$(printf 'f%.0s' $(seq 100))
	mkdir /mnt/t/${long%/*} && echo x >/mnt/t/$long
	expect "attributes of a long path" 2 "$(stat -c %s /mnt/u/$long 2>&1)"
	# A file read and closed here, then changed by another client that
	# keeps its size and modification time: opened again on this strict
	# mount, it reads what the server holds.
	echo aaaa >/mnt/t/$m/kept && cat /mnt/t/$m/kept >/dev/null
	touch -r /mnt/u/$m/kept /tmp/kept-times
	echo bbbb >/mnt/u/$m/kept && touch -r /tmp/kept-times /mnt/u/$m/kept
	expect "reopened after a change that kept size and time" bbbb "$(cat /mnt/t/$m/kept)"
	# A file held open for writing keeps its size when another client
	# shortens it (a write of its own may still be on its way); closed,
	# it takes the server's.
	printf 12345678 >/mnt/t/$m/held
	exec 3>>/mnt/t/$m/held
	printf abcd >/mnt/u/$m/held
	sleep 2
	got=$(stat -c %s /mnt/t/$m/held)
	exec 3>&-
	sleep 2
	expect "size kept while open for writing, the server's after" "8 4" "$got $(stat -c %s /mnt/t/$m/held)"
	# Special files: "sfu" device files on SMB 3.0, none without it.
	umount /mnt/t
	smbmount /mnt/t vers=3.0,nosharesock,sfu || echo "smb: FAILED sfu mount"
	mknod /mnt/t/$m/chr c 4 64 && mknod /mnt/t/$m/fifo p || echo "smb: FAILED sfu mknod"
	expect "device file" "$(printf 'IntxCHR\0\4\0\0\0\0\0\0\0\100\0\0\0\0\0\0\0' | md5sum) 0" \
		"$(md5sum </mnt/u/$m/chr) $(stat -c %s /mnt/u/$m/fifo)"
	echo "smb: mknod beyond 8 bits: $(mknod /mnt/t/$m/big c 256 1 2>&1 | sed 's/.*: //')"
	# Read back on the sfu mount they are the special files they stand for,
	# after a listing too (whose entries carry only DOS attributes).
	ls -l /mnt/t/$m >/dev/null
	echo "smb: sfu read back: $(stat -c '%F %t,%T' /mnt/t/$m/fifo /mnt/t/$m/chr | tr '\n' ' ')"
	umount /mnt/t
	echo "smb: mknod without sfu: $(mknod /mnt/u/$m/nosfu p 2>&1 | sed 's/.*: //')"
	umount /mnt/u
	# Without the Unix extensions "sfu" takes the set-id and sticky bits
	# from the file's SETFILEBITS attribute (4 bytes, little-endian:
	# 0x01010c01 holds 06000, 3072).
	smbmount /mnt/t vers=1.0,nosharesock,nounix,sfu || echo "smb: FAILED 1.0 sfu mount"
	echo bits >/mnt/t/$m/setbits
	$T/xattrs set /mnt/t/$m/setbits user.SETFILEBITS "$(printf '\001\014\001\001')" >/dev/null
	umount /mnt/t
	smbmount /mnt/t vers=1.0,nosharesock,nounix,sfu || echo "smb: FAILED second 1.0 sfu mount"
	expect "set-id bits from SETFILEBITS" "3072" "$(( 0$(stat -c %a /mnt/t/$m/setbits) & 07000 ))"
	umount /mnt/t
	# SMB1: the Unix extensions' own special files; xattrs of a link file
	# (a symbolic link to the box) on a mount without them; no copies.
	smbmount /mnt/t vers=1.0,nosharesock || echo "smb: FAILED 1.0 mount"
	mknod /mnt/t/$m/ufifo p && mknod /mnt/t/$m/uchr c 4 64
	echo "smb: 1.0 mknod: $(stat -c '%F %t,%T' /mnt/t/$m/ufifo /mnt/t/$m/uchr | tr '\n' ' ')"
	echo "smb: 1.0 copy: $($T/smbctl copy /mnt/t/$m/src /mnt/t/$m/dst1)"
	echo "smb: 1.0 compress: $($T/smbctl compress /mnt/t/$m/plain)"
	echo lockme >/mnt/t/$m/split
	# A file made over the Unix extensions has the mode asked for.
	(umask 027 && echo made >/mnt/t/$m/made)
	echo "smb: 1.0 made: $(stat -c %a /mnt/t/$m/made)"
	(umask 027 && mkdir /mnt/t/$m/dir && echo in >/mnt/t/$m/dir/f)
	echo "smb: 1.0 directory: $(stat -c %a /mnt/t/$m/dir) / $(rmdir /mnt/t/$m/dir 2>&1 | sed 's/.*: //') / $(rm /mnt/t/$m/dir/f && rmdir /mnt/t/$m/dir && ls /mnt/t/$m/dir 2>&1 | sed 's/.*: //')"
	# Its statistics count file nodes too.
	echo "smb: 1.0 file nodes: $(stat -f -c '%c %d' /mnt/t | awk '{print ($1 > 0 && $2 > 0 && $2 <= $1) ? "counted" : $0}')"
	umount /mnt/t
	# Byte-range locks over the Unix extensions are POSIX locks: an unlock
	# in the middle of a lock frees that part for another client (a second
	# connection) and leaves the rest held. "forcemand" keeps the Windows
	# kind, which the server cannot split: a lock split while the box holds
	# the oplock reaches it at the break as the two halves left.
	for o in "" forcemand; do
		smbmount /mnt/t vers=1.0,nosharesock${o:+,$o} || echo "smb: FAILED 1.0 ${o:-posix} mount"
		smbmount /mnt/u vers=1.0,nosharesock || echo "smb: FAILED second 1.0 mount"
		rm -f /tmp/hold && mkfifo /tmp/hold
		$T/brlock /mnt/t/$m/split split 0 90 </tmp/hold >/tmp/holder &
		exec 4>/tmp/hold
		wait_for '[ -s /tmp/holder ]' 10
		[ -n "$o" ] || echo "smb: 1.0 made, read again: $(stat -c %a /mnt/t/$m/made)"
		echo "smb: 1.0 ${o:-posix} split lock: $(cat /tmp/holder) / $($T/brlock /mnt/u/$m/split w 40 10) / $($T/brlock /mnt/u/$m/split w 0 10) / $($T/brlock /mnt/u/$m/split test 70 10)"
		# Its owner's unlock frees the range on the server too, however
		# the lock reached it (at the break the break's worker sent it).
		echo u >&4
		wait_for 'grep -q unlocked /tmp/holder' 10
		echo "smb: 1.0 ${o:-posix} unlocked with the file open: $($T/brlock /mnt/u/$m/split w 0 90)"
		exec 4>&-
		wait
		umount /mnt/u
		umount /mnt/t
	done
	# Windows-kind locks cached under the oplock ("forcemand") reach the
	# server at the break many to a LOCKING_ANDX: 40 ranges of two owners
	# cost a few requests, not one each, and every range is held there.
	smbmount /mnt/t vers=1.0,nosharesock,forcemand || echo "smb: FAILED 1.0 forcemand mount"
	smbmount /mnt/u vers=1.0,nosharesock || echo "smb: FAILED second 1.0 mount"
	echo lockme >/mnt/t/$m/many
	rm -f /tmp/lf.in && mkfifo /tmp/lf.in
	$T/lock_flood /mnt/t/$m/many 2 20 </tmp/lf.in >/tmp/lf.out 2>/tmp/lf.err &
	exec 6>/tmp/lf.in
	echo hold >&6
	wait_for 'grep -q held /tmp/lf.out' 60
	smbs() { awk '/^SMBs:/ {s += $2} END {print s}' /proc/fs/cifs/Stats; }
	s0=$(smbs)
	first=$($T/brlock /mnt/u/$m/many w 0 1)
	sent=$(($(smbs) - s0))
	echo "smb: 1.0 forcemand 40 locks at the break: $first / $($T/brlock /mnt/u/$m/many w 78 1) / $($T/brlock /mnt/u/$m/many w 1 1), $([ $sent -le 12 ] && echo 'a few requests' || echo "$sent requests")"
	echo release >&6
	wait_for 'grep -q released /tmp/lf.out' 60
	exec 6>&-
	wait
	umount /mnt/u
	umount /mnt/t
	# Over the Unix path operations an unlink is the server's own: the name
	# goes at once while another client still has the file open (and reads
	# on), and may be made again; a hard link is made the Unix way.
	smbmount /mnt/t vers=1.0,nosharesock || echo "smb: FAILED 1.0 mount"
	smbmount /mnt/u vers=1.0,nosharesock || echo "smb: FAILED second 1.0 mount"
	exec 5<>/mnt/u/$m/busy
	echo keep >&5
	rm /mnt/t/$m/busy
	echo "smb: 1.0 unlink of an open file: $(ls /mnt/t/$m/busy 2>&1 | sed 's/.*: //') / $(ls -a /mnt/u/$m | grep -c '^cifs') hidden / $(echo more >&5 && echo written on) / $(echo new >/mnt/t/$m/busy && cat /mnt/u/$m/busy)"
	exec 5<&-
	ln /mnt/t/$m/made /mnt/t/$m/made2
	echo "smb: 1.0 hard link: $(stat -c %h /mnt/t/$m/made2) links$([ "$(stat -c %i /mnt/u/$m/made2)" = "$(stat -c %i /mnt/u/$m/made)" ] && echo ', one inode')"
	umount /mnt/u
	umount /mnt/t
	smbmount /mnt/t vers=1.0,nosharesock,nounix,mfsymlinks || echo "smb: FAILED 1.0 nounix mount"
	$T/xattrs lset /mnt/t/$m/six os2.tag linked
	echo "smb: 1.0 link xattr: $($T/xattrs lget /mnt/t/$m/six os2.tag) $(readlink /mnt/t/$m/six)"
	# A rename onto an empty directory, which SMB1's rename never
	# replaces: the directory goes first, then the rename again.
	mkdir -p /mnt/t/$m/rd-old/sub /mnt/t/$m/rd-there
	expect "1.0 rename over an empty directory" "ok sub" \
		"$($T/smbctl rename /mnt/t/$m/rd-old /mnt/t/$m/rd-there) $(ls /mnt/t/$m/rd-there)"
	umount /mnt/t
	echo "smb: $fails failed"
	poweroff -f
fi

if [ "${1:-}" = cable ]; then
	# The cable is out from 25 s to 165 s of the box's time (smb-tests.cmake),
	# longer than the 120 s of silence after which a connection is given
	# up: reads, writes and listings running across it on a hard mount
	# finish with nothing lost once it is back; an operation of a soft
	# mount meanwhile fails, and works again after.
	up() { cut -d. -f1 /proc/uptime; }
	smbmount /mnt/t vers=3.0,hard || echo "smb: FAILED hard mount"
	smbmount /mnt/u vers=3.0,soft,nosharesock || echo "smb: FAILED soft mount"
	want=$(grep ' ./big$' /mnt/t/tree.md5 | cut -d' ' -f1)
	mkdir -p /mnt/t/out
	head -c 300000 /dev/urandom >/tmp/blob
	(i=0; while [ $(up) -lt 175 ]; do
		i=$((i + 1)); t0=$(up)
		r=$(md5sum </mnt/t/tree/big | cut -d' ' -f1)
		cp /tmp/blob /mnt/t/out/w-$i || echo "write $i failed"
		n=$(ls /mnt/t/many | wc -l)
		echo "$i $t0 $(up) $([ "$r" = "$want" ] && echo read || echo "bad-read") $n"
	done) >/tmp/loop 2>&1 &
	loop=$!
	while [ $(up) -lt 150 ]; do sleep 2; done
	out=$(cat /mnt/u/tree/one 2>&1 >/dev/null) && echo "smb: FAILED soft read with the cable out"
	echo "smb: soft read with the cable out: ${out##*: } at $(up) s"
	wait $loop
	expect "every read and listing" "" "$(grep -v ' read 1000$' /tmp/loop)"
	echo "smb: $(awk '$2 < 25 && $3 >= 165' /tmp/loop | wc -l) round across the outage"
	echo "smb: $(reconnects) reconnects"
	expect "soft read after the outage" "$(md5sum </mnt/t/tree/one)" "$(md5sum </mnt/u/tree/one)"
	umount /mnt/u
	# What the writes left on the server, read past any cache.
	smbmount /mnt/u vers=3.0,cache=none,nosharesock || echo "smb: FAILED uncached mount"
	blob=$(md5sum </tmp/blob)
	n=$(wc -l </tmp/loop)
	bad=$(cd /mnt/u/out && for f in $(seq 1 $n); do [ "$(md5sum <w-$f)" = "$blob" ] || echo w-$f; done)
	expect "every write on the server" "" "$bad"
	umount /mnt/u
	umount /mnt/t || echo "smb: FAILED umount of the hard mount"
	echo "smb: $fails failed"
	poweroff -f
fi

# The first READ of a file (FILE, default readhang, the hostile server's)
# on a loose mount (DIR) is never answered, though the server goes on
# answering echoes: its reader and one waiting behind it for the page it
# holds (through sendfile) go at once when killed.
reads_pending() { grep -c 'com: 8 ' /proc/fs/cifs/DebugData; }
lost_read_checks() {  # DIR [FILE]
	dd if=$1/${2:-readhang} of=/dev/null bs=65536 2>/dev/null &
	first=$!
	wait_for '[ "$(reads_pending)" -gt 0 ]' 10 || echo "smb: FAILED no read of ${2:-readhang} in flight"
	cat $1/${2:-readhang} >/dev/null 2>&1 &
	pid=$!
	sleep 2
	kill -9 $first $pid
	wait_for "! grep -q '^State:.*D' /proc/$first/status /proc/$pid/status 2>/dev/null" 5 && wait $first $pid
	expect "killed readers of an unanswered read gone" "" "$(grep '^State:' /proc/$first/status /proc/$pid/status 2>/dev/null)"
}

if [ "${1:-}" = tamper ]; then
	# A man in the middle (smb-tamper-proxy.py). On a mount whose server
	# requires signing, an answer whose data was changed fails its
	# signature and its read, and is never handed on; the next read is
	# good; the third such answer makes the client connect afresh.
	# An answer that names another command (one that would go unchecked)
	# is refused as well. A server that grants no credits has the client
	# reconnect as soon as it is idle, not wait for 120 s of silence.
	# SMB1: a stat whose answer is lost (port 4478) while the server
	# answers the rest: the connection is given up after two echo
	# intervals, and the stat and a listing of its directory behind it are
	# answered on the next one. It runs while the checks below do.
	now() { cut -d. -f1 /proc/uptime; }
	mkdir -p /mnt/w
	# A mkdir in another directory whose request the server never gets
	# waits for the same reconnect and is sent again on it.
	smbmount /mnt/w vers=1.0,nosharesock && echo kept >/mnt/w/lostname && rm -rf /mnt/w/lostsub &&
		mkdir /mnt/w/lostsub && umount /mnt/w
	mount -t cifs //192.0.2.1/share /mnt/w -o "port=4478,vers=1.0,nosharesock,$cred" ||
		echo "smb: FAILED mount through the answer dropper"
	ls -d /mnt/w/lostsub >/dev/null
	lost_t0=$(now)
	(out=$(stat -c %s /mnt/w/lostname 2>&1); echo "$out $(($(now) - lost_t0))") >/tmp/lost.stat &
	wait_for '[ "$(grep -c "com: 50 " /proc/fs/cifs/DebugData)" -gt 0 ]' 10 || echo "smb: FAILED no stat in flight"
	(mkdir /mnt/w/lostsub/lostdir 2>&1 | sed 's/.*: //'; echo "mkdir $(($(now) - lost_t0))") >/tmp/lost.mkdir &
	wait_for '[ "$(grep -c "com: 0 " /proc/fs/cifs/DebugData)" -gt 0 ]' 10 || echo "smb: FAILED no mkdir in flight"
	# The box may sleep while the stat waits for its answer: the waiter
	# freezes once it has it, and the freezer does not wait for it.
	pm=/sys/devices/platform/brcmstb
	echo 3000 >/sys/power/pm_freeze_timeout
	echo 2 >$pm/standby_timeout && echo 1 >$pm/standby_flags
	echo "smb: 1.0 sleep with a stat waiting: $(echo mem 2>/dev/null >/sys/power/state && echo slept || echo refused)"
	echo 0 >$pm/standby_flags
	echo 20000 >/sys/power/pm_freeze_timeout
	(out=$(ls /mnt/w 2>&1 | grep -c '^lostname$'); echo "$out $(($(now) - lost_t0))") >/tmp/lost.ls &
	smbmount /mnt/u vers=3.0,cache=none,nosharesock || echo "smb: FAILED direct mount"
	want=$(md5sum </mnt/u/tree/sub/page)
	umount /mnt/u
	page() { dd if=/mnt/t/tree/sub/page bs=4096 count=1 2>/tmp/dd | md5sum; }
	refused() {  # LABEL
		got=$(page)
		grep -q '^dd: ' /tmp/dd || echo "smb: FAILED $1: read, the data $([ "$got" = "$want" ] || echo changed)"
		echo "smb: $1: $(sed -n 's/^dd: //p' /tmp/dd | sed 's/.*: //')"
	}
	for pv in 4461:1.0 4462:2.1 4463:3.0; do
		v=${pv#*:}
		mount -t cifs //192.0.2.1/share /mnt/t -o "port=${pv%:*},vers=$v,cache=none,nosharesock,$cred" ||
			echo "smb: FAILED mount of vers=$v through the proxy"
		echo "smb: $v $(signing)"
		r0=$(reconnects)
		refused "$v changed read"
		expect "$v read after it" "$want" "$(page)"
		refused "$v second changed read"
		expect "$v no reconnect before the third" "$r0" "$(reconnects)"
		refused "$v third changed read"
		wait_for '[ "$(reconnects)" -gt $r0 ]' 20 || echo "smb: FAILED $v no reconnect after three bad signatures"
		refused "$v fourth changed read"
		expect "$v read after the reconnect" "$want" "$(page)"
		expect "$v one reconnect" "$((r0 + 1))" "$(reconnects)"
		umount /mnt/t || echo "smb: FAILED umount of vers=$v"
	done
	for pv in 4464:3.0 4467:1.0; do
		v=${pv#*:}
		mount -t cifs //192.0.2.1/share /mnt/t -o "port=${pv%:*},vers=$v,cache=none,nosharesock,$cred" ||
			echo "smb: FAILED mount of vers=$v through the command changer"
		refused "$v answer naming another command"
		expect "$v read after another command" "$want" "$(page)"
		umount /mnt/t
	done
	for pv in 4465:2.0 4466:3.0; do
		v=${pv#*:}
		mount -t cifs //192.0.2.1/share /mnt/t -o "port=${pv%:*},vers=$v,nosharesock,$cred" ||
			echo "smb: FAILED mount of vers=$v through the credit thief"
		r0=$(reconnects)
		t0=$(cut -d. -f1 /proc/uptime)
		expect "$v tree without credits" read "$(cd /mnt/t/tree 2>/tmp/sums && md5sum -c ../tree.md5 >/tmp/sums 2>&1 && echo read)"
		grep -v ': OK$' /tmp/sums | sed 's/^/smb: /' 
		took=$(($(cut -d. -f1 /proc/uptime) - t0))
		expect "$v tree read within 20 s" yes "$([ $took -lt 20 ] && echo yes || echo "no, $took s")"
		echo "smb: $v $(($(reconnects) - r0)) reconnect without credits"
		umount /mnt/t || echo "smb: FAILED umount of vers=$v"
	done
	# A READ answer relabelled as the answer to the read-ahead request
	# after it: its data fail that request's signature before any of them
	# reaches the page cache, so the file reads back right or fails, and
	# what is cached afterwards is right.
	smbmount /mnt/u vers=3.0,cache=none,nosharesock || echo "smb: FAILED direct mount"
	bigsum=$(md5sum </mnt/u/tree/big)
	umount /mnt/u
	for pv in 4469:3.0 4470:2.1; do
		v=${pv#*:}
		mount -t cifs //192.0.2.1/share /mnt/t -o "port=${pv%:*},vers=$v,rsize=131072,nosharesock,$cred" ||
			echo "smb: FAILED mount of vers=$v through the relabeller"
		got=$(md5sum </mnt/t/tree/big 2>/tmp/md5err) || got="refused"
		expect "$v relabelled read never wrong" yes "$([ "$got" = "$bigsum" ] || [ "$got" = refused ] && echo yes || echo "no: $got")"
		expect "$v cached after the relabelled read" "$bigsum" "$(md5sum </mnt/t/tree/big)"
		umount /mnt/t || echo "smb: FAILED umount of vers=$v"
	done
	# A flood of interim answers granting all they can: the credits the
	# client keeps stay bounded, and it goes on without a reconnect.
	mount -t cifs //192.0.2.1/share /mnt/t -o "port=4468,vers=3.0,nosharesock,$cred" ||
		echo "smb: FAILED mount through the credit flood"
	r0=$(reconnects)
	expect "3.0 tree after a credit flood" read "$(cd /mnt/t/tree && md5sum -c -s ../tree.md5 && echo read)"
	expect "3.0 no reconnect after a credit flood" "$r0" "$(reconnects)"
	umount /mnt/t
	# A server that stops taking what the box sends: a send gives up after
	# its time-out (three tries of 5 s; with noblocksend 14 tries in
	# growing pauses, about 16 s) and the connection is made again, rather
	# than after two minutes of silence; the write then lands whole.
	head -c 1000000 /dev/urandom >/tmp/stallblob
	smbmount /mnt/u vers=3.0,cache=none,nosharesock || echo "smb: FAILED direct mount"
	mkdir -p /mnt/u/out
	for po in 4471: 4472:noblocksend,noautotune; do
		o=${po#*:}
		mount -t cifs //192.0.2.1/share /mnt/t -o "port=${po%%:*},vers=3.0,cache=none,nosharesock,$cred${o:+,$o}" ||
			echo "smb: FAILED mount through the stalling server${o:+ ($o)}"
		r0=$(reconnects)
		t0=$(cut -d. -f1 /proc/uptime)
		dd if=/tmp/stallblob of=/mnt/t/out/stall-${po%%:*} bs=1000000 2>/dev/null || echo "smb: FAILED write to the stalling server"
		took=$(($(cut -d. -f1 /proc/uptime) - t0))
		expect "write across a stalled server${o:+ ($o)}" "$(md5sum </tmp/stallblob)" "$(md5sum </mnt/u/out/stall-${po%%:*})"
		expect "stalled send given up within 60 s${o:+ ($o)}" yes "$([ $took -lt 60 ] && [ $(reconnects) -gt $r0 ] && echo yes || echo "no, $took s, $(($(reconnects) - r0)) reconnects")"
		umount /mnt/t
	done
	umount /mnt/u
	# A server that stalls with reads and writes in flight (port 4473
	# drops their answers): their killed callers gone, the mounts go at
	# once, and the share mounts again through the same port.
	mount -t cifs //192.0.2.1/share /mnt/t -o "port=4473,vers=3.0,cache=loose,nosharesock,$cred" ||
		echo "smb: FAILED mount through the read staller"
	mount -t cifs //192.0.2.1/share /mnt/v -o "port=4473,vers=3.0,cache=none,nosharesock,$cred" ||
		echo "smb: FAILED mount through the write staller"
	lost_read_checks /mnt/t tree/big
	dd if=/tmp/stallblob of=/mnt/v/out/held bs=65536 2>/dev/null &
	pid=$!
	wait_for '[ "$(grep -c "com: 9 " /proc/fs/cifs/DebugData)" -gt 0 ]' 10 || echo "smb: FAILED no write in flight"
	kill -9 $pid
	wait_for "! grep -q '^State:.*D' /proc/$pid/status 2>/dev/null" 5 && wait $pid
	expect "killed writer of an unanswered write gone" "" "$(grep '^State:' /proc/$pid/status 2>/dev/null)"
	t0=$(cut -d. -f1 /proc/uptime)
	umount /mnt/t || echo "smb: FAILED umount with reads in flight"
	umount /mnt/v || echo "smb: FAILED umount with writes in flight"
	took=$(($(cut -d. -f1 /proc/uptime) - t0))
	expect "umounts with reads and writes in flight within 10 s" yes "$([ $took -lt 10 ] && echo yes || echo "no, $took s")"
	expect "no request left pending after the umounts" 0 "$(grep 'com: ' /proc/fs/cifs/DebugData | grep -vc 'com: 50 ')"
	mount -t cifs //192.0.2.1/share /mnt/t -o "port=4473,vers=3.0,nosharesock,$cred" ||
		echo "smb: FAILED mount again through the read staller"
	expect "read after the stalled umount" "$bigsum" "$(md5sum </mnt/t/tree/big)"
	umount /mnt/t
	# A waiter's answer whose data were changed, a frame that makes the box
	# connect afresh right behind it (port 4474): its signature is checked
	# before the reconnect drops the signing state, so it is refused.
	smbmount /mnt/u vers=3.0,cache=none,nosharesock || echo "smb: FAILED direct mount"
	echo forged here >/mnt/u/forged
	umount /mnt/u
	mount -t cifs //192.0.2.1/share /mnt/t -o "port=4474,vers=3.0,nosharesock,$cred" ||
		echo "smb: FAILED mount through the forger"
	r0=$(reconnects)
	out=$(stat -c %s /mnt/t/forged 2>&1) && echo "smb: FAILED changed answer taken: $out"
	echo "smb: changed answer before a reconnect: ${out##*: }"
	wait_for '[ "$(reconnects)" -gt $r0 ]' 20 || echo "smb: FAILED no reconnect after the bad frame"
	expect "stat after the changed answer" 12 "$(stat -c %s /mnt/t/forged)"
	umount /mnt/t
	# A READ answered with an end of file nobody signed (ports 4475 and
	# 4476): refused, uncached; cached, the file reads right, never short
	# or as zeros.
	mount -t cifs //192.0.2.1/share /mnt/t -o "port=4475,vers=3.0,cache=none,nosharesock,$cred" ||
		echo "smb: FAILED mount through the end-of-file forger"
	refused "3.0 forged end of file"
	expect "3.0 read after the forged end of file" "$want" "$(page)"
	umount /mnt/t
	mount -t cifs //192.0.2.1/share /mnt/t -o "port=4476,vers=3.0,nosharesock,$cred" ||
		echo "smb: FAILED mount through the end-of-file forger"
	got=$(md5sum </mnt/t/tree/big 2>/tmp/md5err) || got="refused"
	expect "3.0 cached read across a forged end of file never wrong" yes "$([ "$got" = "$bigsum" ] || [ "$got" = refused ] && echo yes || echo "no: $got")"
	expect "3.0 cached after the forged end of file" "$bigsum" "$(md5sum </mnt/t/tree/big)"
	umount /mnt/t
	# A signed SMB1 mount whose oplock another client breaks: the
	# acknowledgement, which the server does not answer, keeps the signing
	# sequence in step, so the mount's next request is taken, and the
	# connection (and what it holds) with it.
	smbmount /mnt/u vers=1.0,port=4445,nosharesock || echo "smb: FAILED signed 1.0 mount"
	mkdir -p /mnt/u/out && echo held >/mnt/u/out/oplocked
	exec 6</mnt/u/out/oplocked
	smbmount /mnt/v vers=1.0,port=4445,nosharesock || echo "smb: FAILED second signed 1.0 mount"
	r0=$(reconnects)
	expect "1.0 signed read that breaks another mount's oplock" held "$(cat /mnt/v/out/oplocked)"
	sleep 1
	expect "1.0 signed listing after its oplock's break" yes "$(ls /mnt/u/out | grep -q '^oplocked$' && echo yes)"
	expect "1.0 no reconnect after a signed oplock break" "$r0" "$(reconnects)"
	exec 6<&-
	umount /mnt/v; umount /mnt/u
	wait_for '[ -s /tmp/lost.stat ] && [ -s /tmp/lost.ls ]' $((200 - ($(now) - lost_t0)))
	read -r out t </tmp/lost.stat
	expect "1.0 stat of a lost answer within 200 s" "5 yes" "$out $([ "${t:-999}" -le 200 ] && echo yes || echo "no, ${t:-over 200} s")"
	read -r out t </tmp/lost.ls
	expect "1.0 listing behind it within 200 s" "1 yes" "$out $([ "${t:-999}" -le 200 ] && echo yes || echo "no, ${t:-over 200} s")"
	wait_for '[ -s /tmp/lost.mkdir ]' 10
	expect "1.0 mkdir of a lost request sent again" "mkdir yes" \
		"$(cat /tmp/lost.mkdir | tr '\n' ' ' | sed 's/ [0-9]* $//') $([ -d /mnt/w/lostsub/lostdir ] && echo yes)"
	umount /mnt/w || echo "smb: FAILED umount after the lost answer"
	# The first listing's answer replaced by an unsigned "no more files"
	# (port 4477): refused, and the listing ends with that error, not as
	# an empty directory; the next listing is whole.
	smbmount /mnt/u vers=3.0,nosharesock || echo "smb: FAILED direct mount"
	n=$(ls /mnt/u/tree | wc -l)
	umount /mnt/u
	mount -t cifs //192.0.2.1/share /mnt/t -o "port=4477,vers=3.0,nosharesock,$cred" ||
		echo "smb: FAILED mount through the listing forger"
	echo "smb: 3.0 forged end of a listing: $($T/dir_positions -e /mnt/t/tree | sed 's/.*ended: //')"
	expect "3.0 listing after the forged end" "$n" "$(ls /mnt/t/tree | wc -l)"
	umount /mnt/t
	# Unix extensions without POSIX opens (port 4479 hides them): a file
	# made by the ordinary create gets the mode asked for, at once.
	mount -t cifs //192.0.2.1/share /mnt/t -o "port=4479,vers=1.0,nosharesock,$cred" ||
		echo "smb: FAILED mount without POSIX opens"
	rm -f /mnt/t/made-plain
	(umask 027 && : >/mnt/t/made-plain) || echo "smb: FAILED create without POSIX opens"
	expect "1.0 mode of a file made without POSIX opens" "640" "$(stat -c %a /mnt/t/made-plain)"
	umount /mnt/t
	echo "smb: $fails failed"
	poweroff -f
fi

# The request is given up after two echo intervals (a reconnect sends it
# again), so that a reader waiting for its page gets the file.
if [ "${1:-}" = lostread ]; then
	mount -t cifs //192.0.2.1/share /mnt/u -o port=4450,cache=loose,username=u,password=p || echo "smb: FAILED loose mount"
	lost_read_checks /mnt/u
	t0=$(cut -d. -f1 /proc/uptime)
	expect "unanswered read given up, the file read" "c3cd26e07e555c0116db237fbc06d99c" "$(md5sum </mnt/u/readhang | cut -d' ' -f1)"
	t=$(($(cut -d. -f1 /proc/uptime) - t0))
	expect "unanswered read given up within 200 s" yes "$([ $t -le 200 ] && echo yes || echo "no, $t s")"
	expect "no read left pending" 0 "$(reads_pending)"
	umount /mnt/u || echo "smb: FAILED umount of the loose mount"
	echo "smb: $fails failed"
	poweroff -f
fi
# SMB1's message ids come round to a lock request waiting on the server
# (smb_lock_ids): the cancel of another waiter a user killed takes an id
# of its own, so its answer does not grant the first waiter a range that
# another client holds. Without signing ("plain", port 445) and with it
# ("signed", port 4445): smb-box.sh ids [plain] [signed].
if [ "${1:-}" = ids ]; then
	shift
	for pv in $(for v in ${*:-plain}; do [ $v = signed ] && echo 4445:signed || echo 445:$v; done); do
		smbmount /mnt/t vers=1.0,port=${pv%:*},nounix,cache=none,nosharesock,uid=1000,forceuid,gid=100,forcegid ||
			echo "smb: FAILED ${pv#*:} nounix mount"
		smbmount /mnt/u vers=1.0,port=${pv%:*},nosharesock || echo "smb: FAILED ${pv#*:} second mount"
		mkdir -p /mnt/u/out && echo lockme >/mnt/u/out/ids-${pv#*:}
		rm -f /tmp/hold /tmp/ids.in && mkfifo /tmp/hold /tmp/ids.in
		$T/brlock /mnt/u/out/ids-${pv#*:} w 0 100 - </tmp/hold >/tmp/holder &
		holder=$!
		exec 4>/tmp/hold
		wait_for '[ -s /tmp/holder ]' 10
		chpst -u 1000:100 $T/smb_lock_ids /mnt/t/out/ids-${pv#*:} </tmp/ids.in >/tmp/ids.out 2>&1 4>&- &
		exec 5>/tmp/ids.in
		wait_for '[ -s /tmp/ids.out ]' 600
		expect "${pv#*:} waiter kept waiting after the cancel beside it" waiting "$(head -1 /tmp/ids.out)"
		exec 4>&-
		wait $holder
		exec 5>&-
		wait
		expect "${pv#*:} waiter granted after the release" "granted after release" "$(tail -1 /tmp/ids.out)"
		umount /mnt/u && umount /mnt/t || echo "smb: FAILED ${pv#*:} umounts"
	done
	echo "smb: $fails failed"
	poweroff -f
fi
if [ "${1:-}" = hostile ]; then
	# The SMB1 NTLMSSP logon as the scripted server saw it, told back in
	# the server names its answer gives and shown by DebugData: the set-up
	# asks for a buffer of cifs.CIFSMaxBufSize (16384) + 84 bytes, sends no
	# session key, offers the server's Unicode and 32-bit status beside
	# what it always does and extended security, and names itself after
	# the blob.
	if mount -t cifs //192.0.2.1/share /mnt/u -o port=4456,vers=1.0,username=u,password=p; then
		expect "NTLMSSP set-up as the server saw it" \
			"Domain: HOSTDOM Uses: 1 OS: Hostile NOS: buf=16468,key=0x0,caps=0x8000c0dc,names=ok" \
			"$(tr -s '\n\t ' '   ' </proc/fs/cifs/DebugData | grep -o 'Domain: [^ ]* Uses: [0-9]* OS: [^ ]* NOS: [^ ]*')"
		umount /mnt/u
	else
		echo "smb: FAILED NTLMSSP mount of port 4456"
	fi
	# A NEGOTIATE taken without a CHALLENGE logs no one on; an answer to the
	# AUTHENTICATE whose blob runs past its bytes is refused.
	for pm in 4468:ss1ok 4469:ss2blob; do
		out=$(mount -t cifs //192.0.2.1/share /mnt/u -o port=${pm%:*},vers=1.0,username=u,password=p 2>&1) &&
			{ echo "smb: FAILED ${pm#*:} mounted"; umount /mnt/u; }
		echo "smb: refused ${pm#*:}: ${out##*: }"
	done
	# The connection lost again while the box connects the tree anew (at the
	# tree connect's own queries): the reconnect gives up, the next one
	# serves. Waiting for it there would wait for the session this very
	# task holds.
	if mount -t cifs //192.0.2.1/share /mnt/u -o port=4470,vers=1.0,username=u,password=p; then
		stat /mnt/u/dropnow >/dev/null 2>&1
		expect "EA list after a connection lost in its reconnect" "blue" \
			"$($T/xattrs get /mnt/u/eagood user.colour)"
		umount /mnt/u
	else
		echo "smb: FAILED mount of port 4470"
	fi
	# The scripted server (smb-hostile-peer.py): each bad answer fails its
	# own operation with a clear error, and the client still works.
	for p in 4451 4452 4453 4454; do
		out=$(mount -t cifs //192.0.2.1/share /mnt/u -o "port=$p,username=u,password=p" 2>&1) &&
			{ echo "smb: FAILED port $p mounted"; umount /mnt/u; }
		echo "smb: refused port $p: ${out##*: }"
	done
	# Backup intent (create option 0x4000) is asked for by the mount's
	# backup user or a member of its backup group (the box runs as 0:0),
	# and the options show the ids given.
	for c in ":0:" "backupuid=0:1:,backupuid=0" "backupuid=7:0:,backupuid=7" \
		"backupuid=7,backupgid=0:1:,backupuid=7,backupgid=0"; do
		o=${c%%:*} r=${c#*:} shown=${c##*:}
		want=${r%%:*}
		if mount -t cifs //192.0.2.1/share /mnt/u -o "port=4450,username=u,password=p${o:+,$o}"; then
			got=$(( (0x$(cat /mnt/u/intent) & 0x4000) != 0 ))
			expect "backup intent with '$o'" "$want $shown" \
				"$got $(grep ' /mnt/u cifs ' /proc/mounts | grep -o ',backup[ug]id=[0-9]*' | tr -d '\n')"
			umount /mnt/u
		else
			echo "smb: FAILED mount with '$o'"
		fi
	done
	mount -t cifs //192.0.2.1/share /mnt/t -o port=4450,username=u,password=p || echo "smb: FAILED hostile mount"
	h=/mnt/t
	expect "port shown" ",port=4450" "$(grep ' /mnt/t cifs ' /proc/mounts | grep -o ',port=[0-9]*')"
	# A removal opens the name itself, not what a symbolic link there
	# points to (create option 0x200000).
	rm $h/delintent || echo "smb: FAILED removal of delintent"
	expect "removal opens a link itself" 1 "$(( (0x$(cat $h/delintent) & 0x200000) != 0 ))"
	# A symbolic link the server keeps as a reparse point, whose opens stop
	# there: the box shows the link and its target, and reads through it.
	expect "link the server does not follow" "symbolic link good same" \
		"$(stat -c %F $h/symlink) $(readlink $h/symlink) $(cmp -s $h/symlink $h/good && echo same)"
	# An open of a name the box knows asks the server what its flags say
	# should happen whether the file is there or not (the open is the
	# file's own, no create; the attributes are kept long enough that no
	# look-up comes between), and the fourth access mode asks for the
	# data and attributes alone.
	if mount -t cifs //192.0.2.1/share /mnt/u -o port=4450,actimeo=60,username=u,password=p; then
		for c in rdonly:1 wronly,trunc:4 wronly,creat:3 rdwr,creat,trunc:5 wronly,excl:1; do
			ls -l /mnt/u/asked >/dev/null && cat /mnt/u/askedlog >/dev/null
			$T/open_road open /mnt/u/asked "${c%:*}"
			got=$(cat /mnt/u/askedlog)
			expect "disposition of an open with ${c%:*}" "${c#*:}" "${got#* }"
		done
		ls -l /mnt/u/asked >/dev/null && cat /mnt/u/askedlog >/dev/null
		$T/open_road open /mnt/u/asked mode3
		expect "fourth access mode asked" "00020197 1" "$(cat /mnt/u/askedlog)"
		# Without Unix modes a mode change reaches the server only as the
		# read-only attribute: one that keeps the write bits, and an owner
		# change without "setuids", send nothing; taking the write bits
		# away opens the file to set its attributes.
		for c in "chmod u+x:00000000 0" "chown 0:0:00000000 0" "chmod a-w:00000100 1"; do
			ls -l /mnt/u/asked >/dev/null && cat /mnt/u/askedlog >/dev/null
			${c%:*} /mnt/u/asked || echo "smb: FAILED ${c%:*}"
			expect "${c%:*} sent" "${c##*:}" "$(cat /mnt/u/askedlog)"
		done
		umount /mnt/u
	else
		echo "smb: FAILED mount for the open's dispositions"
	fi
	pending_open_checks $h
	# (hugeframe's reconnect below sends the lost read again.)
	mount -t cifs //192.0.2.1/share /mnt/u -o port=4450,cache=loose,username=u,password=p || echo "smb: FAILED loose mount"
	lost_read_checks /mnt/u
	exec 3<$h/good
	for op in "cat $h/readlen" "cat $h/readbig" "stat $h/shortinfo" "stat $h/badframe" "stat $h/hugeframe"; do
		out=$($op 2>&1 >/dev/null) && echo "smb: FAILED $op succeeded" || echo "smb: refused ${op##*/}: ${out##*: }"
	done
	expect "lost read's file read after the reconnect" "c3cd26e07e555c0116db237fbc06d99c" "$(md5sum </mnt/u/readhang | cut -d' ' -f1)"
	expect "no read left pending after the reconnect" 0 "$(reads_pending)"
	umount /mnt/u || echo "smb: FAILED umount of the loose mount"
	expect "entries before one past the reply" "a b" "$(echo $(ls $h/baddir))"
	expect "a name past the reply" "" "$(ls $h/longname)"
	echo "smb: backward entries list $(ls $h/loopdir | wc -l) names"
	expect "entries before one whose offset wraps" "w" "$(ls $h/wrapdir)"
	# Answers naming a directory where a file was asked for: a create's
	# and an open's are refused and their handles closed, and the folder
	# they were made in is still there to use.
	out=$(sh -c "echo x >$h/asdir" 2>&1) && echo "smb: FAILED create answered as a directory"
	echo "smb: refused asdir: ${out##*: }"
	out=$(cat $h/flipdir 2>&1 >/dev/null) && echo "smb: FAILED open answered as a directory"
	echo "smb: refused flipdir: ${out##*: } / $(stat -c %F $h/flipdir)"
	expect "their handles closed" 2 "$(cat $h/closes)"
	expect "their folder still used" "No such file or directory" "$(mv $h/nothing $h/other 2>&1 | sed 's/.*: //')"
	expect "after the hostile answers" "c3cd26e07e555c0116db237fbc06d99c" "$(md5sum <$h/good | cut -d' ' -f1)"
	# A connection offers signing where the client-wide policy lets it,
	# and asks for neither where it does not.
	# An access time the server does not keep (0) is shown as the time
	# it was asked, not as 1970.
	at=$(stat -c %X $h/noatime)
	expect "access time the server keeps not" "recent" \
		"$([ $at -gt 0 ] && [ $at -ge $(($(date +%s) - 100)) ] && echo recent || echo "$at at $(date +%s)")"
	# Two directories the server gives one number: the second gets one of
	# the box's own, and the mount stops taking the server's.
	if mount -t cifs //192.0.2.1/share /mnt/u -o port=4450,nosharesock,actimeo=2,serverino,username=u,password=p; then
		expect "two directories of one number" "apart off" \
			"$([ $(stat -c %i /mnt/u/twin1) = $(stat -c %i /mnt/u/twin2) ] && echo same || echo apart) $(grep ' /mnt/u cifs ' /proc/mounts | grep -q ',serverino' && echo on || echo off)"
		umount /mnt/u
	else
		echo "smb: FAILED mount for the directories of one number"
	fi
	# A file looked up without a number from the server: the mount stops
	# taking the server's numbers.
	if mount -t cifs //192.0.2.1/share /mnt/u -o port=4450,nosharesock,actimeo=3,serverino,username=u,password=p; then
		stat /mnt/u/noino >/dev/null
		expect "file without a number" "off" "$(grep ' /mnt/u cifs ' /proc/mounts | grep -q ',serverino' && echo on || echo off)"
		umount /mnt/u
	else
		echo "smb: FAILED mount for the file without a number"
	fi
	before=$(cat $h/secmode)
	echo 0x84 >/proc/fs/cifs/SecurityFlags
	if mount -t cifs //192.0.2.1/share /mnt/u -o port=4450,nosharesock,username=u,password=p; then
		offered=$(cat /mnt/u/secmode)
		umount /mnt/u
	fi
	echo 0 >/proc/fs/cifs/SecurityFlags
	expect "signing offered by the policy" "1 0" "$before $offered"
	# Server-side copies into targets of smaller chunks: a refusal naming
	# the server's size starts the copy over at it, once; a server that
	# then refuses again ends it.
	expect "copy at the server's chunk size" "ok / refused: Invalid argument / 10240! 4096 4096 2048 4096! 2048!" \
		"$($T/smbctl copy $h/cpsrc $h/cpdst) / $($T/smbctl copy $h/cpsrc $h/cpnone) / $(cat $h/cplog)"
	# An unlock the server refuses fails: the range is still held there.
	expect "unlock the server refuses" "locked refused: unlock: I/O error" \
		"$(echo u | $T/brlock $h/nounlock w 0 10 - | tr '\n' ' ' | sed 's/ $//')"
	# O_DIRECT passes the cache of a strict mount by, also while the
	# file's lease (fd 3) lets the box cache it.
	expect "direct read of a leased file" "c3cd26e07e555c0116db237fbc06d99c" \
		"$(dd if=$h/good iflag=direct bs=4096 2>/dev/null | md5sum | cut -d' ' -f1)"
	# A file opened before the connection was lost is opened again.
	expect "open file across the reconnect" "c3cd26e07e555c0116db237fbc06d99c" "$(md5sum <&3 | cut -d' ' -f1)"
	exec 3<&-
	# Entries the server numbers 0 are listed with numbers of the box's
	# own, each its own, and the mount stops taking the server's.
	zi=$($T/dir_positions -i $h/zeroino | awk '$1 ~ /^z/ { print $2 }')
	expect "entries numbered 0 given numbers" "3 3" \
		"$(echo "$zi" | grep -cv '^0$') $(echo "$zi" | sort -u | wc -l)"
	expect "serverino off after a 0" "" "$(grep ' /mnt/t cifs ' /proc/mounts | grep -o ',serverino')"
	umount $h || echo "smb: FAILED umount of the hostile mount"
	cut_read_checks 4450
	failed_writeback_checks 4450
	# Its SMB1 server: DFS links whose referrals are bad fail to be
	# crossed; bad EA lists fail their read; the good ones still work.
	mount -t cifs //192.0.2.1/share $h -o port=4456,vers=1.0,username=u,password=p ||
		echo "smb: FAILED hostile 1.0 mount"
	# A 16644-byte buffer, large reads but not large writes: a write
	# holds what the buffer does beside its header.
	expect "sizes without large writes" "rsize=61440,wsize=16580" \
		"$(grep " $h cifs " /proc/mounts | grep -o 'rsize=[0-9]*,wsize=[0-9]*')"
	for n in dfscount dfsoffset dfscut dfsparts dfsversion dfsempty dfsnoterm; do
		out=$(ls $h/$n 2>&1) && echo "smb: FAILED $n crossed" || echo "smb: refused $n: ${out##*: }"
	done
	# A server without hard links says so with an error of its own; the
	# link is "not supported", and no name is left behind.
	out=$(ln $h/eagood $h/hardlink 2>&1) && echo "smb: FAILED hard link made" ||
		echo "smb: refused hard link: ${out##*: } / $(ls $h/hardlink 2>&1 | sed 's/.*: //')"
	x=/usr/lib/ulvek-tests/xattrs
	expect "good EA list" "blue user.colour" "$($x get $h/eagood user.colour) $($x list $h/eagood)"
	for n in eabig eaname eavalue eacut; do
		echo "smb: refused $n: $($x get $h/$n user.colour) / $($x list $h/$n)"
	done
	expect "good EA list after the bad ones" "blue" "$($x get $h/eagood user.colour)"
	# A search whose handle the server lost between two batches ends there.
	expect "listing whose search the server lost" "kept end after some entries" \
		"$(ls $h/badnext 2>&1) $($T/dir_positions -e $h/badnext | sed 's/.*ended: //')"
	# Reparse points the server opens only as such are symbolic links:
	# their targets in the published form and the NFS one; other kinds,
	# and an answer whose data lie too far, are refused.
	expect "reparse links" "symbolic link sub/target nfs/target" \
		"$(stat -c %F $h/rp-link) $(readlink $h/rp-link) $(readlink $h/rp-nfs)"
	for n in rp-dev rp-far rp-other; do
		out=$(cat $h/$n 2>&1) && echo "smb: FAILED $n followed" || echo "smb: refused $n: ${out##*: }"
	done
	# A file the server calls busy is renamed through a handle.
	mv $h/busy $h/moved || echo "smb: FAILED rename of a busy file"
	rm $h/inuse || echo "smb: FAILED removal of a busy file"
	expect "busy file removed at its close" "gone" "$(stat $h/inuse >/dev/null 2>&1 || echo gone)"
	expect "busy file renamed by its handle" "moved gone" "$(stat -c %n $h/moved | sed 's,.*/,,') $(stat $h/busy >/dev/null 2>&1 || echo gone)"
	# A server without the level that carries file numbers: the listing
	# is asked again without, and the mount goes on without them.
	expect "listing without file numbers" "a b" "$(ls $h/nofull | tr '\n' ' ' | sed 's/ $//')"
	expect "serverino off after a refused level" "" "$(grep " $h cifs " /proc/mounts | grep -o ',serverino')"
	umount $h || echo "smb: FAILED umount of the hostile 1.0 mount"
	# A share that is itself a DFS link is mounted on the share it refers
	# to (its own tree has not even a root).
	if mount -t cifs //192.0.2.1/linkshare $h -o port=4456,vers=1.0,username=u,password=p; then
		expect "share that is a DFS link" "$h/eagood" "$(ls $h/eagood 2>&1)"
		umount $h || echo "smb: FAILED umount of the share that is a DFS link"
	else
		echo "smb: FAILED mount of the share that is a DFS link"
	fi
	# A share whose Unix extensions demand an encrypted transport, on a
	# server that ends the connection going on without: the mount is refused.
	out=$(mount -t cifs //192.0.2.1/share $h -o port=4471,vers=1.0,username=u,password=p 2>&1) &&
		{ echo "smb: FAILED mount of a share demanding encryption"; umount $h; } ||
		echo "smb: refused share demanding encryption: ${out##*: }"
	# A server without the NT SMBs: files opened with OPEN_ANDX (reading
	# alone asked for where that is all the open needs), attributes from
	# QUERY_INFORMATION made UTC, the server's file numbers, the
	# allocation level's statistics and the share's device and attributes.
	# Its listing comes at the standard level, two entries a batch, each
	# batch after the last entry's resume key and name; what it tells
	# (sizes, DOS times made UTC) is what stat shows, with no request.
	mount -t cifs //192.0.2.1/share $h -o port=4457,vers=1.0,username=u,password=p,actimeo=60 ||
		echo "smb: FAILED listing mount of the server without NT SMBs"
	expect "legacy listing" "big big.md5 legacy ro" "$(ls $h | tr '\n' ' ' | sed 's/ $//')"
	echo 0 >/proc/fs/cifs/Stats
	expect "legacy listed attributes" "21 1000003600 0" \
		"$(stat -c '%s %Y' $h/legacy) $(awk '/^SMBs: / {s += $2} END {print s + 0}' /proc/fs/cifs/Stats)"
	umount $h
	mount -t cifs //192.0.2.1/share $h -o port=4457,vers=1.0,username=u,password=p ||
		echo "smb: FAILED mount of the server without NT SMBs"
	expect "legacy open" "an old server's file" "$(cat $h/legacy)"
	expect "legacy open for reading" "read only" "$(cat $h/ro)"
	expect "legacy attributes" "21 1000003600" "$(stat -c '%s %Y' $h/legacy)"
	expect "legacy read-only file" "-r-xr-xr-x" "$(stat -c %A $h/ro)"
	i=$(stat -c %i $h/legacy)
	expect "legacy file numbers" "same apart" "$([ $(stat -c %i $h/legacy-link) = $i ] && echo same || echo apart) $([ $(stat -c %i $h/ro) = $i ] && echo same || echo apart)"
	# Its buffer holds no page beside a header: pages are read in pieces
	# it can answer whole.
	expect "legacy read of a small-buffer server" "$(cat $h/big.md5)" "$(md5sum <$h/big | cut -d' ' -f1)"
	echo made here >$h/made
	expect "legacy create and write" "made here" "$(cat $h/made)"
	# A file made without write permission is made read-only there.
	(umask 0222; echo made read-only >$h/madero)
	sync; echo 3 >/proc/sys/vm/drop_caches
	expect "legacy create read-only" "-r-xr-xr-x made read-only" "$(stat -c %A $h/madero) $(cat $h/madero)"
	out=$(sh -c "echo x >>$h/ro" 2>&1) && echo "smb: FAILED a write to the read-only file" ||
		echo "smb: legacy write refused: ${out##*: }"
	expect "legacy statistics" "4096 1000 250" "$(stat -f -c '%S %b %f' $h)"
	expect "legacy sizes" "rsize=4033,wsize=4032" "$(grep " $h cifs " /proc/mounts | grep -o 'rsize=[0-9]*,wsize=[0-9]*')"
	expect "legacy share" "DevInfo: 0x10 Attributes: 0x3 PathComponentMax: 200 Status: 1 type: DISK" \
		"$(tr '\n\t' '  ' </proc/fs/cifs/DebugData | tr -s ' ' | grep -o 'DevInfo: .* type: [A-Z0-9]*')"
	umount $h || echo "smb: FAILED umount of the server without NT SMBs"
	# A count whose high half is wrong is taken by its low half: the byte
	# the server did not take is sent again. (On a loose-cache mount a
	# write-only open writing part of a page it has not read sends it at
	# once, and waits for the count.)
	mount -t cifs //192.0.2.1/share $h -o port=4457,vers=1.0,username=u,password=p,cache=loose ||
		echo "smb: FAILED loose mount of the server without NT SMBs"
	printf x >$h/wronghigh
	sync; echo 3 >/proc/sys/vm/drop_caches
	printf 'made here' | dd of=$h/wronghigh conv=notrunc 2>/dev/null
	umount $h
	mount -t cifs //192.0.2.1/share $h -o port=4457,vers=1.0,username=u,password=p
	expect "legacy write count with a wrong high half" "made here" "$(cat $h/wronghigh)"
	umount $h
	# A write sent at once to a server without large writes goes in pieces
	# of its buffer less the largest header, in whole 256s (4096: 3840);
	# a read asks for no least count.
	mount -t cifs //192.0.2.1/share $h -o port=4457,vers=1.0,username=u,password=p,cache=loose ||
		echo "smb: FAILED second loose mount of the server without NT SMBs"
	printf x >$h/pieces
	sync; echo 3 >/proc/sys/vm/drop_caches
	head -c 4000 /dev/zero >/tmp/pieces
	dd if=/tmp/pieces of=$h/pieces conv=notrunc bs=4000 2>/dev/null
	sync; echo 3 >/proc/sys/vm/drop_caches
	expect "legacy write pieces and read counts" "4000 w1 w3840 w160 r0" \
		"$(cat $h/pieces | wc -c) $(cat $h/pieces.log | sed 's/ $//')"
	umount $h
	# Uncached I/O through an open a child inherited is sent for the child
	# (its own Windows-kind locks let it through), and for the opener on a
	# "rwpidforward" mount.
	for o in "" rwpidforward; do
		mount -t cifs //192.0.2.1/share $h -o port=4457,vers=1.0,username=u,password=p,cache=none${o:+,$o} ||
			echo "smb: FAILED uncached ${o:-plain} mount of the server without NT SMBs"
		exec 7<>$h/pids
		sh -c 'echo $$ >/tmp/child; printf a >&7; dd bs=1 count=1 <&7 2>/dev/null'
		exec 7>&-
		c=$(cat /tmp/child)
		[ -n "$o" ] && c=$$
		expect "process of uncached I/O ${o:-plain}" "w$c r$c" "$(cat $h/pids.log | sed 's/ $//')"
		umount $h
		# A page read for a child through the open it inherited (this
		# server's small buffer reads a page at a time, and waits).
		mount -t cifs //192.0.2.1/share $h -o port=4457,vers=1.0,username=u,password=p,cache=loose${o:+,$o} ||
			echo "smb: FAILED loose ${o:-plain} mount of the server without NT SMBs"
		exec 7<$h/pids
		sh -c 'echo $$ >/tmp/child; dd bs=1 count=1 <&7 2>/dev/null' >/dev/null
		exec 7<&-
		c=$(cat /tmp/child)
		[ -n "$o" ] && c=$$
		expect "process of a page read ${o:-plain}" "r$c" "$(cat $h/pids.log | sed 's/ $//')"
		umount $h
	done
	# Bare-challenge servers (NTLMv2 without extended security) whose
	# NEGOTIATE or SESSION_SETUP_ANDX answers are bad; the last one's
	# server strings end with the frame.
	for pm in 4460:negcut 4461:neglm 4462:negguid 4463:sswct 4464:sscount; do
		out=$(mount -t cifs //192.0.2.1/share $h -o port=${pm%:*},vers=1.0,sec=ntlmv2,username=u,password=p 2>&1) &&
			{ echo "smb: FAILED ${pm#*:} mounted"; umount $h; }
		echo "smb: refused ${pm#*:}: ${out##*: }"
	done
	mount -t cifs //192.0.2.1/share $h -o port=4465,vers=1.0,sec=ntlmv2,username=u,password=p ||
		echo "smb: FAILED mount of the unterminated server strings"
	expect "unterminated server strings" "Domain: DOM Uses: 1 OS: Unix NOS: Hostile" \
		"$(tr -s '\n\t ' '   ' </proc/fs/cifs/DebugData | grep -o 'Domain: [^ ]* Uses: [0-9]* OS: [^ ]* NOS: [^ ]*')"
	umount $h
	# One without Unicode takes the set-up's names as bytes.
	if mount -t cifs //192.0.2.1/share $h -o port=4466,vers=1.0,sec=ntlmv2,username=u,password=p; then
		expect "EA list without Unicode" "blue" "$(/usr/lib/ulvek-tests/xattrs get $h/eagood user.colour)"
		umount $h
	else
		echo "smb: FAILED mount without Unicode"
	fi
	# One that requires signing and checks every signature: NTLMv2's
	# session key followed by its response signs, both ways.
	if mount -t cifs //192.0.2.1/share $h -o port=4467,vers=1.0,sec=ntlmv2i,username=u,password=p; then
		got="$(/usr/lib/ulvek-tests/xattrs get $h/eagood user.colour)"
		got="$got $(tr -s '\n\t ' '   ' </proc/fs/cifs/DebugData | grep -o 'NOS: Signed .* Signing: [a-z]*' | sed 's/.* Signing/Signing/')"
		expect "signed bare NTLMv2" "blue Signing: yes" "$got"
		umount $h
	else
		echo "smb: FAILED signed bare NTLMv2 mount"
	fi
	# A server that takes every new connection and drops it at the
	# negotiate: the client makes one every 3 s, not one per request.
	mount -t cifs //192.0.2.1/share /mnt/u -o port=4455,soft,username=u,password=p || echo "smb: FAILED mount of port 4455"
	r0=$(reconnects)
	stat /mnt/u/drop >/dev/null 2>&1 && echo "smb: FAILED stat of a dropped connection"
	t0=$(cut -d. -f1 /proc/uptime)
	while [ $(($(cut -d. -f1 /proc/uptime) - t0)) -lt 8 ]; do stat /mnt/u/good >/dev/null 2>&1; done
	echo "smb: $(($(reconnects) - r0)) reconnects while refused"
	umount /mnt/u
	echo "smb: $fails failed"
	poweroff -f
fi

# Every dialect reads the tree back; the server on port 4445 requires
# signing (HMAC-SHA256 for 2.x, AES-CMAC for 3.x).
for v in 1.0 2.0 2.1 3.0 3.02; do
	smbmount /mnt/t vers=$v || echo "smb: FAILED mount with vers=$v"
	(cd /mnt/t/tree && md5sum -c -s ../tree.md5) && echo "smb: ok tree over $v" || echo "smb: FAILED tree over $v"
	# The file-system type statfs gives tells SMB1 mounts from later ones.
	case $v in 1.0) want=ff534d42 ;; *) want=fe534d42 ;; esac
	expect "$v file-system type" $want "$(stat -f -c %t /mnt/t)"
	# What the box writes later: the host's random bytes (the box's own
	# random device is far too slow for a megabyte).
	[ $v = 1.0 ] && cp /mnt/t/seed /tmp/big
	echo "smb: $v $(signing)"
	# The answer that ends a listing (no more files) counts as failed.
	if [ $v = 3.0 ]; then
		f0=$(listings_failed)
		ls /mnt/t/tree >/dev/null
		expect "3.0 end of a listing counted" 1 "$(($(listings_failed) - f0))"
	fi
	[ $v = 1.0 ] && expect "features shown" "Features: dfs fscache spnego xattr" "$(grep '^Features:' /proc/fs/cifs/DebugData)"
	# SMB1's tree connect names the share's file system.
	[ $v = 1.0 ] && expect "1.0 share's file system shown" yes \
		"$(grep -q 'Mounts: [0-9]* Type: NTFS ' /proc/fs/cifs/DebugData && echo yes)"
	# SMB 3 shows the share's capabilities and flags.
	case $v in 3.*) want=1 ;; *) want=0 ;; esac
	expect "$v share capabilities shown" $want "$(grep -c 'Share Capabilities:.*Share Flags: 0x' /proc/fs/cifs/DebugData)"
	# What the share is, as every dialect asks it after its tree connect.
	share=$(tr '\n\t' '  ' </proc/fs/cifs/DebugData | tr -s ' ' | grep -o 'DevInfo: .* type: [A-Z0-9]*')
	if [ $v = 1.0 ]; then
		share1=$share
		case "$share" in *"PathComponentMax: 0 "*) echo "smb: FAILED share information over 1.0: $share" ;; esac
	else
		expect "share information over $v" "$share1" "$share"
	fi
	umount /mnt/t || echo "smb: FAILED umount of vers=$v"
done
for v in 1.0 2.1 3.02; do
	smbmount /mnt/t vers=$v,port=4445 || echo "smb: FAILED mount with vers=$v and signing required"
	expect "signed read over $v" "$(grep ' ./sub/deeper/odd$' /mnt/t/tree.md5 | cut -d' ' -f1)" \
		"$(md5sum </mnt/t/tree/sub/deeper/odd | cut -d' ' -f1)"
	echo "smb: $v required $(signing)"
	umount /mnt/t
done
# A server by its IPv6 address: the address is taken, with a scope id
# too, but the box's image has no IPv6 sockets (a module outside it), so
# the connection is refused as such; a scope id of 13 digits is no
# address.
for a in 2001:db8::1 fe80::1%2 fe80::1%1234567890123; do
	out=$(mount -t cifs //192.0.2.1/share /mnt/u -o "$cred,vers=3.0,ip=$a" 2>&1) &&
		{ echo "smb: FAILED mounted over IPv6"; umount /mnt/u; }
	echo "smb: IPv6 address $a: ${out##*: }"
done
# The box sleeps with a read in flight (the work queue of the client
# sleeps with it), and the read ends whole after the wake, with no wait
# for the connection's reader.
smbmount /mnt/t vers=3.0 || echo "smb: FAILED mount for the sleep"
md5sum </mnt/t/seed >/tmp/seed.slept &
p=/sys/devices/platform/brcmstb
echo 2 >$p/standby_timeout && echo 1 >$p/standby_flags && echo mem >/sys/power/state ||
	echo "smb: FAILED sleep with a read in flight"
echo 0 >$p/standby_flags
wait
expect "read across a sleep" "$(md5sum </tmp/big)" "$(cat /tmp/seed.slept)"
umount /mnt/t

# Files the box writes, over 1.0 and 3.0 with signing asked for by the
# mount (MD5 and AES-CMAC); the host checks out1/ and out/.
big_md5=$(md5sum </tmp/big)
# The sums of the files write_netfs_files makes from /tmp/big, which the
# host checks on its disk: what the box meant to write, not what it reads
# back (a read could repeat a write's fault).
{
	echo "${big_md5%% *}  large"
	dd if=/tmp/big of=/tmp/sparse bs=4096 seek=300 count=3 2>/dev/null
	echo "$(md5sum </tmp/sparse | cut -d' ' -f1)  sparse"
	rm /tmp/sparse
	echo "$(head -c 5000 /tmp/big | md5sum | cut -d' ' -f1)  trunc"
} >/tmp/box.md5
smbmount /mnt/t vers=1.0,sec=ntlmsspi || echo "smb: FAILED signed mount over 1.0"
echo "smb: 1.0 asked $(signing)"
rm -rf /mnt/t/out1
mkdir /mnt/t/out1
write_netfs_files /mnt/t/out1
echo old >/mnt/t/out1/target && echo new >/mnt/t/out1/source && mv /mnt/t/out1/source /mnt/t/out1/target
expect "1.0 rename over a file" "new" "$(cat /mnt/t/out1/target)"
# The server takes large files: a sparse file past 2 GiB is written.
expect "1.0 write past 2 GiB" "2147483649" "$(dd if=/dev/zero of=/mnt/t/out1/past2g bs=1 count=1 seek=2147483648 >/dev/null 2>&1; stat -c %s /mnt/t/out1/past2g 2>&1; rm -f /mnt/t/out1/past2g)"
echo odd >"/mnt/t/out1/a:b?c|d<e>f*g"
expect "1.0 listing" "$(cat /mnt/t/tree.list)" "$(cd /mnt/t/tree && find . | sort)"
# Unix extensions: the server's modes, owners and symbolic links.
grep ' /mnt/t cifs ' /proc/mounts | sed 's/^/smb: mounts /'
expect "1.0 Unix mode and owner" "644 0 0" "$(stat -c '%a %u %g' /mnt/t/tree/one)"
expect "1.0 symbolic link read" "sub/page" "$(readlink /mnt/t/tree/link)"
expect "1.0 through the link" "$(md5sum </mnt/t/tree/sub/page)" "$(md5sum </mnt/t/tree/link)"
chmod 600 /mnt/t/out1/small
ln -s small /mnt/t/out1/sym
expect "1.0 mode set" "600" "$(stat -c %a /mnt/t/out1/small)"
# So does an owner: the server's answer after the attributes' time-out
# shows it.
chown 1000:1000 /mnt/t/out1/small && usleep 1100000
expect "1.0 owner set" "1000 1000" "$(stat -c '%u %g' /mnt/t/out1/small)"
expect "1.0 symbolic link made" "small" "$(readlink /mnt/t/out1/sym)"
# A directory made in a set-group-id directory is set-group-id too.
mkdir /mnt/t/out1/shared && chmod 2775 /mnt/t/out1/shared && mkdir /mnt/t/out1/shared/sub ||
	echo "smb: FAILED set-group-id directory"
expect "1.0 set-group-id kept by a new directory" "2755" "$(stat -c %a /mnt/t/out1/shared/sub)"
# A name removed through another mount: the removal's "no such file" drops
# it from the cache at once, long before its attributes time out.
mkdir -p /mnt/p
smbmount /mnt/p vers=1.0,nosharesock,actimeo=30 || echo "smb: FAILED second 1.0 mount"
echo x >/mnt/t/out1/gone && stat /mnt/p/out1/gone >/dev/null && rm /mnt/t/out1/gone
expect "1.0 removed elsewhere" "No such file or directory" "$(rm /mnt/p/out1/gone 2>&1 | sed 's/.*: //')"
expect "1.0 removed elsewhere, then dropped" "No such file or directory" "$(stat /mnt/p/out1/gone 2>&1 | sed 's/.*: //')"
umount /mnt/p
# With "setuids" a new directory is its maker's (a user's, here).
smbmount /mnt/p vers=1.0,nosharesock,setuids || echo "smb: FAILED setuids mount"
mkdir -m 1777 /mnt/t/out1/pub || echo "smb: FAILED mkdir of a directory for all"
chpst -u 1000:100 mkdir /mnt/p/out1/pub/mine || echo "smb: FAILED a user's mkdir"
expect "1.0 setuids directory of its maker" "1000 100" "$(stat -c '%u %g' /mnt/p/out1/pub/mine)"
umount /mnt/p
# The open road over the Unix extensions' POSIX creates, whose handle the
# file keeps: an O_CREAT open of a new name is that one request and the
# close (the directory is the working one, so that only the last name is
# walked).
$T/open_road errors /mnt/t/out1/ao-errs | sed 's/^/smb: 1.0 /'
$T/open_road race /mnt/t/out1/ao-race 40 | sed 's/^/smb: 1.0 /'
cd /mnt/t/out1
echo 0 >/proc/fs/cifs/Stats
$T/open_road create ao-new
expect "1.0 O_CREAT open and close of a new name: one POSIX open, one CLOSE" "2" \
	"$(awk '$1 == "SMBs:" {n += $2} END {print n + 0}' /proc/fs/cifs/Stats)"
# So is the open of a file that is there: the POSIX open, then the close.
echo 0 >/proc/fs/cifs/Stats
$T/open_road open ao-new rdwr
expect "1.0 open of a file there: one POSIX open, one CLOSE" "1 2" \
	"$(awk '$1 == "Posix" && $2 == "Opens:" {p += $3} $1 == "SMBs:" {n += $2} END {print p + 0, n + 0}' /proc/fs/cifs/Stats)"
cd /
cp /tmp/box.md5 /mnt/t/out1/box.md5
# Extended attributes: "user." names are the server's own (the host reads
# them on its disk); other name spaces, a short buffer and a value too
# large for one frame are refused.
x=$T/xattrs
f=/mnt/t/out1/large
$x set $f user.colour blue && $x set $f user.size large && $x set $f user.gone soon
$x remove $f user.gone
expect "1.0 xattr read" "blue" "$($x get $f user.colour)"
expect "1.0 xattr list" "user.colour user.size" "$(echo $($x list $f | sort))"
expect "1.0 xattr sizes" "size 4 size 22" "$(echo $($x get $f user.colour 0) $($x list $f 0))"
expect "1.0 xattr removed" "refused: No data available" "$($x get $f user.gone)"
expect "1.0 xattr short buffer" "refused: Result not representable" "$($x get $f user.colour 3)"
expect "1.0 xattr short list buffer" "refused: Result not representable" "$($x list $f 21)"
expect "1.0 xattr other name space" "refused: Not supported" "$($x set $f trusted.colour red)"
expect "1.0 xattr too large for a frame" "refused: Argument list too long" \
	"$($x set $f user.big "$(head -c 60000 /dev/zero | tr '\0' a)")"
expect "1.0 xattr read by a user" "blue" "$(chpst -u 1000:100 $x get $f user.colour)"
expect "1.0 xattr set by a user without write access" "refused: Permission denied" \
	"$(chpst -u 1000:100 $x set $f user.colour red)"
smbmount /mnt/u vers=1.0,nosharesock || echo "smb: FAILED second 1.0 mount"
brlock_checks /mnt/t/out1 /mnt/u/out1 1.0
cancel_checks /mnt/t/out1 /mnt/u/out1 1.0
# A lock wait that a caught signal interrupts: the server is told to give
# the request up, the caller sees EINTR, and the range is free afterwards.
rm -f /tmp/hold && mkfifo /tmp/hold
$T/brlock /mnt/u/out1/cancellock w 0 100 - </tmp/hold >/tmp/holder &
holder=$!
exec 4>/tmp/hold
wait_for '[ -s /tmp/holder ]' 10
expect "1.0 lock wait interrupted" "interrupted: Interrupted system call" \
	"$($T/brlock /mnt/t/out1/cancellock interrupt 0 100 4>&-)"
exec 4>&-
wait $holder
expect "1.0 range free after the interrupt" "locked" "$($T/brlock /mnt/u/out1/cancellock w 0 100)"
umount /mnt/u
# A forced unmount that finds the mount busy leaves its tree going: what
# would reach the server is refused at once, and the unmount still works
# once the mount is idle.
smbmount /mnt/u vers=1.0,nosharesock || echo "smb: FAILED 1.0 mount to unmount by force"
(cd /mnt/u && exec sleep 60) &
busy=$!
wait_for "[ \"\$(readlink /proc/$busy/cwd)\" = /mnt/u ]" 10
umount -f /mnt/u 2>/dev/null && echo "smb: FAILED busy 1.0 mount unmounted by force"
expect "1.0 lookup during a forced unmount" "No such device" "$(cat /mnt/u/never-seen 2>&1 | sed 's/.*: //')"
kill $busy; wait $busy 2>/dev/null
umount /mnt/u || echo "smb: FAILED 1.0 unmount after the forced one"
mapstore_checks out1/map 1.0
mapagain_checks out1/again 1.0
# nounix over 1.0: the mount's own modes instead of the server's, and no
# POSIX path names.
smbmount /mnt/u vers=1.0,nounix,nosharesock || echo "smb: FAILED 1.0 nounix mount"
expect "1.0 nounix mode" "755" "$(stat -c %a /mnt/u/tree/one)"
# A directory made without write permission is read-only on the server
# (smb-host.sh looks), over either dialect.
mkdir -m 555 /mnt/u/out1/rodir || echo "smb: FAILED 1.0 nounix mkdir"
expect "1.0 nounix shown" ",nounix" "$(grep ' /mnt/u cifs ' /proc/mounts | grep -o ',nounix\|,unix\|,posixpaths' | tr -d '\n')"
umount /mnt/u
# DFS: the root's link is crossed as a submount of the share it refers to.
mount -t cifs //192.0.2.1/dfs /mnt/u -o "$cred,vers=1.0" || echo "smb: FAILED mount of the DFS root"
expect "through the DFS link" "second share" "$(cat /mnt/u/link/hello 2>&1)"
expect "deeper through the DFS link" "deeper" "$(cat /mnt/u/link/sub/deep 2>&1)"
grep ' /mnt/u/link ' /proc/mounts | cut -d' ' -f1-3 | sed 's/^/smb: DFS submount /'
umount /mnt/u/link || echo "smb: FAILED umount of the DFS submount"
# Targets named by host names: the DNS resolver upcall (a stand-in for
# the resolver program) gives the address; a name it refuses fails.
cat >/tmp/dns-helper.sh <<'EOF'
#!/bin/sh
echo "$2" >>/tmp/dns.log
case "$2" in
smbhost.example.test) printf '192.0.2.1\0' | exec keyctl pinstantiate "$1" "$3" ;;
*) exec keyctl negate "$1" 60 "$3" ;;
esac
EOF
chmod +x /tmp/dns-helper.sh
mkdir -p /etc/request-key.d
echo 'create dns_resolver * * /tmp/dns-helper.sh %k %d %S' >/etc/request-key.d/dns_resolver.conf
expect "through a link by host name" "second share" "$(cat /mnt/u/byname/hello 2>&1)"
echo "smb: link to an unknown host: $(cat /mnt/u/nowhere/hello 2>&1 | sed 's/.*: //')"
expect "names resolved" "smbhost.example.test nosuch.example.test" "$(echo $(cat /tmp/dns.log))"
umount /mnt/u/byname || echo "smb: FAILED umount of the DFS submount by name"
umount /mnt/u || echo "smb: FAILED umount of the DFS root"
# A directory that becomes a DFS link while a mount holds it (made so
# through a second mount) is crossed as a submount once it is looked at
# again.
mkdir -p /mnt/v
mount -t cifs //192.0.2.1/dfs /mnt/u -o "$cred,vers=1.0,nosharesock" || echo "smb: FAILED mount of the DFS root"
mount -t cifs //192.0.2.1/dfs /mnt/v -o "$cred,vers=1.0,nosharesock" || echo "smb: FAILED second mount of the DFS root"
mkdir /mnt/v/later && ls /mnt/u/later >/dev/null && rmdir /mnt/v/later &&
	ln -s 'msdfs:192.0.2.1\second' /mnt/v/later || echo "smb: FAILED DFS link made in place of a directory"
sleep 2
expect "through a DFS link made since" "second share" "$(cat /mnt/u/later/hello 2>&1)"
umount /mnt/u/later
umount /mnt/u
umount /mnt/v
# A mount whose root is a DFS link is made on the share it refers to, at
# the same place below it; a link that refers back to itself fails.
dfs_root_mount() {  # PATH FILE WANT
	mount -t cifs //192.0.2.1/dfs/$1 /mnt/u -o "$cred,vers=1.0" || echo "smb: FAILED mount of dfs/$1"
	expect "mounted through dfs/$1" "$3" "$(cat /mnt/u/$2 2>&1)"
	expect "dfs/$1 on the referred share" yes "$(grep -q -F '\\192.0.2.1\second Mounts' /proc/fs/cifs/DebugData && echo yes)"
	umount /mnt/u
}
dfs_root_mount link hello "second share"
dfs_root_mount link/sub deep deeper
# A path below the share: a directory is the mount's root; a file or
# nothing there is refused.
mkdir -p /mnt/p
smbmount /mnt/p vers=3.0
mount -t cifs //192.0.2.1/share/tree/sub /mnt/u -o "$cred,vers=3.0" || echo "smb: FAILED mount of share/tree/sub"
expect "mounted below the share" "$(grep ' ./sub/deeper/odd$' /mnt/p/tree.md5 | cut -d' ' -f1)" \
	"$(md5sum </mnt/u/deeper/odd | cut -d' ' -f1)"
umount /mnt/u
# So it is over 1.0, whose Unix extensions make "/" the separator, the
# path written with either separator.
for d in tree/sub 'tree\sub'; do
	mount -t cifs "//192.0.2.1/share/$d" /mnt/u -o "$cred,vers=1.0" || echo "smb: FAILED mount of share/$d over 1.0"
	expect "mounted below the share as $d over 1.0" "$(grep ' ./sub/deeper/odd$' /mnt/p/tree.md5 | cut -d' ' -f1)" \
		"$(md5sum </mnt/u/deeper/odd | cut -d' ' -f1)"
	umount /mnt/u
done
umount /mnt/p
# Mounts of one share share a super block only where its flags suit them
# all: a read-write mount beside a read-only one writes; a mount asking
# for larger reads shares the smaller ones, one asking for smaller reads
# gets its own.
mkdir -p /mnt/w
smbmount /mnt/p vers=3.0,ro,rsize=16384
smbmount /mnt/u vers=3.0,rsize=16384
smbmount /mnt/v vers=3.0,ro,rsize=32768
smbmount /mnt/w vers=3.0,ro,rsize=8192
expect "write beside a read-only mount" "ok" "$( (echo x >/mnt/u/beside-ro && echo ok) 2>&1 | sed 's/.*: //')"
rsizes=$(for d in p v w; do grep " /mnt/$d cifs " /proc/mounts | grep -o 'rsize=[0-9]*'; done | tr '\n' ' ')
expect "reads sized where super blocks are shared" "rsize=16384 rsize=16384 rsize=8192 " "$rsizes"
rm -f /mnt/u/beside-ro
umount /mnt/w; umount /mnt/v; umount /mnt/u; umount /mnt/p
# What a server without Unix modes does not keep, the box does for what
# it makes: with "dynperm" the mode asked for, with "setuids" the maker
# as owner.
smbmount /mnt/u vers=3.0,dynperm,setuids,actimeo=60,dir_mode=0777
rm -rf /mnt/u/localattrs && (umask 0 && mkdir /mnt/u/localattrs)
chpst -u 1000:100 sh -c 'umask 027 && touch /mnt/u/localattrs/f && mkdir /mnt/u/localattrs/d'
expect "modes and owners kept on the box" "1000:100 640 1000:100 750" \
	"$(stat -c '%u:%g %a' /mnt/u/localattrs/f /mnt/u/localattrs/d | tr '\n' ' ' | sed 's/ $//')"
rm -rf /mnt/u/localattrs
umount /mnt/u
for p in tree/one tree/none; do
	r=$(mount -t cifs //192.0.2.1/share/$p /mnt/u -o "$cred,vers=3.0" 2>&1)
	echo "smb: mount of share/$p: ${r##*: }"
done
r=$(mount -t cifs //192.0.2.1/dfs/loop /mnt/u -o "$cred,vers=1.0" 2>&1)
echo "smb: DFS loop: ${r##*: }"
# multiuser: a user of the box reaches the share as the user its own
# "logon" key names (the host checks the owners); without a key, or with
# a malformed one, it is refused.
mount -t cifs //192.0.2.1/users /mnt/u -o "$cred,vers=3.0,multiuser" || echo "smb: FAILED multiuser mount"
echo root >/mnt/u/by-root
chpst -u 1000:100 sh -c '
	out=$(cat /mnt/u/by-root 2>&1) && echo "smb: FAILED a user without a key read"
	echo "smb: multiuser without a key: ${out##*: }"
	sleep 1
	keyctl add logon cifs:a:192.0.2.1 smbuser2-Secret2 @u >/dev/null || echo "smb: FAILED keyctl add"
	out=$(cat /mnt/u/by-root 2>&1) && echo "smb: FAILED a key without a colon read"
	echo "smb: multiuser key without a colon: ${out##*: }"
	# A refusal stands for a second, good key or not.
	keyctl add logon cifs:a:192.0.2.1 smbuser2:Secret2 @u >/dev/null
	out=$(cat /mnt/u/by-root 2>&1) && echo "smb: FAILED a read within a second of a refusal"
	echo "smb: multiuser again at once: ${out##*: }"
	# Asking again within the second does not prolong the refusal.
	usleep 600000
	cat /mnt/u/by-root >/dev/null 2>&1 && echo "smb: FAILED a read 0.6 s after a refusal"
	usleep 600000
	echo mine >/mnt/u/by-user || echo "smb: FAILED multiuser write"
	echo "smb: multiuser read $(cat /mnt/u/by-root)"'
expect "multiuser write read back" "mine" "$(cat /mnt/u/by-user)"
# Without owners from the server each user sees its files as its own.
expect "multiuser owner is who asks" "0 1000" "$(stat -c %u /mnt/u/by-user) $(chpst -u 1000:100 stat -c %u /mnt/u/by-user)"
# A user whose logon hangs (the upcall for its key sleeps, then finds
# none) keeps no other user of the mount waiting meanwhile.
printf '#!/bin/sh\n[ "$1" = 1001 ] && sleep 4\nexit 1\n' >/tmp/slow-logon.sh && chmod +x /tmp/slow-logon.sh
mkdir -p /etc/request-key.d
echo 'create logon cifs:a:* * /tmp/slow-logon.sh %u' >/etc/request-key.d/slow-logon.conf
rm -f /tmp/slow.out
chpst -u 1001:100 sh -c 'cat /mnt/u/by-root >/dev/null 2>/tmp/slow.err; echo done >/tmp/slow.out' &
slow=$!
sleep 1
expect "multiuser user beside one whose logon hangs" "root / " "$(chpst -u 1000:100 cat /mnt/u/by-root) / $(cat /tmp/slow.out 2>/dev/null)"
wait $slow
expect "multiuser hanging logon refused" "Permission denied" "$(sed 's/.*: //' /tmp/slow.err)"
rm -f /etc/request-key.d/slow-logon.conf
umount /mnt/u || echo "smb: FAILED umount of the multiuser mount"
umount /mnt/t || echo "smb: FAILED umount of the 1.0 mount"
smbmount /mnt/t vers=3.0,sec=ntlmsspi || echo "smb: FAILED signed mount"
echo "smb: 3.0 asked $(signing)"
grep ' /mnt/t cifs ' /proc/mounts | sed 's/^/smb: mounts /'
expect "listing" "$(cat /mnt/t/tree.list)" "$(cd /mnt/t/tree && find . | sort)"
o=/mnt/t/out
rm -rf $o
mkdir $o
write_netfs_files $o
mkdir $o/full && echo x >$o/full/x
out=$(rmdir $o/full 2>&1) && echo "smb: FAILED rmdir of a full directory" || echo "smb: refused rmdir: ${out##*: }"
echo odd >"$o/a:b?c|d<e>f*g"
echo accents >"$o/café-ü-日本"
expect "reserved characters" "odd" "$(cat "$o/a:b?c|d<e>f*g")"
expect "names listed back" "./a:b?c|d<e>f*g ./café-ü-日本" "$(cd $o && echo $(find . -name "a:*" -o -name "caf*" | sort))"
expect "large written" "$big_md5" "$(md5sum <$o/large)"
# Where the server takes multi-credit requests, a read or write of more
# than 64 KiB goes as one request charged the credits it needs (signed,
# here): 1.2 MiB each way in a few requests, not nineteen.
smb_ops() { awk -v op="$1:" '$1 == op {s += $2} END {print s}' /proc/fs/cifs/Stats; }
echo 0 >/proc/fs/cifs/Stats
dd if=/tmp/big of=$o/mtu bs=1M conv=fsync 2>/dev/null
w=$(smb_ops Writes)
echo 3 >/proc/sys/vm/drop_caches
echo 0 >/proc/fs/cifs/Stats
expect "multi-credit read" "$big_md5" "$(dd if=$o/mtu bs=1M 2>/dev/null | md5sum)"
r=$(smb_ops Reads)
expect "1.2 MiB in a few requests each way" "ok" "$([ $w -le 8 ] && [ $r -le 8 ] && echo ok || echo "$w writes, $r reads")"
expect "hard links" "2" "$(stat -c %h $o/hard1)"
expect "serverino numbers" "same" "$([ $(stat -c %i $o/hard1) = $(stat -c %i $o/hard2) ] && echo same || echo apart)"
expect "truncated" "5000" "$(stat -c %s $o/trunc)"
# A file grown by more than 8 KiB through a handle is made sparse first
# (one FSCTL); growth of 8 KiB, or of a sparse file, sends none.
: >$o/grow
echo 0 >/proc/fs/cifs/Stats
truncate -s 8192 $o/grow && a=$(smb_ops IOCTLs)
truncate -s 16385 $o/grow && b=$(smb_ops IOCTLs)
truncate -s 40000 $o/grow && c=$(smb_ops IOCTLs)
expect "sparse growth" "0 1 1 40000" "$a $b $c $(stat -c %s $o/grow)"
expect "no xattrs over 3.0" "refused: Not supported" "$($T/xattrs list $o/large)"
# fallocate over 3.0: a hole punched in a file whose pages are cached reads
# back as zeros, here and on the host's disk, and keeps the size; space
# inside the file is there already; allocating past its end is refused.
head -c 12288 /dev/zero | tr '\0' a >$o/holes
# The descriptor keeps the file's caching rights, so its pages stay.
exec 3<$o/holes
expect "cached before the hole" "12288" "$(tr -d '\0' <$o/holes | wc -c)"
expect "hole punched" "ok" "$($T/falloc $o/holes punch 4096 4096)"
expect "hole reads as zeros" "4096 4096 4096" "$(echo $(head -c 4096 $o/holes | tr -d '\0' | wc -c) \
	$(tail -c +4097 $o/holes | head -c 4096 | tr -d 'a' | wc -c) $(tail -c 4096 $o/holes | tr -d '\0' | wc -c))"
exec 3<&-
expect "size after the hole" "12288" "$(stat -c %s $o/holes)"
expect "fallocate inside a file" "ok" "$($T/falloc $o/large keep 0 4096)"
expect "fallocate past the end" "refused: Not supported" "$($T/falloc $o/small 0 0 100000)"
# An O_CREAT open of a new name is one CREATE, whose handle the file
# keeps (no lookup, nor a create and close before the open); the
# directory is the working one, so that only the last name is walked.
creates_closes() { awk '$1 == "Creates:" {c += $2} $1 == "Closes:" {d += $2} END {print c + 0, d + 0}' /proc/fs/cifs/Stats; }
cd $o
echo 0 >/proc/fs/cifs/Stats
$T/open_road create ao-new
expect "3.0 O_CREAT open and close of a new name: one CREATE, one CLOSE" "1 1" "$(creates_closes)"
# A read-only file (chmod without write bits) can be removed.
echo x >$o/readonly && chmod 444 $o/readonly
out=$(rm -f $o/readonly 2>&1) || echo "smb: 3.0 removal of a read-only file: ${out##*: }"
expect "3.0 read-only file removed" "gone" "$([ -e $o/readonly ] && echo there || echo gone)"
echo 2 >/proc/sys/vm/drop_caches
echo 0 >/proc/fs/cifs/Stats
cat ao-new
echo "smb: 3.0 figure: open and close of an uncached name: $(sed -n 's/^SMBs: //p' /proc/fs/cifs/Stats) requests (creates, closes: $(creates_closes))"
cd /
$T/open_road errors $o/ao-errs | sed 's/^/smb: 3.0 /'
$T/open_road race $o/ao-race 40 | sed 's/^/smb: 3.0 /'
for v in 1.0 2.0 2.1; do
	smbmount /mnt/u vers=$v || echo "smb: FAILED mount for breaks over $v"
	break_checks /mnt/u $v
	[ $v = 2.1 ] && expect "no fallocate over 2.1" "refused: Not supported" "$($T/falloc /mnt/u/out/large keep 0 10)"
	umount /mnt/u
done
break_checks /mnt/t 3.0
smbmount /mnt/u vers=3.0,nosharesock || echo "smb: FAILED second 3.0 mount"
# A backslash in a name is not the server's separator: tree\one is no
# way to tree/one, nor a name to make.
out=$(stat '/mnt/u/tree\one' 2>&1)
out2=$(sh -c "echo x >'/mnt/u/out/a\\b'" 2>&1)
expect "names with a backslash" "Invalid argument / Invalid argument" "${out##*: } / ${out2##*: }"
brlock_checks $o /mnt/u/out 3.0
cached_lock_checks $o /mnt/u/out 3.0
lock_read_cache_checks $o /mnt/u/out 3.0
locked_write_break_checks $o /mnt/u/out 3.0
local_lease_checks $o /mnt/u/out 3.0
# make flood-smb-locks boots with lockflood=PROCS,LOCKS,CHURN.
lf=${lockflood:-4,100,5}
lock_flood_checks $o /mnt/u/out ${lf%%,*} $(echo $lf | cut -d, -f2) ${lf##*,}
cancel_checks $o /mnt/u/out 3.0
(umask 0222 && mkdir /mnt/u/out/rodir) || echo "smb: FAILED 3.0 mkdir"
umount /mnt/u
mapstore_checks out/map 3.0
mapagain_checks out/again 3.0
reset_checks /mnt/t
# Credentials are read in the mount's character set: smbuser3's password,
# with an e acute, given in Latin-1. They are again when the server drops
# the session (relock_checks) and the next use sets it up anew.
mkdir -p /mnt/w
expect "latin-1 password" "second share" "$(mount -t cifs //192.0.2.1/second /mnt/w \
	-o "username=smbuser3,password=$(printf 'S\351cret3'),vers=3.0,iocharset=iso8859-1" 2>&1 && cat /mnt/w/hello)"
relock_checks /mnt/t
echo 3 >/proc/sys/vm/drop_caches
expect "latin-1 password after the server dropped the session" "second share" "$(cat /mnt/w/hello 2>&1)"
umount /mnt/w 2>/dev/null
cut_io_checks
# A name in the mount's own character set reaches the server as the same
# character; a character set the kernel lacks fails the mount. (The mount
# shares the connection of /mnt/t, which asked for signing.)
smbmount /mnt/u vers=3.0,iocharset=iso8859-1 || echo "smb: FAILED mount with iocharset"
grep ' /mnt/u cifs ' /proc/mounts | grep -o ',iocharset=[^,]*' | sed 's/^/smb: shown /'
echo latin >"/mnt/u/out/$(printf 'caf\351-l1')"
expect "latin-1 name listed" "$(printf 'caf\351-l1')" "$(cd /mnt/u/out && echo caf*-l1)"
umount /mnt/u
out=$(smbmount /mnt/u vers=3.0,iocharset=klingon 2>&1) && { echo "smb: FAILED an unknown iocharset mounted"; umount /mnt/u; }
echo "smb: unknown iocharset: ${out##*: }"
cp /tmp/box.md5 $o/box.md5
sync
touch $o/DONE
# ls -l of 1000 files: the requests it costs.
echo 0 >/proc/fs/cifs/Stats
n=$(ls -l /mnt/t/many | wc -l)
echo "smb: ls -l listed $n lines in $(sed -n 's/^SMBs: //p' /proc/fs/cifs/Stats) requests"
umount /mnt/t || echo "smb: FAILED umount of the signed mount"

# The options table: owners, modes, cache mode and sizes as asked.
smbmount /mnt/t vers=2.1,uid=1000,gid=100,file_mode=0640,dir_mode=0750,actimeo=5,rsize=16384,wsize=16384,cache=loose,noserverino,mapchars ||
	echo "smb: FAILED mount with options"
grep ' /mnt/t cifs ' /proc/mounts | sed 's/^/smb: mounts /'
expect "owner and mode of a file" "1000 100 640" "$(stat -c '%u %g %a' /mnt/t/tree/one)"
expect "mode of a directory" "750" "$(stat -c %a /mnt/t/tree/sub)"
expect "loose read" "$(grep ' ./big$' /mnt/t/tree.md5 | cut -d' ' -f1)" "$(md5sum </mnt/t/tree/big | cut -d' ' -f1)"
echo sfu >"/mnt/t/out/m:n"
# Without server inode numbers the client makes its own: hard links differ.
expect "noserverino numbers" "apart" "$([ $(stat -c %i /mnt/t/out/hard1) = $(stat -c %i /mnt/t/out/hard2) ] && echo same || echo apart)"
# A user's append to a file of its own: the page it ends in is not read
# through the write-only handle.
chpst -u 1000:100 sh -c 'printf "a\n" >/mnt/t/out/user-append; printf "b\n" >>/mnt/t/out/user-append'
expect "user's append" "$(printf 'a\nb')" "$(cat /mnt/t/out/user-append)"
# Attributes cached for actimeo, but not those of a file with several
# names on a mount that makes its own numbers, nor with LookupCacheEnabled
# at 0: two stats each, the requests they cost.
stat_cost() {
	echo 0 >/proc/fs/cifs/Stats
	stat "$1" >/dev/null && stat "$1" >/dev/null
	awk '/^SMBs: / {s += $2} END {print s + 0}' /proc/fs/cifs/Stats
}
one=$(stat_cost /mnt/t/tree/one) two=$(stat_cost /mnt/t/out/hard1)
expect "noserverino hard link asked again" "more" "$([ $two -gt $one ] && echo more || echo "$one $two")"
echo 0 >/proc/fs/cifs/LookupCacheEnabled
nocache=$(stat_cost /mnt/t/tree/one)
echo 1 >/proc/fs/cifs/LookupCacheEnabled
expect "LookupCacheEnabled 0 asks again" "more" "$([ $nocache -gt $one ] && echo more || echo "$one $nocache")"
umount /mnt/t
full_share_checks 1.0
full_share_checks 3.0
# "dynperm": a mode set on the box stays after the server is asked again.
smbmount /mnt/u vers=3.0,dynperm || echo "smb: FAILED dynperm mount"
echo x >/mnt/u/out/dynperm && chmod 600 /mnt/u/out/dynperm
expect "dynperm mode kept" 600 "$(stat -c %a /mnt/u/out/dynperm)"
umount /mnt/u
smbmount /mnt/t vers=3.02,cache=none || echo "smb: FAILED mount with cache=none"
expect "uncached read" "$(grep ' ./big$' /mnt/t/tree.md5 | cut -d' ' -f1)" "$(md5sum </mnt/t/tree/big | cut -d' ' -f1)"
dd if=/tmp/big of=/mnt/t/out/direct bs=12345 count=7 2>/dev/null
expect "uncached write" "$(head -c 86415 /tmp/big | md5sum)" "$(md5sum </mnt/t/out/direct)"
# One write and one read of the whole file: many requests in flight at once.
dd if=/tmp/big of=/mnt/t/out/direct-big bs=1500000 count=1 2>/dev/null
expect "uncached write in flight" "$big_md5" "$(dd if=/mnt/t/out/direct-big bs=1500000 2>/dev/null | md5sum)"
# The file-size limit (8 blocks of 512 bytes) cuts an uncached write too.
(ulimit -f 8; dd if=/tmp/big of=/mnt/t/out/direct-limit bs=8192 count=1 2>/dev/null)
expect "uncached write within the size limit" 4096 "$(stat -c %s /mnt/t/out/direct-limit)"
umount /mnt/t
# The same bytes read back over SMB1, one request at a time.
smbmount /mnt/t vers=1.0 || echo "smb: FAILED 1.0 mount for the uncached file"
expect "uncached write read back over 1.0" "$big_md5" "$(md5sum </mnt/t/out/direct-big)"
umount /mnt/t
# The NetBIOS session port: the session request names the box as asked.
smbmount /mnt/t vers=3.0,port=139,netbiosname=ulvekbox,servern=SMBHOST || echo "smb: FAILED mount on port 139"
mount -t cifs //192.0.2.1/nb /mnt/u -o "$cred,vers=3.0,port=139,netbiosname=ulvekbox,nosharesock" ||
	echo "smb: FAILED nb mount on port 139"
expect "port 139 read" "$(grep ' ./big$' /mnt/t/tree.md5 | cut -d' ' -f1)" "$(md5sum </mnt/t/tree/big | cut -d' ' -f1)"
expect "port 139 calling name" "ulvekbox" "$(cat /mnt/u/machine)"
umount /mnt/u
umount /mnt/t

# A wrong password is refused at once; bad options are refused with their
# message.
t0=$(date +%s)
out=$(mount -t cifs //192.0.2.1/share /mnt/u -o username=smbuser,password=wrong 2>&1) &&
	{ echo "smb: FAILED a wrong password mounted"; umount /mnt/u; }
echo "smb: wrong password: ${out##*: } after $(($(date +%s) - t0)) s"
for opt in foo vers=1.1 sec=krb5p sec=lanman actimeo=1073742 cache=fast; do
	smbmount /mnt/u "$opt" 2>/dev/null && { echo "smb: FAILED $opt accepted"; umount /mnt/u; }
done
smbmount /mnt/u sloppy,foo,actimeo=1073741 && echo "smb: ok sloppy" && umount /mnt/u
dmesg | grep -E '(^|\] )CIFS: ' | sed 's/^\[[^]]*\] //; s/^/smb: message /' | sort -u
echo "smb: $fails failed"
poweroff -f
