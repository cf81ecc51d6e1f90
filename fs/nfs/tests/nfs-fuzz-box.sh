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
#   nfs-fuzz-box.sh ROUNDS [SLAB_KB [VERSIONS [OPENS [OPENS_MOUNTS]]]]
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
batch_limit=$((120 + opens))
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
	while [ $n -lt $opens ]; do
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
# Clients and volumes of servers no longer mounted go with the last unmount.
expect "no client left" 1 "$(wc -l </proc/fs/nfsfs/servers)"
expect "no volume left" 1 "$(wc -l </proc/fs/nfsfs/volumes)"
memory_checks 0BE9 0BEA
well_behaved 4.1 3050
echo "$checks: $fails failed"
poweroff -f
