#!/bin/sh
# The random-operation exerciser (usr/tests/netfs_exerciser.c) on one file
# of every network file system the box mounts (tests/net/netfs-tests.cmake):
# NFS versions 3, 4.0, 4.1 and 4.2 from nfs-ganesha, SMB 1.0 and 3.0 from
# smbd, and FUSE through the passthrough example over the RAM disk.
#   netfs-exerciser-box.sh OPERATIONS [SEED...]
# Each file system gets one run per seed (default 1); netfs_only=PATTERN
# in the environment (a shell pattern over nfs3, nfs4.0, nfs4.1, nfs4.2,
# smb1.0, smb3.0, fuse) keeps to those it matches. On NFS the file is
# also mapped again while a second mount, as another client, changes it
# (netfs_exerciser remap), and mapped and read while that mount keeps
# changing it (netfs_exerciser race); over 4.1 a store into a mapped page
# waiting for the server (the cable pulled) is killed (netfs_exerciser
# stall). A run that has not
# ended after its deadline is reported as hung, with where its process
# waits, and the script goes on with the next file system.
mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t tmpfs tmpfs /tmp || exit 1
export PATH=/sbin:/bin:/usr/sbin:/usr/bin
checks=netfs
. /usr/lib/ulvek-tests/box-checks.sh
T=/usr/lib/ulvek-tests
ops=${1:-300}
shift
seeds=${*:-1}
ip=/usr/sbin/ip
$ip link set lo up
$ip link set eth0 up && $ip addr add 192.0.2.2/24 dev eth0
wait_for 'ping -c 1 -W 1 192.0.2.1 >/dev/null 2>&1' 30
srv=192.0.2.1
# A second a hundred operations, and a minute more; the race runs for
# 1 s a thousand operations, at least 3 s.
deadline=$((60 + ops / 100))
race_seconds=$((ops / 1000 < 3 ? 3 : ops / 1000))

# Runs COMMAND into OUT, up to the deadline: 0 when it ended with status 0.
bounded() {  # NAME OUT COMMAND...
	name=$1 out=$2
	shift 2
	("$@" >$out 2>&1 &
	 echo $! >$out.pid; wait $!; echo $? >$out.st) &
	if ! wait_for "[ -s $out.st ]" $deadline; then
		pid=$(cat $out.pid)
		echo "netfs: FAILED $name: hung after $deadline s in $(cat /proc/$pid/wchan)," \
			"after: $(tail -n 1 $out)"
		for s in $(grep -l "^PPid:[[:space:]]*$pid\$" /proc/[0-9]*/status 2>/dev/null); do
			echo "netfs: FAILED $name: its child ${s#/proc/} waits in $(cat ${s%status}wchan)"
		done
		fails=$((fails + 1))
		return 1
	fi
	[ "$(cat $out.st)" = 0 ] && return 0
	echo "netfs: FAILED $name: status $(cat $out.st)"
	fails=$((fails + 1))
	return 1
}

run() {  # NAME DIR
	case $1 in ${netfs_only:-*}) ;; *) return ;; esac
	for seed in $seeds; do
		out=/tmp/ex-$1-$seed
		bounded "$1 seed $seed" $out $T/netfs_exerciser $2/ex-$seed $ops $seed
		sed "s|^$2/ex-$seed|$1 seed $seed|; s/^/netfs: /" $out
	done
}

nfsmount() {  # VERSION DIR [OPTIONS]
	if [ $1 = 3 ]; then
		mount -t nfs -o vers=3,nolock,addr=$srv,tcp$3 $srv:/mnt/export $2
	else
		mount -t nfs4 -o vers=$1,addr=$srv$3 $srv:/export $2
	fi
}
# The box's cable, through the simulator's test port.
cable() { devmem $((0x10430000 + 0x2f0c)) 32 $1; }
# A store into a mapped page under a WRITE that cannot go out (the cable
# pulled) waits for the server; SIGKILL must end it at once.
stall_check() {  # NAME VERSION DIR
	mkdir -p $3-hard
	nfsmount $2 $3-hard ,hard,timeo=10 || { echo "netfs: FAILED $1 hard mount"; fails=$((fails + 1)); return; }
	rm -f /tmp/stall-go && mkfifo /tmp/stall-go
	$T/netfs_exerciser stall $3-hard/stall - </tmp/stall-go >/tmp/stall.out 2>&1 &
	exec 6>/tmp/stall-go
	wait_for 'grep -q "^stall: ready" /tmp/stall.out' 30
	cable 0
	echo >&6
	wait_for 'grep -q "^stall: storer [0-9]" /tmp/stall.out' 10
	storer=$(sed -n 's/^stall: storer \([0-9][0-9]*\)$/\1/p' /tmp/stall.out)
	sleep 1
	[ -n "$storer" ] && kill -9 $storer
	if [ -n "$storer" ] && wait_for "! grep -q '^[0-9]* ([^)]*) [^Z]' /proc/$storer/stat 2>/dev/null" 3; then
		echo "netfs: $1 ok storer killed while its page waits for the server"
	else
		echo "netfs: FAILED $1 storer not killed: in $(cat /proc/$storer/wchan 2>/dev/null)"
		fails=$((fails + 1))
	fi
	cable 1
	exec 6>&-
	wait_for 'grep -q "^stall: syncer" /tmp/stall.out' 120
	grep -v "^stall: ready\|^stall: storer [0-9]" /tmp/stall.out | sed "s/^/netfs: $1 /"
	umount $3-hard
}
mkdir -p /mnt/n3 /mnt/n40 /mnt/n41 /mnt/n42 /mnt/s1 /mnt/s3 /tmp/pt /tmp/fusefiles
for v in 3 4.0 4.1 4.2; do
	d=/mnt/n$(echo $v | tr -d .)
	nfsmount $v $d || { echo "netfs: FAILED mount of NFS $v"; fails=$((fails + 1)); continue; }
	grep " $d nfs" /proc/mounts | grep -o ',vers=[0-9.]*,' | sed "s/^/netfs: nfs $v mounted with /"
	run nfs$v $d
	# The file mapped again while a mount of its own, as another client,
	# changes it.
	case nfs$v in ${netfs_only:-*})
		mkdir -p $d-other
		nfsmount $v $d-other ,nosharecache
		bounded "nfs$v remap" /tmp/remap-$v $T/netfs_exerciser remap $d/remap $d-other/remap
		sed "s/^/netfs: nfs$v /" /tmp/remap-$v
		# Mappings and reads that find the data stale every time (no
		# attribute cache) while the other client keeps changing it.
		mkdir -p $d-noac
		nfsmount $v $d-noac ,noac,nosharecache
		bounded "nfs$v race" /tmp/race-$v $T/netfs_exerciser race $d-noac/race $d-other/race $race_seconds
		grep -v rounds /tmp/race-$v | sed "s/^/netfs: nfs$v /"
		umount $d-noac
		umount $d-other
		[ $v = 4.1 ] && stall_check nfs$v $v $d
	esac
done
cred=username=smbuser,password=Secret1
for v in 1.0 3.0; do
	d=/mnt/s$(echo $v | cut -c1)
	mount -t cifs //$srv/share $d -o "$cred,vers=$v" ||
		{ echo "netfs: FAILED mount of SMB $v"; fails=$((fails + 1)); continue; }
	run smb$v $d
done
passthrough /tmp/pt || { echo "netfs: FAILED FUSE mount"; fails=$((fails + 1)); }
grep -q " /tmp/pt fuse" /proc/mounts && run fuse /tmp/pt/tmp/fusefiles
echo "netfs: $fails failed"
poweroff -f
