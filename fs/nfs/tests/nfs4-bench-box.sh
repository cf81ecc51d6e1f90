#!/bin/sh
# The box's side of make bench-nfs4, against nfs-ganesha over the 100 Mbit
# link: for 4.0 and 4.1, the calls and the virtual time of the first open,
# read and close of each of 40 small files on a fresh mount, and the guest
# instructions of a COMPOUND round trip (stats on a noac mount, less
# stats of a local file, over the calls they made), and the rate of a
# 4 MiB write and read. Times are virtual
# (400 guest instructions a microsecond).
mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t tmpfs tmpfs /tmp || exit 1
ip=/usr/sbin/ip
$ip link set lo up
$ip link set eth0 up && $ip addr add 192.0.2.2/24 dev eth0
n=0; until ping -c 1 -W 1 192.0.2.1 >/dev/null 2>&1; do n=$((n + 1)); [ $n -lt 30 ] || break; done
rounds=${ROUNDS:-100}
mkdir -p /mnt/t /mnt/n
now() { read up idle </proc/uptime; echo ${up%.*}${up#*.}0; }  # milliseconds
# The procedures in the order of the client's table.
names="NULL READ WRITE COMMIT OPEN OPEN_CONFIRM OPEN_NOATTR OPEN_DOWNGRADE CLOSE SETATTR FSINFO RENEW"
names="$names SETCLIENTID SETCLIENTID_CONFIRM LOCK LOCKT LOCKU ACCESS GETATTR LOOKUP LOOKUP_ROOT REMOVE"
names="$names RENAME LINK SYMLINK CREATE PATHCONF STATFS READLINK READDIR SERVER_CAPS DELEGRETURN GETACL"
names="$names SETACL FS_LOCATIONS RELEASE_LOCKOWNER SECINFO FSID_PRESENT EXCHANGE_ID CREATE_SESSION"
names="$names DESTROY_SESSION SEQUENCE GET_LEASE_TIME RECLAIM_COMPLETE LAYOUTGET GETDEVICEINFO LAYOUTCOMMIT"
names="$names LAYOUTRETURN SECINFO_NO_NAME TEST_STATEID FREE_STATEID 51 BIND_CONN_TO_SESSION DESTROY_CLIENTID"
names="$names SEEK ALLOCATE DEALLOCATE"
counts() { awk '$1 == "proc4" { for (i = 3; i <= NF; i++) printf "%s ", $i }' /proc/net/rpc/nfs; }
delta() {  # BEFORE AFTER: the procedures that moved, and their sum
	echo "$1|$2|$names" | awk -F'|' '{ n = split($1, a, " "); split($2, b, " "); split($3, nm, " ");
		t = 0; s = ""; for (i = 1; i <= n; i++) { d = b[i] - a[i]; if (d) { t += d; s = s " " nm[i] "=" d } }
		printf "%d calls:%s", t, s }'
}
for v in 4.0 4.1; do
	mount -t nfs4 -o vers=$v 192.0.2.1:/export /mnt/t || exit 1
	ls /mnt/t/tree/sub >/dev/null
	before=$(counts)
	t0=$(now); i=1
	while [ $i -le 40 ]; do cat /mnt/t/tree/sub/many-$i >/dev/null; i=$((i + 1)); done
	t1=$(now)
	after=$(counts)
	t2=$(now); i=1
	while [ $i -le 40 ]; do cat /proc/uptime >/dev/null; i=$((i + 1)); done
	t3=$(now)
	echo "nfs4bench: $v first open+read+close of 40 small files: $(delta "$before" "$after")"
	echo "nfs4bench: $v first open+read+close of a small file: $((((t1 - t0) - (t3 - t2)) * 1000 / 40)) us (less cat's own)"
	# Bulk transfer: 4 MiB written and made stable, then read back on a
	# fresh mount (nothing cached).
	t0=$(now)
	dd if=/dev/zero of=/mnt/t/bench-bulk bs=65536 count=64 conv=fsync 2>/dev/null || echo "nfs4bench: $v bulk write failed"
	t1=$(now)
	umount /mnt/t
	mount -t nfs4 -o vers=$v 192.0.2.1:/export /mnt/t || exit 1
	t2=$(now)
	cat /mnt/t/bench-bulk >/dev/null || echo "nfs4bench: $v bulk read failed"
	t3=$(now)
	echo "nfs4bench: $v bulk write 4096 KiB: $((4096 * 1000 / ((t1 - t0) + 1))) KiB/s"
	echo "nfs4bench: $v bulk read 4096 KiB: $((4096 * 1000 / ((t3 - t2) + 1))) KiB/s"
	rm -f /mnt/t/bench-bulk
	umount /mnt/t
	mount -t nfs4 -o vers=$v,noac 192.0.2.1:/export /mnt/n || exit 1
	stat /mnt/n/tree >/dev/null
	before=$(counts)
	t0=$(now); i=0
	while [ $i -lt $rounds ]; do stat -c %s /mnt/n/tree/one /mnt/n/tree/one /mnt/n/tree/one /mnt/n/tree/one >/dev/null; i=$((i + 1)); done
	t1=$(now)
	after=$(counts)
	t2=$(now); i=0
	while [ $i -lt $rounds ]; do stat -c %s /tmp /tmp /tmp /tmp >/dev/null; i=$((i + 1)); done
	t3=$(now)
	set -- $(delta "$before" "$after")
	echo "nfs4bench: $v noac stat: $*"
	echo "nfs4bench: $v GETATTR-class COMPOUND round trip: $((((t1 - t0) - (t3 - t2)) * 400000 / $1)) guest instructions"
	umount /mnt/n
done
poweroff -f
