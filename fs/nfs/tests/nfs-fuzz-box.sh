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
#   nfs-fuzz-box.sh ROUNDS [SLAB_KB [VERSIONS]]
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
versions=${3:-3 4.0 4.1}
m=/mnt/f
mkdir -p $m
t() { "$@" >/dev/null 2>&1; }
# Runs a shell function in the background, killed after SECONDS: a stuck
# call there is a stall the test reports (one watcher a batch of
# commands, so that the watchers' own tasks do not blur the slab figures).
limit() {  # SECONDS FUNCTION ARG...
	s=$1
	shift
	"$@" &
	p=$! n=0
	while kill -0 $p 2>/dev/null; do
		n=$((n + 1))
		if [ $n -gt $((s * 10)) ]; then
			echo "nfsfuzz: FAILED stalled: $*"
			fails=$((fails + 1))
			kill -9 $p
			break
		fi
		usleep 100000
	done
	wait $p
}
fuzzmount() {  # VERSION PORT
	case $1 in
	3) mount -t nfs -o "vers=3,tcp,soft,timeo=5,retrans=1,nolock,rsize=8192,wsize=8192,port=$2,mountport=$2,mountproto=tcp,addr=$srv" \
		$srv:/mnt/export $m ;;
	*) mount -t nfs4 -o "vers=$1,soft,timeo=5,retrans=1,rsize=8192,wsize=8192,port=$2,addr=$srv" $srv:/export $m ;;
	esac
}
unmount() {
	umount -f $m 2>/dev/null || umount -l $m 2>/dev/null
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
}
slab() { sed -n 's/^Slab: *\([0-9]*\) kB/\1/p' /proc/meminfo; }
settle() { sync; echo 3 >/proc/sys/vm/drop_caches; sleep 2; slab; }
mounted=0 base=
i=0
while [ $i -lt $rounds ]; do
	for v in $versions; do
		limit 60 fuzzmount $v 3049 2>/dev/null || continue
		mounted=$((mounted + 1))
		limit 120 workload $v
		limit 60 unmount
	done
	i=$((i + 1))
	[ $i = 1 ] && base=$(settle) && cp /proc/slabinfo /tmp/slabinfo.1
	[ $((i % 10)) = 0 ] && echo "nfsfuzz: round $i"
done
echo "nfsfuzz: $rounds rounds, $mounted mounts"
grep -q " $m " /proc/mounts && echo "nfsfuzz: FAILED still mounted: $(grep " $m " /proc/mounts)"
after=$(settle)
later=$(settle)
echo "nfsfuzz: slab kB after round 1 $base, after the fuzz $after, settled $later"
if [ $((later - base)) -gt $slab_limit ]; then
	echo "nfsfuzz: FAILED slab grew by $((later - base)) kB"
	fails=$((fails + 1))
fi
# The caches that grew most since the first round.
awk 'NR == FNR { if (FNR > 2) { was[$1] = $3 * $4; in_use[$1] = $2 }; next }
	FNR > 2 && $3 * $4 - was[$1] > 8192 { print "nfsfuzz: grew", $1, "by", $2 - in_use[$1], "objects in use,", int(($3 * $4 - was[$1]) / 1024), "kB" }' \
	/tmp/slabinfo.1 /proc/slabinfo
[ $((later - after)) -le 64 ] || { echo "nfsfuzz: FAILED slab still growing after the fuzz"; fails=$((fails + 1)); }
expect "shell answers" yes "$(echo yes)"
# Clients and volumes of servers no longer mounted go with the last unmount.
expect "no client left" 1 "$(wc -l </proc/fs/nfsfs/servers)"
expect "no volume left" 1 "$(wc -l </proc/fs/nfsfs/volumes)"
# Connections to the peer left once every mount has gone (those in
# TIME_WAIT end by themselves).
expect "no connection left" 0 "$(awk 'NR > 1 && $3 ~ /:0BE9$/ && $4 != "06"' /proc/net/tcp | wc -l)"
awk 'NR > 1 && $4 != "0A" && $4 != "06" { print "nfsfuzz: socket", $2, $3, $4 }' /proc/net/tcp
left=$(ps -o pid,comm,stat | awk '$1 != 1 && $1 != "PID" && $3 !~ /W/ && $2 != "ps" && $2 != "awk" && $2 != "sh" && $2 != "busybox" { print $1 }')
expect "no task left behind" "" "$left"
for p in $left; do echo "nfsfuzz: left $p: $(tr '\0' ' ' </proc/$p/cmdline) $(grep -e PPid -e SigQ /proc/$p/status | tr '\n\t' '  ')"; done
if fuzzmount 4.1 3050; then
	want=$(sed -n 's|  \./sub/page$||p' $m/tree.md5 2>/dev/null)
	got=$(md5sum $m/tree/sub/page 2>/dev/null | cut -d' ' -f1)
	expect "unchanged peer still served" "$want" "$got"
	[ -n "$want" ] || { echo "nfsfuzz: FAILED no recorded sum"; fails=$((fails + 1)); }
	unmount
else
	echo "nfsfuzz: FAILED mount of the unchanged peer"
	fails=$((fails + 1))
fi
echo "nfsfuzz: $fails failed"
poweroff -f
