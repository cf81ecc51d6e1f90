#!/bin/sh
# The box's side of the lossy-link NFS test: the simulator drops a share
# of the frames both ways; a version-3 mount over UDP (its 8 KiB READs
# and WRITEs a train of six IP fragments each, one lost fragment losing
# the datagram) writes and reads back a file, each step in bounded time,
# with the client's calls and retransmissions shown every 10 s.
mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t tmpfs tmpfs /tmp || exit 1
checks=nfsloss
. /usr/lib/ulvek-tests/box-checks.sh
ip=/usr/sbin/ip
$ip link set lo up
$ip link set eth0 up && $ip addr add 192.0.2.2/24 dev eth0
wait_for 'ping -c 1 -W 1 192.0.2.1 >/dev/null 2>&1' 30
now() { cut -d' ' -f1 /proc/uptime; }
mkdir -p /mnt/l
mount -t nfs -o vers=3,nolock,proto=udp,rsize=8192,wsize=8192,addr=192.0.2.1 192.0.2.1:/mnt/export /mnt/l ||
	echo "nfsloss: FAILED mount over udp"
dd if=/dev/urandom of=/tmp/src bs=65536 count=2 2>/dev/null
rpc_calls() { awk '$1 == "rpc" { print $2, $3 }' /proc/net/rpc/nfs; }
grep nfs /proc/mounts | sed 's/^/nfsloss: mount /'
(while :; do sleep 10; echo "nfsloss: at $(now) calls/retrans $(rpc_calls) ip $(awk '$1 == "Ip:" && $2 ~ /^[0-9]/ { print "reasm to/req/ok/fail", $14, $15, $16, $17 }' /proc/net/snmp) udp $(awk '$1 == "Udp:" && $2 ~ /^[0-9]/ { print $2, $3, $4, $5, $6 }' /proc/net/snmp)"; done) &
t0=$(now)
c0=$(rpc_calls)
cp /tmp/src /mnt/l/lossy && sync
t1=$(now)
echo 3 >/proc/sys/vm/drop_caches
expect "written and read back over the lossy link" "$(md5sum </tmp/src)" "$(md5sum </mnt/l/lossy)"
t2=$(now)
echo "nfsloss: figure: 128 KiB written in $(echo "$t0 $t1" | awk '{ printf "%.1f", $2 - $1 }') s, read in $(echo "$t1 $t2" | awk '{ printf "%.1f", $2 - $1 }') s; rpc calls and retransmissions before $c0, after $(rpc_calls)"
# Before the retransmission sleep was bounded by the major time-out the
# write took 118 s here, 70 s of it without a frame sent.
within() { echo "$1 $2" | awk -v m=$3 '{ exit !($2 - $1 <= m) }'; }
within $t0 $t1 75 && echo "nfsloss: ok written within 75 s" || echo "nfsloss: FAILED write took over 75 s"
within $t1 $t2 75 && echo "nfsloss: ok read within 75 s" || echo "nfsloss: FAILED read took over 75 s"
umount /mnt/l || echo "nfsloss: FAILED umount"
echo "nfsloss: $fails failed"
poweroff -f
