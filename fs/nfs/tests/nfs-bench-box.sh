#!/bin/sh
# The box's side of make bench-nfs: sequential write and read of MIB MiB
# over the 100 Mbit link to nfs-ganesha (version 3, TCP), the time of one
# 4 KiB read and write (uncached, each a READ or WRITE round trip) and
# the GETATTR, LOOKUP, READDIRPLUS and READDIR calls and time of two
# `ls -l` of 1,000 files (the second from the directory's cache).
# Times are virtual (400 guest instructions a microsecond).
mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t tmpfs tmpfs /tmp || exit 1
ip=/usr/sbin/ip
$ip link set lo up
$ip link set eth0 up && $ip addr add 192.0.2.2/24 dev eth0
n=0; until ping -c 1 -W 1 192.0.2.1 >/dev/null 2>&1; do n=$((n + 1)); [ $n -lt 30 ] || break; done
mib=${MIB:-8}
mkdir -p /mnt/t
mount -t nfs -o vers=3,tcp,nolock,addr=192.0.2.1 192.0.2.1:/mnt/export /mnt/t || exit 1
now() { read up idle </proc/uptime; echo ${up%.*}${up#*.}0; }  # milliseconds
t0=$(now); dd if=/dev/zero of=/mnt/t/seq bs=65536 count=$((mib * 16)) 2>/dev/null; sync; t1=$(now)
echo "nfsbench: write $mib MiB in $((t1 - t0)) ms: $((mib * 1000000 / (t1 - t0))) KiB/s"
echo 3 >/proc/sys/vm/drop_caches
t0=$(now); dd if=/mnt/t/seq of=/dev/null bs=65536 2>/dev/null; t1=$(now)
echo "nfsbench: read $mib MiB in $((t1 - t0)) ms: $((mib * 1000000 / (t1 - t0))) KiB/s"
# Single pages: each read misses the cache, each write is flushed.
echo 3 >/proc/sys/vm/drop_caches
rounds=${ROUNDS:-200}
t0=$(now); i=0
while [ $i -lt $rounds ]; do dd if=/mnt/t/seq of=/dev/null bs=4096 count=1 skip=$((i * 17)) 2>/dev/null; i=$((i + 1)); done
t1=$(now)
echo "nfsbench: 4 KiB read: $(((t1 - t0) * 400000 / rounds)) guest instructions (with dd's exec)"
# WRITE, COMMIT, GETATTR and ACCESS calls so far.
wcalls() { awk '$1 == "proc3" { print $10 + 0, $24 + 0, $4 + 0, $7 + 0 }' /proc/net/rpc/nfs; }
set -- $(wcalls)
t0=$(now); i=0
while [ $i -lt $rounds ]; do dd if=/dev/zero of=/mnt/t/seq bs=4096 count=1 seek=$i conv=notrunc,fsync 2>/dev/null; i=$((i + 1)); done
t1=$(now)
echo "nfsbench: 4 KiB write+commit: $(((t1 - t0) * 400000 / rounds)) guest instructions (with dd's exec)"
# Idle time waiting for the host passes at wall speed, so the figure above
# follows the host's load; the calls per round do not.
set -- $(wcalls) "$@"
echo "nfsbench: 4 KiB write+commit calls in $rounds rounds: WRITE $(($1 - $5)) COMMIT $(($2 - $6)) GETATTR $(($3 - $7)) ACCESS $(($4 - $8))"
t0=$(now); i=0
while [ $i -lt $rounds ]; do dd if=/dev/null of=/dev/null count=0 2>/dev/null; i=$((i + 1)); done
t1=$(now)
echo "nfsbench: dd's exec alone: $(((t1 - t0) * 400000 / rounds)) guest instructions"
calls() { awk '$1 == "proc3" { print $4 + 0, $6 + 0, $20 + 0, $19 + 0 }' /proc/net/rpc/nfs; }
umount /mnt/t && mount -t nfs -o vers=3,tcp,nolock,addr=192.0.2.1 192.0.2.1:/mnt/export /mnt/t
# The first listing fills the directory's cache, the second (within the
# attribute time-out) is served from it.
for run in first second; do
	set -- $(calls)
	t0=$(now)
	ls -l /mnt/t/many >/dev/null
	t1=$(now)
	set -- $(calls) "$@"
	echo "nfsbench: $run ls -l of 1000 files: GETATTR $(($1 - $5)) LOOKUP $(($2 - $6)) READDIRPLUS $(($3 - $7)) READDIR $(($4 - $8)) in $((t1 - t0)) ms"
done
umount /mnt/t
poweroff -f
