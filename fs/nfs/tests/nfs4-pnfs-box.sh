#!/bin/sh
# The box's side of the pNFS write test against the scripted server
# (fs/nfs/tests/nfs4-hostile-peer.py): a file striped over two data
# servers written with fsync, while another open keeps the file open so
# the size can reach the metadata server only through fsync's
# LAYOUTCOMMIT; then the last close gives the layout back. The deepest
# kernel stack the writer used is shown and bounded.
mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t tmpfs tmpfs /tmp || exit 1
checks=pnfs
. /usr/lib/ulvek-tests/box-checks.sh
ip=/usr/sbin/ip
$ip link set lo up
$ip link set eth0 up && $ip addr add 192.0.2.2/24 dev eth0
wait_for 'ping -c 1 -W 1 192.0.2.1 >/dev/null 2>&1' 30
mkdir -p /mnt/p
mount -t nfs4 -o vers=4.1 192.0.2.1:/ /mnt/p || echo "pnfs: FAILED mount of 4.1"
pnfs() { echo "pnfs $1" | nc 192.0.2.1 7003; }
server_md5() { pnfs $1 | sed -n 's/^pnfs [^:]*: md5 //p'; }
dd if=/dev/urandom of=/tmp/src bs=65536 count=4 2>/dev/null
exec 5>>/mnt/p/out
echo 0 >/proc/sys/kernel/stack_deepest
dd if=/tmp/src of=/mnt/p/out bs=65536 conv=notrunc,fsync 2>/dev/null || echo "pnfs: FAILED dd conv=fsync"
deepest=$(cat /proc/sys/kernel/stack_deepest)
expect "fsynced striped file written" "$(md5sum </tmp/src | cut -d' ' -f1)" "$(server_md5 out)"
pnfs out | grep -v md5 | sed 's/^/pnfs: after fsync: /'
exec 5>&-
pnfs out | grep -v md5 | sed 's/^/pnfs: after close: /'
echo "pnfs: figure: deepest kernel stack of the fsynced write: $deepest bytes of 8192"
[ "$deepest" -gt 0 ] && [ "$deepest" -le 6144 ] && echo "pnfs: ok stack within 6 KiB" ||
	echo "pnfs: FAILED stack: $deepest bytes"
umount /mnt/p || echo "pnfs: FAILED umount"
echo "pnfs: $fails failed"
poweroff -f
