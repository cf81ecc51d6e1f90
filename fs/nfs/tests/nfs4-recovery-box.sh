#!/bin/sh
# The box's side of the version-4 recovery test (fs/nfs/tests/nfs-tests.cmake):
# with a file open for writing with data not yet sent, a file open for
# reading, a record lock held over 4.0 and a file open over 4.1, the host
# restarts nfs-ganesha (fs/nfs/tests/nfs4-recovery-host.sh); the client
# reclaims its opens and the lock in the grace period, and the writes,
# reads and the lock go on as if nothing happened.
mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t tmpfs tmpfs /tmp || exit 1
checks=nfs4r
. /usr/lib/ulvek-tests/box-checks.sh
ip=/usr/sbin/ip
$ip link set lo up
$ip link set eth0 up && $ip addr add 192.0.2.2/24 dev eth0
wait_for 'ping -c 1 -W 1 192.0.2.1 >/dev/null 2>&1' 30
T=/usr/lib/ulvek-tests
# Made before any state is held: the lease's renewal runs in the box's
# time, the server's lease in the host's, and local work that keeps the
# box busy lets the two drift apart.
dd if=/dev/urandom of=/tmp/unstable bs=4096 count=64 2>/dev/null
mkdir -p /mnt/t /mnt/u
mount -t nfs4 -o vers=4.0 192.0.2.1:/export /mnt/t || echo "nfs4r: FAILED mount of 4.0"
mount -t nfs4 -o vers=4.1 192.0.2.1:/export /mnt/u || echo "nfs4r: FAILED mount of 4.1"
o=/mnt/t/out
mkdir -p $o
: >$o/locked
$T/lock_hold hold $o/locked /tmp/release >/tmp/hold.out &
holder=$!
wait_for 'grep -q held /tmp/hold.out' 30 || echo "nfs4r: FAILED no lock taken"
# The other client (4.1) meets the lock at the server.
expect "lock seen by the other client" "lock_hold: busy" "$($T/lock_hold try /mnt/u/out/locked)"
exec 4>$o/during
echo part1 >&4
exec 5</mnt/t/tree/big
exec 6</mnt/u/tree/sub/deeper/odd
head -c 1000 <&5 >/tmp/big.head
exec 7>/mnt/u/out/unstable
cat /tmp/unstable >&7
expect "server restarted" "restarted" "$(echo restart | nc 192.0.2.1 7002)"
# The same descriptors, after the restart: both clients at once, well
# within the grace period.
cat <&6 >/tmp/odd &
reader=$!
cat <&5 >/tmp/big.tail
wait $reader
echo part2 >&4
exec 4>&-
cat /tmp/big.head /tmp/big.tail >/tmp/big.all
expect "read on across the restart" "$(md5sum </mnt/t/tree/big)" "$(md5sum </tmp/big.all)"
expect "4.1 read on across the restart" "$(md5sum </mnt/t/tree/sub/deeper/odd)" "$(md5sum </tmp/odd)"
exec 5<&- 6<&-
exec 7>&-
expect "written across the restart" "$(printf 'part1\npart2')" "$(cat $o/during)"
expect "4.1 unstable writes kept" "$(md5sum </tmp/unstable)" "$(md5sum </mnt/t/out/unstable)"
expect "lock held across the restart" "lock_hold: busy" "$($T/lock_hold try /mnt/u/out/locked)"
touch /tmp/release
wait $holder
expect "written under the reclaimed lock" "lock_hold: wrote under the lock" "$(tail -1 /tmp/hold.out)"
expect "truncated under the reclaimed lock" "lock_hold: truncate: ok" "$(grep truncate /tmp/hold.out)"
expect "lock free after release" "lock_hold: free" "$($T/lock_hold try /mnt/u/out/locked)"
# The cable pulled for two and a half leases (10 s each): the server
# forgets both clients. Back on the wire each gets a new client id and opens its
# files afresh, unflushed writes go out, reads go on; the lock, which no
# grace period protected meanwhile, is dropped: the other client may take
# it, and its owner's I/O fails until it lets go.
: >$o/xlocked
$T/lock_hold hold $o/xlocked /tmp/xrelease >/tmp/xhold.out &
xholder=$!
wait_for 'grep -q held /tmp/xhold.out' 30 || echo "nfs4r: FAILED no lock taken before the cable is pulled"
exec 4>$o/xduring
echo before >&4
exec 5</mnt/t/tree/big
head -c 1000 <&5 >/tmp/big.head
$ip link set eth0 down
sleep 25
$ip link set eth0 up
wait_for 'ping -c 1 -W 1 192.0.2.1 >/dev/null 2>&1' 30
cat <&5 >/tmp/big.tail
exec 5<&-
cat /tmp/big.head /tmp/big.tail >/tmp/big.all
expect "read on after the lease expired" "$(md5sum </mnt/t/tree/big)" "$(md5sum </tmp/big.all)"
echo after >&4
exec 4>&-
expect "written across the expired lease" "$(printf 'before\nafter')" "$(cat $o/xduring)"
expect "lock dropped with the expired lease: the other client takes it" "lock_hold: free" \
	"$($T/lock_hold try /mnt/u/out/xlocked)"
touch /tmp/xrelease
wait $xholder
expect "lock dropped with the expired lease: its owner's write fails" "lock_hold: I/O error" "$(tail -1 /tmp/xhold.out)"
expect "lock dropped with the expired lease: its owner's truncation refused" "lock_hold: truncate: Bad file descriptor" \
	"$(grep truncate /tmp/xhold.out)"
umount /mnt/u || echo "nfs4r: FAILED umount /mnt/u"
umount /mnt/t || echo "nfs4r: FAILED umount /mnt/t"
dmesg | grep -E 'NFS: ' | sed 's/^\[[^]]*\] //; s/^/nfs4r: message /' | sort | uniq -c | sed 's/^ *[0-9]* //'
echo "nfs4r: $fails failed"
poweroff -f
