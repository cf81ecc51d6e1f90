#!/bin/sh
# The box's side of the NFS client's mutation fuzzer (fs/nfs/tests/nfs-fuzz-peer.py):
# ROUNDS times, mounts port 3049 over versions 3, 4.0 and 4.1 (soft, short
# time-outs), walks, reads, writes, renames, links, locks and removes
# there, each mount and batch of commands under a time limit, and unmounts. Against the
# recording proxy in front of nfs-ganesha this makes the seeds; against
# the fuzzing peer every reply may be malformed. Then the kernel's slab
# memory, after the mounts have gone and the caches were dropped, must
# stay within SLAB_KB of what it was after the first round and stop
# growing; a shell command still answers and the unchanged peer on port
# 3050 still serves a mount whose file reads back as its recorded sum.
# With OPENS, each of the first OPENS_MOUNTS version-4 mounts (all by
# default) also makes 2×OPENS files of their own names, half of them
# written (the flooding peer grants a delegation on a new inode at each
# open); once the caches were dropped, once, the delegations of those no
# longer open have gone with their inodes (they are given back as the
# inodes go): few of the inodes remain and slab memory is back within
# SLAB_KB.
# With LOCKS (PROCS:LOCKS[:ROUNDS]), the lock-flood port 3051 then serves
# a 4.0 and a 4.1 mount, steered from its control port 3052, ROUNDS times
# (default 1) each: PROCS processes that take one lock each and exit,
# many times over one open, leave no lock owner behind; PROCS processes
# holding LOCKS locks each keep one lock owner each, have every lock
# reclaimed when the server restarts (and can still write), lose them
# for I/O when the server revokes them or the lease expires under them,
# and leave nothing behind once they exit; at the unmount the box holds
# no lock owner and the server none of its owners or locks.
#   nfs-fuzz-box.sh ROUNDS [SLAB_KB [VERSIONS [OPENS [OPENS_MOUNTS [LOCKS]]]]]
mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t tmpfs tmpfs /tmp || exit 1
checks=nfsfuzz
. /usr/lib/ulvek-tests/box-checks.sh
ip=/usr/sbin/ip
$ip link set lo up
$ip link set eth0 up && $ip addr add 192.0.2.2/24 dev eth0
wait_for 'ping -c 1 -W 1 192.0.2.1 >/dev/null 2>&1' 30
srv=192.0.2.1
rounds=${1:-1}
slab_limit=${2:-1024}
versions=$(echo "${3:-3,4.0,4.1}" | tr , ' ')
opens=${4:-0}
opens_mounts=${5:-0}
lockflood=${6:-0}
batch_limit=$((180 + opens))
# A server that refuses the client's lease time after time makes each
# open fail only after ten rounds of recovery, tens of seconds: a batch
# that has run for 50 s skips its other commands, so that such a mount
# ends in time, while a call that never returns still overruns the limit.
batch_cut=50
m=/mnt/f
mkdir -p $m
. /usr/lib/ulvek-tests/netfs-fuzz-lib.sh
fuzzmount() {  # VERSION PORT
	case $1 in
	3) mount -t nfs -o "vers=3,tcp,soft,timeo=5,retrans=1,nolock,rsize=8192,wsize=8192,port=$2,mountport=$2,mountproto=tcp,addr=$srv" \
		$srv:/mnt/export $m ;;
	*) mount -t nfs4 -o "vers=$1,soft,timeo=5,retrans=1,rsize=8192,wsize=8192,port=$2,addr=$srv" $srv:/export $m ;;
	esac
}
workload() {  # VERSION
	t ls -la $m $m/tree $m/tree/sub $m/tree/sub/deeper
	t cat $m/tree/one $m/tree/sub/page $m/tree/sub/page-less-one
	t md5sum $m/tree/sub/page
	t readlink $m/tree/link
	t stat $m/tree/empty-file $m/tree/empty
	t df $m
	w=$m/w-$1
	t sh -c "echo written >$w && cat $w && chmod 600 $w && touch $w"
	t sh -c "dd if=/dev/zero of=$w bs=4096 count=3 conv=fsync"
	[ $1 = 3 ] || t flock $w true
	t mkdir $m/d-$1
	t mv $w $m/d-$1/x
	t ln -s target $m/s-$1
	t rm -f $m/d-$1/x $m/s-$1
	t rmdir $m/d-$1
	[ $1 = 3 ] || [ $opens = 0 ] || many_opens
}
# Inodes that exist, of every file system: a slab's active objects also
# count those its per-CPU caches hold, freed or not.
inodes_now() { set -- $(cat /proc/sys/fs/inode-nr); echo $1; }
many_opens() {
	# The workload runs in a subshell: the mounts that made files are counted in a file.
	[ $opens_mounts = 0 ] || [ $(cat /tmp/opens-mounts 2>/dev/null | wc -l) -lt $opens_mounts ] || return 0
	echo >>/tmp/opens-mounts
	# Dropped twice: what the workload left is gone, whatever second chance
	# it had (the inode count needs no wait for deferred frees).
	echo 3 >/proc/sys/vm/drop_caches
	before=$(settle) inodes=$(inodes_now)
	n=0 made=0
	while [ $n -lt $opens ] && ! batch_over; do
		{ echo $n >$m/o$n; } 2>/dev/null && made=$((made + 1))
		{ true >$m/p$n; } 2>/dev/null && made=$((made + 1))
		n=$((n + 1))
	done
	held=$(slab) held_inodes=$(inodes_now)
	after=$(settle) left=$(($(inodes_now) - inodes))
	echo "$checks: $((opens * 2)) delegated opens, $made made: slab kB $before, then $held, settled $after; inodes $inodes, then $held_inodes, $left more settled"
	[ $((after - before)) -le $slab_limit ] || { echo "$checks: FAILED delegations kept $((after - before)) kB"; fails=$((fails + 1)); }
	[ $left -le $((opens / 4)) ] || { echo "$checks: FAILED delegations kept $left inodes"; fails=$((fails + 1)); }
}
fuzz_rounds 3049
lock_states() { awk '$1 == "nfs4_lock_state" { print $2 }' /proc/slabinfo; }
lockctl() { echo $1 | nc $srv 3052; }
# A command to lock_flood (on fd 3) and its answer (from fd 4).
lf() { echo "$1" >&3 && read -r ans <&4 && echo "${ans#lockflood: }"; }
# The server's count of what it holds for the box: lock owners and locks,
# and the locks it still waits to see reclaimed.
held_at_server() { lockctl report | awk '{ print $2, $4, $6 }'; }
# WANT, give or take 2 (the objects a CPU keeps).
near() {  # WHAT WANT GOT
	if [ -n "$3" ] && [ "$3" -ge $(($2 - 2)) ] 2>/dev/null && [ "$3" -le $(($2 + 2)) ]; then
		echo "$checks: ok $1"
	else
		echo "$checks: FAILED $1: want $2, got '$3'"
		fails=$((fails + 1))
	fi
}
lock_flood() {  # VERSION PROCS LOCKS ROUNDS
	v=$1 p=$2 l=$3
	# A lock_flood that ended early must not end this shell with it.
	trap '' PIPE
	fuzzmount $v 3051 || { echo "$checks: FAILED lock-flood mount of $v"; return; }
	rm -f /tmp/lf.in /tmp/lf.out && mkfifo /tmp/lf.in /tmp/lf.out
	# A name the seeds know to be free, then made a file.
	/usr/lib/ulvek-tests/lock_flood $m/w-$v $p $l </tmp/lf.in >/tmp/lf.out 2>/tmp/lf.err &
	exec 3>/tmp/lf.in 4</tmp/lf.out
	base=$(lock_states) r=0
	while [ $r -lt $4 ]; do
		r=$((r + 1))
		echo "$checks: $v locks: $(lf "churn 10")"
		near "$v locks: no owner kept of $((p * 10)) that came and went" $base "$(lock_states)"
		expect "$v locks: held" "held $((p * l)) of $((p * l))" "$(lf hold)"
		near "$v locks: one owner a holder" $((base + p)) "$(lock_states)"
		expect "$v locks: the server holds them" "$p $((p * l)) 0" "$(held_at_server)"
		lockctl restart >/dev/null
		expect "$v locks: writable after the restart" "verified $p writable, 0 refused" "$(lf verify)"
		expect "$v locks: all reclaimed after the restart" "$p $((p * l)) 0" "$(held_at_server)"
		near "$v locks: owners bounded after the restart" $((base + p)) "$(lock_states)"
		expect "$v locks: released" released "$(lf release)"
		near "$v locks: no owner left" $base "$(lock_states)"
		expect "$v locks: held again" "held $((p * l)) of $((p * l))" "$(lf hold)"
		lockctl revoke >/dev/null
		# The client hears of it when it next names the stateids: 4.1
		# from a SEQUENCE's flags, acted on from a work item, 4.0 at
		# each owner's next WRITE (under its lock stateid).
		wait_for '[ "$(lf verify)" = "verified 0 writable, $p refused" ]' 5
		expect "$v locks: lost once revoked" "verified 0 writable, $p refused" "$(lf verify)"
		expect "$v locks: released once revoked" released "$(lf release)"
		near "$v locks: no owner left once revoked" $base "$(lock_states)"
		lf hold >/dev/null
		lockctl expire >/dev/null
		wait_for '[ "$(lf verify)" = "verified 0 writable, $p refused" ]' 5
		expect "$v locks: lost once the lease expired" "verified 0 writable, $p refused" "$(lf verify)"
		expect "$v locks: released once expired" released "$(lf release)"
		near "$v locks: no owner left once expired" $base "$(lock_states)"
	done
	exec 3>&- 4<&-
	wait
	sed "s/^/$checks: $v locks: /" /tmp/lf.err
	limit 60 unmount
	expect "$v locks: none held at the server after the unmount" "0 0 0" "$(held_at_server)"
}
if [ "$lockflood" != 0 ]; then
	# Lock owners are counted as the slab has them (the boot keeps caches
	# apart: slab_nomerge): with next to no objects kept per CPU, those
	# freed are seen to go.
	echo "nfs4_lock_state 1 1 0" >/proc/slabinfo
	lp=${lockflood%%:*} rest=${lockflood#*:}
	ll=${rest%%:*} lr=${rest#*:}
	[ "$lr" = "$rest" ] && lr=1
	t0=$(date +%s)
	for v in 4.0 4.1; do limit $((120 * lr + lp * ll / 10)) lock_flood $v $lp $ll $lr; done
	echo "$checks: lock flood: $(lockctl report) in $(($(date +%s) - t0)) s"
fi
# Clients and volumes of servers no longer mounted go with the last unmount.
expect "no client left" 1 "$(wc -l </proc/fs/nfsfs/servers)"
expect "no volume left" 1 "$(wc -l </proc/fs/nfsfs/volumes)"
memory_checks 0BE9 0BEA
well_behaved 4.1 3050
echo "$checks: $fails failed"
poweroff -f
