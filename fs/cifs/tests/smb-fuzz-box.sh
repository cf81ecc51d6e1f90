#!/bin/sh
# The box's side of the SMB client's mutation fuzzer (fs/cifs/tests/smb-fuzz-peer.py):
# ROUNDS times, mounts port 4450 with SMB 1.0, 2.1 and 3.0 (no
# signing asked for), walks, reads, writes, renames, locks and removes there, each mount
# and batch of commands under a time limit, and unmounts. Against the
# recording proxy in front of smbd this makes the seeds; against the
# fuzzing peer every answer may be malformed. Then, as for NFS, the slab
# memory stays within SLAB_KB of its size after the first round and
# stops growing, no session, connection or task is left, a shell command
# answers, and the unchanged peer on port 4451 serves a mount whose file
# reads back as its recorded sum.
#   smb-fuzz-box.sh ROUNDS [SLAB_KB [VERSIONS]]
mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t tmpfs tmpfs /tmp || exit 1
checks=smbfuzz
. /usr/lib/ulvek-tests/box-checks.sh
ip=/usr/sbin/ip
$ip link set lo up
$ip link set eth0 up && $ip addr add 192.0.2.2/24 dev eth0
wait_for 'ping -c 1 -W 1 192.0.2.1 >/dev/null 2>&1' 30
rounds=${1:-1}
slab_limit=${2:-1024}
versions=${3:-1.0 2.1 3.0}
m=/mnt/f
# Each answer the box could lose costs a reconnection (3 s and more).
batch_limit=300
mkdir -p $m
. /usr/lib/ulvek-tests/netfs-fuzz-lib.sh
fuzzmount() {  # VERSION PORT
	mount -t cifs //192.0.2.1/share $m -o "username=smbuser,password=Secret1,vers=$1,port=$2,nosharesock,actimeo=0"
}
workload() {  # VERSION
	t ls -la $m $m/tree $m/tree/sub $m/tree/sub/deeper
	t cat $m/tree/one $m/tree/sub/page $m/tree/sub/page-less-one
	t md5sum $m/tree/sub/page
	t stat $m/tree/empty-file $m/tree/empty
	t df $m
	w=$m/w-$1
	t sh -c "echo written >$w && cat $w && chmod 600 $w && touch $w"
	t sh -c "dd if=/dev/zero of=$w bs=4096 count=3 conv=fsync"
	t flock $w true
	t mkdir $m/d-$1
	t mv $w $m/d-$1/x
	t rm -f $m/d-$1/x
	t rmdir $m/d-$1
}
fuzz_rounds 4450
memory_checks 1162 1163
well_behaved 3.0 4451
echo "$checks: $fails failed"
poweroff -f
