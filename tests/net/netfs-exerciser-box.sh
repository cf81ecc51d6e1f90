#!/bin/sh
# The random-operation exerciser (usr/tests/netfs_exerciser.c) on one file
# of every network file system the box mounts (tests/net/netfs-tests.cmake):
# NFS versions 3, 4.0, 4.1 and 4.2 from nfs-ganesha, SMB 1.0 and 3.0 from
# smbd, and FUSE through the passthrough example over the RAM disk.
#   netfs-exerciser-box.sh OPERATIONS [SEED...]
# Each file system gets one run per seed (default 1); netfs_only=PATTERN
# in the environment (a shell pattern over nfs3, nfs4.0, nfs4.1, nfs4.2,
# smb1.0, smb3.0, fuse) keeps to those it matches. A run that has not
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
# A second a hundred operations, and a minute more.
deadline=$((60 + ops / 100))

run() {  # NAME DIR
	case $1 in ${netfs_only:-*}) ;; *) return ;; esac
	for seed in $seeds; do
		out=/tmp/ex-$1-$seed
		($T/netfs_exerciser $2/ex-$seed $ops $seed >$out 2>&1 &
		 echo $! >$out.pid; wait $!; echo $? >$out.st) &
		if ! wait_for "[ -s $out.st ]" $deadline; then
			pid=$(cat $out.pid)
			echo "netfs: FAILED $1 seed $seed: hung after $deadline s in $(cat /proc/$pid/wchan)," \
				"after: $(tail -n 1 $out)"
			fails=$((fails + 1))
			continue
		fi
		sed "s|^$2/ex-$seed|$1 seed $seed|; s/^/netfs: /" $out
		[ "$(cat $out.st)" = 0 ] || { echo "netfs: FAILED $1 seed $seed: status $(cat $out.st)"; fails=$((fails + 1)); }
	done
}

mkdir -p /mnt/n3 /mnt/n40 /mnt/n41 /mnt/n42 /mnt/s1 /mnt/s3 /tmp/pt /tmp/fusefiles
for v in 3 4.0 4.1 4.2; do
	d=/mnt/n$(echo $v | tr -d .)
	if [ $v = 3 ]; then
		mount -t nfs -o vers=3,nolock,addr=$srv,tcp $srv:/mnt/export $d
	else
		mount -t nfs4 -o vers=$v,addr=$srv $srv:/export $d
	fi || { echo "netfs: FAILED mount of NFS $v"; fails=$((fails + 1)); continue; }
	grep " $d nfs" /proc/mounts | grep -o ',vers=[0-9.]*,' | sed "s/^/netfs: nfs $v mounted with /"
	run nfs$v $d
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
